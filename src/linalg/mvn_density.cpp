// mvn_density.cpp - multivariate normal log density (dmvn_): the
// decomposition of sigma and the density at x of prior_density.cpp, in one
// call.
#include "linalg/linalg.h"
#include "quorvel.h"

namespace quorvel::linalg {

double mvn_log_density(int n, const double* x, const double* mu, const double* sigma,
                       double* vv, double* acopy, double* ainv, double* diff,
                       int* indx) noexcept {
    const PriorFactor f = decompose_prior(n, sigma, vv, acopy, ainv, indx);
    return prior_log_density_at(f, x, mu, ainv, diff);
}

}  // namespace quorvel::linalg

extern "C" void dmvn_(const int* ndim, const double* xvec, const double* mu,
                      const double* sigma, double* logdens, double* vv, double* acopy,
                      double* ainv, double* diff, int* indx) noexcept {
    *logdens = quorvel::linalg::mvn_log_density(*ndim, xvec, mu, sigma, vv, acopy, ainv, diff,
                                                indx);
}
