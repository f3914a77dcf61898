// inverse.cpp - inverse and log absolute determinant (invdet_).
//
// a is decomposed in place by lu_decompose; log|det a| is the running sum of
// log|u_ii| in increasing i; column c of the inverse is the solve of the
// c-th unit vector with the same factors, so the first-nonzero shortcut of
// the forward substitution skips the c - 1 leading zeros.  The sign of the
// determinant is not returned.
//
// A zero row in a: the decomposition prints its two lines and leaves no
// pivot vector, so nothing is solved.  The determinant of such a matrix is
// exactly 0, hence logdet = -Inf, and no inverse exists, hence ainv is all
// NaN.  Replaced zero pivots (1e-22) each add log(1e-22) to logdet.
#include "linalg/linalg.h"
#include "quorvel.h"

#include <cmath>
#include <limits>

namespace quorvel::linalg {

bool invert(double* a, int n, double* ainv, double* logdet, int* indx, double* vv) noexcept {
    const index nn = n;
    if (nn >= 1) {
        for (index k = 0; k < nn * nn; ++k) ainv[k] = 0.0;
        for (index k = 0; k < nn; ++k) ainv[k * nn + k] = 1.0;
    }
    double sign;  // of the determinant, not returned
    const bool decomposed = lu_decompose(a, n, indx, &sign, vv);
    *logdet = 0.0;
    if (nn < 1) return true;

    if (!decomposed) {
        *logdet = -std::numeric_limits<double>::infinity();
        for (index k = 0; k < nn * nn; ++k) ainv[k] = std::numeric_limits<double>::quiet_NaN();
        return false;
    }

    double sum = 0.0;
    for (index i = 0; i < nn; ++i) sum = sum + std::log(std::fabs(a[i * nn + i]));
    *logdet = sum;

    for (index c = 0; c < nn; ++c) lu_solve(a, n, indx, ainv + c * nn);
    return true;
}

}  // namespace quorvel::linalg

extern "C" void invdet_(double* a, const int* ndim, double* ainv, double* logdet, int* indx,
                        double* vv) noexcept {
    static_cast<void>(quorvel::linalg::invert(a, *ndim, ainv, logdet, indx, vv));
}
