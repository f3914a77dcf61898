// bench_data.h - the benchmark problems: seeded data of the model, built
// once per benchmark outside the timed loop.
#ifndef QUORVEL_BENCH_DATA_H
#define QUORVEL_BENCH_DATA_H

#include <cstddef>
#include <random>
#include <vector>

#include "model/model.h"
#include "support/forms.h"

namespace quorvel_bench {

struct Problem {
    int m = 0, n = 0, p = 0, nint = 0, npar = 0;
    std::vector<int> y, patterns;
    std::vector<double> x, beta;
    quorvel::model::Data data() const {
        return quorvel::model::Data{m, n, p, y.data(), x.data(), patterns.data()};
    }
};

// n observations, column 1 of x all ones, the others N(0, 1); `distinct` > 0
// draws the covariate rows from that many distinct rows.  Coefficients
// N(0, 0.3^2), interactions N(0, 0.2^2), outcomes fair coins.
inline Problem make_problem(int m, int n, int p, int npar, int distinct, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Problem pr;
    pr.m = m;
    pr.n = n;
    pr.p = p;
    pr.nint = m * (m - 1) / 2;
    pr.npar = npar;
    pr.y.resize(static_cast<std::size_t>(n) * m);
    for (int& v : pr.y) v = static_cast<int>(gen() & 1u);
    const int rows = distinct > 0 ? distinct : n;
    std::vector<double> pool(static_cast<std::size_t>(rows) * p);
    for (int r = 0; r < rows; ++r)
        for (int k = 0; k < p; ++k) pool[static_cast<std::size_t>(r) * p + k] = k == 0 ? 1.0 : normal(gen);
    pr.x.resize(static_cast<std::size_t>(n) * p);
    for (int i = 0; i < n; ++i) {
        const int r = distinct > 0 ? static_cast<int>(gen() % static_cast<unsigned>(distinct)) : i;
        for (int k = 0; k < p; ++k)
            pr.x[static_cast<std::size_t>(k) * n + i] = pool[static_cast<std::size_t>(r) * p + k];
    }
    pr.beta.resize(npar);
    const int ncoef = npar - pr.nint;
    for (int k = 0; k < npar; ++k) pr.beta[k] = (k < ncoef ? 0.3 : 0.2) * normal(gen);
    pr.patterns.assign((std::size_t{1} << m) * m, 0);
    return pr;
}

}  // namespace quorvel_bench

#endif
