// pseudo.cpp - the log pseudo-likelihood of the three model forms, its
// gradient, information, information-vector product, per-observation
// scores and the conditional probabilities it is made of (see pseudo.h).
//
// For one row the conditional predictors c_j = eta_j + sum_{k in S} theta_jk,
// S the outcomes that are 1, are the linear predictors plus the columns
// of the symmetric m x m interaction matrix (zero diagonal) picked by S:
// m |S| additions.  The gradient's theta part is carried the same way, as
// G = sum_i r_i y_i' (G(j, k) += r_ij for k in S_i), and theta_jk's score is
// G(j, k) + G(k, j).  The information is gathered per outcome j as
// sum_i u_ij (v_i, y_i)(v_i, y_i)', v_i the row's term values, and moved to
// the parameters once at the end.
//
// log(1 + e^c) and F(c) (1 - F(c)) are formed from e^-|c| <= 1, so no
// exponential overflows at any c.
#include "ext/pseudo/pseudo.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "ext/engine/layout.h"
#include "model/model.h"
#include "model/pattern_walk.h"

namespace quorvel::pseudo {

namespace {

using engine::coef_of;
using engine::theta_base;

// Calls the poll hook when 0.1 s have passed since the last call.
struct Clock {
    Poll poll;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    bool stop() noexcept {
        if (poll.fn == nullptr) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::milliseconds(100)) return false;
        last = now;
        return poll.fn(poll.ctx);
    }
};

template <class F>
void block_predictors(const Shape& s, index nobs, const double* x, const double* beta, index i0,
                      index count, double* out) noexcept {
    const model::Data d{s.nvar, static_cast<int>(nobs), s.ncov, nullptr, x, nullptr};
    F::linear_predictor_block(d, beta, i0, count, out, kBlockRows);
}

using BlockFn = void (*)(const Shape&, index, const double*, const double*, index, index,
                         double*) noexcept;

BlockFn block_fn(Form f) noexcept {
    switch (f) {
        case Form::A: return block_predictors<model::FormA>;
        case Form::B: return block_predictors<model::FormB>;
        case Form::C: return block_predictors<model::FormC>;
    }
    return block_predictors<model::FormA>;
}

// full (m x m) <- the symmetric matrix of the interactions at b + theta_base,
// zero diagonal.
void full_theta(const Shape& s, const double* b, double* full) noexcept {
    const index m = s.nvar, base = theta_base(s);
    for (index j = 0; j < m; ++j) full[j * m + j] = 0.0;
    model::for_each_pair(m, [&](index j, index k, index pair) {
        full[k * m + j] = b[base + pair];
        full[j * m + k] = b[base + pair];
    });
}

// log(1 + e^c), and F(c), F(c)(1 - F(c)) of the logistic F.
double log1p_exp(double c) noexcept {
    const double e = std::exp(-std::fabs(c));
    return (c > 0.0 ? c : 0.0) + std::log1p(e);
}
double logistic(double c) noexcept {
    const double e = std::exp(-std::fabs(c));
    return c >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
}
double logistic_variance(double c) noexcept {
    const double e = std::exp(-std::fabs(c));
    return e / ((1.0 + e) * (1.0 + e));
}

// The workspace, carved from the caller's array.
struct Work {
    double* th;     // m x m: interactions of beta
    double* tv;     // m x m: interactions of the vector multiplied
    double* eta;    // m x kBlockRows: the block's linear predictors at beta
    double* etv;    // m x kBlockRows: ... at the vector multiplied
    double* c;      // m: one row's conditional predictors
    double* r;      // m: one row's residuals (or u * D v)
    double* v;      // p: one row's term values
    index* ones;    // m: the outcomes that are 1
    double* g_loc;  // m x m: the block's G
    double* a_loc;  // m x p: the block's eta part of the gradient
    double* g;      // m x m
    double* a;      // m x p
    double* mm_loc; // m x m x m: per outcome j, sum u_ij y_i y_i'
    double* pp_loc; // m x p x p: per outcome, sum u_ij v_i v_i'
    double* pm_loc; // m x p x m: per outcome, sum u_ij v_i y_i'
    double* mm;
    double* pp;
    double* pm;
};

index info_size(const Shape& s) noexcept {
    const index m = s.nvar, p = s.ncov;
    return m * (m * m + p * p + p * m);
}

Work carve(const Shape& s, double* w, bool information) noexcept {
    const index m = s.nvar, p = s.ncov;
    Work k{};
    k.th = w;
    k.tv = k.th + m * m;
    k.eta = k.tv + m * m;
    k.etv = k.eta + m * kBlockRows;
    k.c = k.etv + m * kBlockRows;
    k.r = k.c + m;
    k.v = k.r + m;
    k.ones = reinterpret_cast<index*>(k.v + p);
    k.g_loc = reinterpret_cast<double*>(k.ones + m);
    k.a_loc = k.g_loc + m * m;
    k.g = k.a_loc + m * p;
    k.a = k.g + m * m;
    if (information) {
        const index is = info_size(s);
        k.mm_loc = k.a + m * p;
        k.pp_loc = k.mm_loc + m * m * m;
        k.pm_loc = k.pp_loc + m * p * p;
        k.mm = k.mm_loc + is;
        k.pp = k.mm + m * m * m;
        k.pm = k.pp + m * p * p;
    }
    return k;
}

// ones <- the outcomes of row i that are 1, in increasing order; returns
// their count.
index row_ones(const Data& d, index i, index* ones) noexcept {
    index count = 0;
    for (index j = 0; j < d.shape.nvar; ++j)
        if (d.y[j * d.nobs + i] != 0) ones[count++] = j;
    return count;
}

// c <- eta (stride kBlockRows) plus the columns of full picked by ones.
void add_columns(index m, const double* eta, const double* full, const index* ones, index count,
                 double* c) noexcept {
    for (index j = 0; j < m; ++j) c[j] = eta[j * kBlockRows];
    for (index a = 0; a < count; ++a) {
        const double* col = full + ones[a] * m;
        for (index j = 0; j < m; ++j) c[j] += col[j];
    }
}

// v <- the term values of row i: x_t, or 1 for form C's intercept.
void term_values(const Data& d, index i, double* v) noexcept {
    for (index t = 0; t < d.shape.ncov; ++t)
        v[t] = d.shape.form == Form::C && t == 0 ? 1.0 : d.x[t * d.nobs + i];
}

// a (m x p) += r v', g (m x m) columns ones += r: the row's share of
// sum_j r_j D_j, gathered.
void add_back(index m, index p, const double* r, const double* v, const index* ones,
              index count, double* a, double* g) noexcept {
    for (index t = 0; t < p; ++t)
        for (index j = 0; j < m; ++j) a[t * m + j] += r[j] * v[t];
    for (index e = 0; e < count; ++e) {
        double* col = g + ones[e] * m;
        for (index j = 0; j < m; ++j) col[j] += r[j];
    }
}

// out (k) <- the gathered a and g moved to the parameters.
void scatter_gradient(const Shape& s, const double* a, const double* g, double* out) noexcept {
    const index m = s.nvar, p = s.ncov, k = engine::param_count(s), base = theta_base(s);
    std::fill(out, out + k, 0.0);
    for (index j = 0; j < m; ++j)
        for (index t = 0; t < p; ++t) out[coef_of(s, j, t)] += a[t * m + j];
    model::for_each_pair(m, [&](index j, index kk, index pair) {
        out[base + pair] = g[kk * m + j] + g[j * m + kk];
    });
}

void add_to(index len, const double* from, double* to) noexcept {
    for (index e = 0; e < len; ++e) to[e] += from[e];
}

// The row's share of the information, per outcome j: u_j times the outer
// products of (v, y) (the y part over the ones only).
void add_information_row(index m, index p, const double* u, const double* v, const index* ones,
                         index count, const Work& w) noexcept {
    for (index j = 0; j < m; ++j) {
        const double uj = u[j];
        double* pp = w.pp_loc + j * p * p;
        for (index t = 0; t < p; ++t)
            for (index t2 = 0; t2 < p; ++t2) pp[t * p + t2] += uj * v[t] * v[t2];
        double* pm = w.pm_loc + j * p * m;
        double* mm = w.mm_loc + j * m * m;
        for (index e = 0; e < count; ++e) {
            double* pcol = pm + ones[e] * p;
            for (index t = 0; t < p; ++t) pcol[t] += uj * v[t];
            double* mcol = mm + ones[e] * m;
            for (index f = 0; f < count; ++f) mcol[ones[f]] += uj;
        }
    }
}

// info (k x k) <- the per-outcome sums moved to the parameters.
void scatter_information(const Shape& s, const Work& w, double* info) noexcept {
    const index m = s.nvar, p = s.ncov, k = engine::param_count(s), base = theta_base(s);
    std::fill(info, info + k * k, 0.0);
    const auto th = [&](index j, index l) {
        return base + (j < l ? model::pair_index(j, l, m) : model::pair_index(l, j, m));
    };
    for (index j = 0; j < m; ++j) {
        const double* pp = w.pp + j * p * p;
        const double* pm = w.pm + j * p * m;
        const double* mm = w.mm + j * m * m;
        for (index t = 0; t < p; ++t)
            for (index t2 = 0; t2 < p; ++t2)
                info[coef_of(s, j, t2) * k + coef_of(s, j, t)] += pp[t * p + t2];
        for (index l = 0; l < m; ++l) {
            if (l == j) continue;
            const index a = th(j, l);
            for (index t = 0; t < p; ++t) {
                const index c = coef_of(s, j, t);
                info[a * k + c] += pm[l * p + t];
                info[c * k + a] += pm[l * p + t];
            }
            for (index l2 = 0; l2 < m; ++l2)
                if (l2 != j) info[th(j, l2) * k + a] += mm[l * m + l2];
        }
    }
}

double row_weight(const Data& d, index i) noexcept { return d.w == nullptr ? 1.0 : d.w[i]; }

}  // namespace

index workspace_size(const Shape& s, bool information) noexcept {
    const index m = s.nvar, p = s.ncov;
    const index base = 4 * m * m + 2 * m * kBlockRows + 3 * m + p + 2 * m * p + m;
    return base + (information ? 2 * info_size(s) : 0);
}

Status log_pseudo_likelihood(const Data& d, const double* beta, double* value,
                             Derivatives out, double* work, Poll poll) noexcept {
    const Shape& s = d.shape;
    const index m = s.nvar, p = s.ncov, n = d.nobs;
    const bool info = out.information != nullptr;
    const bool deriv = out.gradient != nullptr || info;
    const Work w = carve(s, work, info);
    full_theta(s, beta, w.th);
    std::fill(w.g, w.g + m * m, 0.0);
    std::fill(w.a, w.a + m * p, 0.0);
    if (info) std::fill(w.mm, w.mm + info_size(s), 0.0);
    const BlockFn eta_fn = block_fn(s.form);
    Clock clock{poll};
    double total = 0.0;
    for (index i0 = 0; i0 < n; i0 += kBlockRows) {
        const index count = std::min(kBlockRows, n - i0);
        eta_fn(s, n, d.x, beta, i0, count, w.eta);
        std::fill(w.g_loc, w.g_loc + m * m, 0.0);
        std::fill(w.a_loc, w.a_loc + m * p, 0.0);
        if (info) std::fill(w.mm_loc, w.mm_loc + info_size(s), 0.0);
        double block = 0.0;
        for (index l = 0; l < count; ++l) {
            const index i = i0 + l;
            const double wi = row_weight(d, i);
            if (wi == 0.0) continue;
            const index nones = row_ones(d, i, w.ones);
            add_columns(m, w.eta + l, w.th, w.ones, nones, w.c);
            double row = 0.0;
            for (index j = 0; j < m; ++j) {
                const double y = d.y[j * n + i] != 0 ? 1.0 : 0.0;
                row += y * w.c[j] - log1p_exp(w.c[j]);
                w.r[j] = wi * (y - logistic(w.c[j]));
            }
            block += wi * row;
            if (!deriv) continue;
            term_values(d, i, w.v);
            add_back(m, p, w.r, w.v, w.ones, nones, w.a_loc, w.g_loc);
            if (info) {
                for (index j = 0; j < m; ++j) w.c[j] = wi * logistic_variance(w.c[j]);
                add_information_row(m, p, w.c, w.v, w.ones, nones, w);
            }
        }
        total += block;
        add_to(m * m, w.g_loc, w.g);
        add_to(m * p, w.a_loc, w.a);
        if (info) add_to(info_size(s), w.mm_loc, w.mm);
        if (clock.stop()) return Status::interrupted;
    }
    if (out.gradient != nullptr) scatter_gradient(s, w.a, w.g, out.gradient);
    if (info) scatter_information(s, w, out.information);
    *value = total;
    return Status::ok;
}

namespace {

// The information times v, or (diagonal) its diagonal: both are
// sum_ij u_ij D_ij (D_ij . v), or sum_ij u_ij D_ij^2 elementwise, carried
// back to the parameters as the gradient's residuals are.
Status information_pass(const Data& d, const double* beta, const double* v, bool diagonal,
                        double* out, double* work, Poll poll) noexcept {
    const Shape& s = d.shape;
    const index m = s.nvar, p = s.ncov, n = d.nobs;
    const Work w = carve(s, work, false);
    full_theta(s, beta, w.th);
    if (!diagonal) full_theta(s, v, w.tv);
    std::fill(w.g, w.g + m * m, 0.0);
    std::fill(w.a, w.a + m * p, 0.0);
    const BlockFn eta_fn = block_fn(s.form);
    Clock clock{poll};
    for (index i0 = 0; i0 < n; i0 += kBlockRows) {
        const index count = std::min(kBlockRows, n - i0);
        eta_fn(s, n, d.x, beta, i0, count, w.eta);
        if (!diagonal) eta_fn(s, n, d.x, v, i0, count, w.etv);
        std::fill(w.g_loc, w.g_loc + m * m, 0.0);
        std::fill(w.a_loc, w.a_loc + m * p, 0.0);
        for (index l = 0; l < count; ++l) {
            const index i = i0 + l;
            const double wi = row_weight(d, i);
            if (wi == 0.0) continue;
            const index nones = row_ones(d, i, w.ones);
            add_columns(m, w.eta + l, w.th, w.ones, nones, w.c);
            term_values(d, i, w.v);
            if (diagonal) {
                for (index j = 0; j < m; ++j) w.r[j] = wi * logistic_variance(w.c[j]);
                for (index t = 0; t < p; ++t) w.v[t] *= w.v[t];
            } else {
                add_columns(m, w.etv + l, w.tv, w.ones, nones, w.r);
                for (index j = 0; j < m; ++j) w.r[j] *= wi * logistic_variance(w.c[j]);
            }
            add_back(m, p, w.r, w.v, w.ones, nones, w.a_loc, w.g_loc);
        }
        add_to(m * m, w.g_loc, w.g);
        add_to(m * p, w.a_loc, w.a);
        if (clock.stop()) return Status::interrupted;
    }
    scatter_gradient(s, w.a, w.g, out);
    return Status::ok;
}

}  // namespace

Status information_times(const Data& d, const double* beta, const double* v, double* out,
                         double* work, Poll poll) noexcept {
    return information_pass(d, beta, v, false, out, work, poll);
}

Status information_diagonal(const Data& d, const double* beta, double* out, double* work,
                            Poll poll) noexcept {
    return information_pass(d, beta, nullptr, true, out, work, poll);
}

Status observation_scores(const Data& d, const double* beta, double* scores, double* work,
                          Poll poll) noexcept {
    const Shape& s = d.shape;
    const index m = s.nvar, p = s.ncov, n = d.nobs, k = engine::param_count(s);
    const index base = theta_base(s);
    const Work w = carve(s, work, false);
    full_theta(s, beta, w.th);
    const BlockFn eta_fn = block_fn(s.form);
    Clock clock{poll};
    for (index i0 = 0; i0 < n; i0 += kBlockRows) {
        const index count = std::min(kBlockRows, n - i0);
        eta_fn(s, n, d.x, beta, i0, count, w.eta);
        for (index l = 0; l < count; ++l) {
            const index i = i0 + l;
            const double wi = row_weight(d, i);
            const index nones = row_ones(d, i, w.ones);
            add_columns(m, w.eta + l, w.th, w.ones, nones, w.c);
            for (index j = 0; j < m; ++j)
                w.r[j] = wi * ((d.y[j * n + i] != 0 ? 1.0 : 0.0) - logistic(w.c[j]));
            term_values(d, i, w.v);
            for (index c = 0; c < k; ++c) scores[c * n + i] = 0.0;
            for (index j = 0; j < m; ++j)
                for (index t = 0; t < p; ++t) scores[coef_of(s, j, t) * n + i] += w.r[j] * w.v[t];
            model::for_each_pair(m, [&](index j, index kk, index pair) {
                const double yj = d.y[j * n + i] != 0 ? 1.0 : 0.0;
                const double yk = d.y[kk * n + i] != 0 ? 1.0 : 0.0;
                scores[(base + pair) * n + i] = w.r[j] * yk + w.r[kk] * yj;
            });
        }
        if (clock.stop()) return Status::interrupted;
    }
    return Status::ok;
}

Status conditional_probabilities(const Data& d, const double* beta, double* prob, double* work,
                                 Poll poll) noexcept {
    const Shape& s = d.shape;
    const index m = s.nvar, n = d.nobs;
    const Work w = carve(s, work, false);
    full_theta(s, beta, w.th);
    const BlockFn eta_fn = block_fn(s.form);
    Clock clock{poll};
    for (index i0 = 0; i0 < n; i0 += kBlockRows) {
        const index count = std::min(kBlockRows, n - i0);
        eta_fn(s, n, d.x, beta, i0, count, w.eta);
        for (index l = 0; l < count; ++l) {
            const index i = i0 + l;
            const index nones = row_ones(d, i, w.ones);
            add_columns(m, w.eta + l, w.th, w.ones, nones, w.c);
            for (index j = 0; j < m; ++j) prob[j * n + i] = logistic(w.c[j]);
        }
        if (clock.stop()) return Status::interrupted;
    }
    return Status::ok;
}

index gibbs_workspace_size(const Shape& s) noexcept {
    const index m = s.nvar;
    return m * m + m * kBlockRows + 2 * m;
}

Status gibbs(const Shape& s, index nobs, const double* x, const double* beta, index nsim,
             index burnin, index thin, Uniform uniform, int* out, double* work,
             Poll poll) noexcept {
    const index m = s.nvar;
    double* th = work;
    double* eta = th + m * m;
    double* c = eta + m * kBlockRows;
    double* z = c + m;  // the chain's state, 0.0 or 1.0
    full_theta(s, beta, th);
    const BlockFn eta_fn = block_fn(s.form);
    Clock clock{poll};
    const auto sweep = [&](index l) {
        for (index j = 0; j < m; ++j) c[j] = eta[j * kBlockRows + l];
        for (index k = 0; k < m; ++k)
            if (z[k] != 0.0)
                for (index j = 0; j < m; ++j) c[j] += th[k * m + j];
        for (index j = 0; j < m; ++j) {
            const double next = uniform.fn(uniform.ctx) < logistic(c[j]) ? 1.0 : 0.0;
            if (next == z[j]) continue;
            const double sign = next - z[j];
            const double* col = th + j * m;
            for (index e = 0; e < m; ++e) c[e] += sign * col[e];
            z[j] = next;
        }
    };
    for (index i0 = 0; i0 < nobs; i0 += kBlockRows) {
        const index count = std::min(kBlockRows, nobs - i0);
        eta_fn(s, nobs, x, beta, i0, count, eta);
        for (index l = 0; l < count; ++l) {
            const index i = i0 + l;
            std::fill(z, z + m, 0.0);
            for (index b = 0; b < burnin; ++b) {
                sweep(l);
                if (clock.stop()) return Status::interrupted;
            }
            for (index draw = 0; draw < nsim; ++draw) {
                for (index t = 0; t < thin; ++t) sweep(l);
                for (index j = 0; j < m; ++j)
                    out[i + nobs * (j + m * draw)] = z[j] != 0.0 ? 1 : 0;
                if (clock.stop()) return Status::interrupted;
            }
        }
    }
    return Status::ok;
}

}  // namespace quorvel::pseudo
