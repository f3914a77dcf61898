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

#include "model/model.h"
#include "model/pattern_walk.h"

namespace quorvel::pseudo {

namespace {

// The form's layout (engine.h): coefficient positions and theta's base.
engine::FormLayout layout_of(const Shape& s) noexcept { return engine::form_layout(s); }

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

// o[j] += a[j], o[j] += a[j] * b[j], o[j] += a[j] * c (j < m), unrolled by
// four so that the compiler may pair the lanes; each element its own sum.
void add_to(index m, double* __restrict__ o, const double* __restrict__ a) noexcept {
    index j = 0;
    for (; j + 4 <= m; j += 4) {
        o[j] += a[j];
        o[j + 1] += a[j + 1];
        o[j + 2] += a[j + 2];
        o[j + 3] += a[j + 3];
    }
    for (; j < m; ++j) o[j] += a[j];
}
void add_product(index m, double* __restrict__ o, const double* __restrict__ a,
                 const double* __restrict__ b) noexcept {
    index j = 0;
    for (; j + 4 <= m; j += 4) {
        o[j] += a[j] * b[j];
        o[j + 1] += a[j + 1] * b[j + 1];
        o[j + 2] += a[j + 2] * b[j + 2];
        o[j + 3] += a[j + 3] * b[j + 3];
    }
    for (; j < m; ++j) o[j] += a[j] * b[j];
}
void add_scaled(index m, double* __restrict__ o, const double* __restrict__ a, double c) noexcept {
    index j = 0;
    for (; j + 4 <= m; j += 4) {
        o[j] += a[j] * c;
        o[j + 1] += a[j + 1] * c;
        o[j + 2] += a[j + 2] * c;
        o[j + 3] += a[j + 3] * c;
    }
    for (; j < m; ++j) o[j] += a[j] * c;
}

// out[j * stride + l] <- eta_(i0+l),j for l < count, as the form sums it.
template <class F>
void block_predictors(const Shape& s, index nobs, const double* x, const double* beta, index i0,
                      index count, index stride, double* out) noexcept {
    const model::Data d{s.nvar, static_cast<int>(nobs), s.ncov, nullptr, x, nullptr};
    F::linear_predictor_block(d, beta, i0, count, out, stride);
}

using BlockFn = void (*)(const Shape&, index, const double*, const double*, index, index, index,
                         double*) noexcept;

BlockFn block_fn(Form f) noexcept {
    switch (f) {
        case Form::A: return block_predictors<model::FormA>;
        case Form::B: return block_predictors<model::FormB>;
        case Form::C: return block_predictors<model::FormC>;
    }
    return block_predictors<model::FormA>;
}

// full (m x m) <- the symmetric matrix of the interactions at b + theta's
// base, zero diagonal.
void full_theta(const Shape& s, const double* b, double* full) noexcept {
    const index m = s.nvar, base = layout_of(s).theta_base();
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

// The workspace, carved from the caller's array: the interaction matrices
// and the totals, shared; each thread's row buffers; each slot's partial
// sums (blocks.h).
struct Rows {         // one thread's
    double* eta;      // m x B: the block's linear predictors at beta
    double* etv;      // m x B: ... at the vector multiplied
    double* c;        // m: one row's conditional predictors
    double* r;        // m: one row's residuals (or u * D v)
    double* v;        // p: one row's term values
    index* ones;      // m: the outcomes that are 1
};

struct Sums {         // a slot's partial sums, or the totals
    double* value;    // 1
    double* g;        // m x m: G
    double* a;        // m x p: the eta part of the gradient, gathered
    double* mm;       // m x m x m: per outcome j, sum u_ij y_i y_i'
    double* pp;       // m x p x p: per outcome, sum u_ij v_i v_i'
    double* pm;       // m x p x m: per outcome, sum u_ij v_i y_i'
};

struct Layout {
    engine::BlockPlan plan;
    index block;      // B, rows per block
    double* th;       // m x m: interactions of beta
    double* tv;       // m x m: interactions of the vector multiplied
    Sums total;
    double* rows;     // the threads' Rows, rows_size each
    double* slots;    // the slots' partial Sums, sums_size each
};

index info_size(const Shape& s) noexcept {
    const index m = s.nvar, p = s.ncov;
    return m * (m * m + p * p + p * m);
}

// The plan of the block loop: kBlockRows rows per block (or t.block_rows),
// whatever the threads.
engine::BlockPlan plan_of(const Shape& s, index partial, const Threads& t) noexcept {
    const Threads fixed{t.count, t.block_rows > 0 ? t.block_rows : kBlockRows};
    const double row_work = static_cast<double>(s.nvar) * (s.nvar + s.ncov);
    return engine::plan_blocks(row_work, 1, partial, fixed);
}

index rows_size(const Shape& s, index block) noexcept {
    const index m = s.nvar;
    return 2 * m * block + 4 * m + s.ncov;
}

index sums_size(const Shape& s, bool information) noexcept {
    const index m = s.nvar;
    return 1 + m * m + m * s.ncov + (information ? info_size(s) : 0);
}

Sums sums_at(const Shape& s, double* w, bool information) noexcept {
    const index m = s.nvar, p = s.ncov;
    Sums k{};
    k.value = w;
    k.g = w + 1;
    k.a = k.g + m * m;
    if (information) {
        k.mm = k.a + m * p;
        k.pp = k.mm + m * m * m;
        k.pm = k.pp + m * p * p;
    }
    return k;
}

Layout carve(const Shape& s, double* w, bool information, const Threads& t) noexcept {
    const index m = s.nvar;
    Layout k{};
    k.plan = plan_of(s, sums_size(s, information), t);
    k.block = k.plan.rows_per_block;
    k.th = w;
    k.tv = k.th + m * m;
    k.total = sums_at(s, k.tv + m * m, information);
    k.rows = k.tv + m * m + sums_size(s, information);
    k.slots = k.rows + k.plan.nthreads * rows_size(s, k.block);
    return k;
}

Rows rows_of(const Shape& s, const Layout& lay, int thread) noexcept {
    const index m = s.nvar, b = lay.block;
    double* w = lay.rows + thread * rows_size(s, b);
    Rows r{};
    r.eta = w;
    r.etv = r.eta + m * b;
    r.c = r.etv + m * b;
    r.r = r.c + m;
    r.v = r.r + m;
    r.ones = reinterpret_cast<index*>(r.v + s.ncov);
    return r;
}

void zero(const Shape& s, const Sums& k, bool information) noexcept {
    std::fill(k.value, k.value + sums_size(s, information), 0.0);
}

// ones <- the outcomes of row i that are 1, in increasing order; returns
// their count.
index row_ones(const Data& d, index i, index* ones) noexcept {
    index count = 0;
    for (index j = 0; j < d.shape.nvar; ++j)
        if (d.y[j * d.nobs + i] != 0) ones[count++] = j;
    return count;
}

// c <- eta (stride b) plus the columns of full picked by ones.
void add_columns(index m, const double* eta, index b, const double* full, const index* ones,
                 index count, double* c) noexcept {
    for (index j = 0; j < m; ++j) c[j] = eta[j * b];
    for (index a = 0; a < count; ++a) add_to(m, c, full + ones[a] * m);
}

// v <- the term values of row i: x_t, or 1 for a unit first term (form C's
// intercepts).
void term_values(const engine::FormLayout& fl, const Data& d, index i, double* v) noexcept {
    for (index t = 0; t < fl.ncov; ++t) v[t] = fl.unit_first && t == 0 ? 1.0 : d.x[t * d.nobs + i];
}

// a (m x p) += r v', g (m x m) columns ones += r: the row's share of
// sum_j r_j D_j, gathered.
void add_back(index m, index p, const double* r, const double* v, const index* ones,
              index count, double* a, double* g) noexcept {
    for (index t = 0; t < p; ++t) add_scaled(m, a + t * m, r, v[t]);
    for (index e = 0; e < count; ++e) add_to(m, g + ones[e] * m, r);
}

// out (k) <- the gathered a and g moved to the parameters.
void scatter_gradient(const Shape& s, const double* a, const double* g, double* out) noexcept {
    const engine::FormLayout fl = layout_of(s);
    const index m = s.nvar, p = s.ncov, k = fl.param_count(), base = fl.theta_base();
    std::fill(out, out + k, 0.0);
    for (index j = 0; j < m; ++j)
        for (index t = 0; t < p; ++t) out[fl.coef(j, t)] += a[t * m + j];
    model::for_each_pair(m, [&](index j, index kk, index pair) {
        out[base + pair] = g[kk * m + j] + g[j * m + kk];
    });
}

// The row's share of the information, per outcome j: u_j times the outer
// products of (v, y) (the y part over the ones only).
void add_information_row(index m, index p, const double* u, const double* v, const index* ones,
                         index count, const Sums& k) noexcept {
    for (index j = 0; j < m; ++j) {
        const double uj = u[j];
        double* pp = k.pp + j * p * p;
        for (index t = 0; t < p; ++t)
            for (index t2 = 0; t2 < p; ++t2) pp[t * p + t2] += uj * v[t] * v[t2];
        double* pm = k.pm + j * p * m;
        double* mm = k.mm + j * m * m;
        for (index e = 0; e < count; ++e) {
            double* pcol = pm + ones[e] * p;
            for (index t = 0; t < p; ++t) pcol[t] += uj * v[t];
            double* mcol = mm + ones[e] * m;
            for (index f = 0; f < count; ++f) mcol[ones[f]] += uj;
        }
    }
}

// info (k x k) <- the per-outcome sums moved to the parameters.
void scatter_information(const Shape& s, const Sums& w, double* info) noexcept {
    const engine::FormLayout fl = layout_of(s);
    const index m = s.nvar, p = s.ncov, k = fl.param_count(), base = fl.theta_base();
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
                info[fl.coef(j, t2) * k + fl.coef(j, t)] += pp[t * p + t2];
        for (index l = 0; l < m; ++l) {
            if (l == j) continue;
            const index a = th(j, l);
            for (index t = 0; t < p; ++t) {
                const index c = fl.coef(j, t);
                info[a * k + c] += pm[l * p + t];
                info[c * k + a] += pm[l * p + t];
            }
            for (index l2 = 0; l2 < m; ++l2)
                if (l2 != j) info[th(j, l2) * k + a] += mm[l * m + l2];
        }
    }
}

double row_weight(const Data& d, index i) noexcept { return d.w == nullptr ? 1.0 : d.w[i]; }

// The rows of one evaluation: for each block of rows on its thread, the
// linear predictors at beta (when non-null) and at v (when non-null), then
// row(i, l, rows, sums) for each row of positive weight (l its place in the
// block).  With `accumulate` the rows add into the block's partial Sums,
// which the block loop adds into lay.total in block order; without, they
// write outputs of their own.
template <class Row>
Status sum_rows(const Data& d, const double* beta, const double* v, bool information,
                bool accumulate, const Layout& lay, Poll poll, Row row) noexcept {
    const Shape& s = d.shape;
    const BlockFn eta_fn = block_fn(s.form);
    const index len = accumulate ? sums_size(s, information) : 0;
    if (accumulate) zero(s, lay.total, information);
    return engine::for_each_block(
        lay.plan, d.nobs, len, lay.total.value, lay.slots, poll,
        [&](index begin, index end, double* partial, int thread) {
            const Rows rw = rows_of(s, lay, thread);
            const Sums sm = accumulate ? sums_at(s, partial, information) : Sums{};
            if (beta != nullptr) eta_fn(s, d.nobs, d.x, beta, begin, end - begin, lay.block, rw.eta);
            if (v != nullptr) eta_fn(s, d.nobs, d.x, v, begin, end - begin, lay.block, rw.etv);
            for (index i = begin; i < end; ++i)
                if (row_weight(d, i) != 0.0) row(i, i - begin, rw, sm);
        });
}

// The information times v, or (v null) its diagonal, from the weights u
// (information_weights): sum_ij u_ij D_ij (D_ij . v), or sum_ij u_ij D_ij^2
// elementwise, carried back to the parameters as the gradient's residuals
// are.
Status information_pass(const Data& d, const double* u, const double* v, double* out,
                        double* work, Poll poll, const Threads& t) noexcept {
    const Shape& s = d.shape;
    const engine::FormLayout fl = layout_of(s);
    const index m = s.nvar, p = s.ncov, n = d.nobs;
    const Layout lay = carve(s, work, false, t);
    if (v != nullptr) full_theta(s, v, lay.tv);
    const Status st = sum_rows(d, nullptr, v, false, true, lay, poll,
        [&](index i, index l, const Rows& rw, const Sums& sm) {
            const index nones = row_ones(d, i, rw.ones);
            term_values(fl, d, i, rw.v);
            if (v == nullptr) {
                for (index j = 0; j < m; ++j) rw.r[j] = u[j * n + i];
                for (index e = 0; e < p; ++e) rw.v[e] *= rw.v[e];
            } else {
                add_columns(m, rw.etv + l, lay.block, lay.tv, rw.ones, nones, rw.r);
                for (index j = 0; j < m; ++j) rw.r[j] *= u[j * n + i];
            }
            add_back(m, p, rw.r, rw.v, rw.ones, nones, sm.a, sm.g);
        });
    if (st != Status::ok) return st;
    scatter_gradient(s, lay.total.a, lay.total.g, out);
    return Status::ok;
}

}  // namespace

index workspace_size(const Shape& s, bool information, const Threads& t) noexcept {
    const index m = s.nvar, size = sums_size(s, information);
    const engine::BlockPlan plan = plan_of(s, size, t);
    return 2 * m * m + size + plan.nthreads * rows_size(s, plan.rows_per_block) +
           plan.nslots * size;
}

Status log_pseudo_likelihood(const Data& d, const double* beta, double* value,
                             Derivatives out, double* work, Poll poll,
                             const Threads& t) noexcept {
    const Shape& s = d.shape;
    const engine::FormLayout fl = layout_of(s);
    const index m = s.nvar, p = s.ncov, n = d.nobs;
    const bool info = out.information != nullptr;
    const bool deriv = out.gradient != nullptr || info;
    const Layout lay = carve(s, work, info, t);
    full_theta(s, beta, lay.th);
    const Status st = sum_rows(d, beta, nullptr, info, true, lay, poll,
        [&](index i, index l, const Rows& rw, const Sums& sm) {
            const double wi = row_weight(d, i);
            const index nones = row_ones(d, i, rw.ones);
            add_columns(m, rw.eta + l, lay.block, lay.th, rw.ones, nones, rw.c);
            double row = 0.0;
            for (index j = 0; j < m; ++j) {
                const double y = d.y[j * n + i] != 0 ? 1.0 : 0.0;
                row += y * rw.c[j] - log1p_exp(rw.c[j]);
                rw.r[j] = wi * (y - logistic(rw.c[j]));
            }
            *sm.value += wi * row;
            if (!deriv) return;
            term_values(fl, d, i, rw.v);
            add_back(m, p, rw.r, rw.v, rw.ones, nones, sm.a, sm.g);
            if (info) {
                for (index j = 0; j < m; ++j) rw.c[j] = wi * logistic_variance(rw.c[j]);
                add_information_row(m, p, rw.c, rw.v, rw.ones, nones, sm);
            }
        });
    if (st != Status::ok) return st;
    if (out.gradient != nullptr) scatter_gradient(s, lay.total.a, lay.total.g, out.gradient);
    if (info) scatter_information(s, lay.total, out.information);
    *value = *lay.total.value;
    return Status::ok;
}

Status information_weights(const Data& d, const double* beta, double* u, double* work,
                           Poll poll, const Threads& t) noexcept {
    const Shape& s = d.shape;
    const index m = s.nvar, n = d.nobs;
    const Layout lay = carve(s, work, false, t);
    full_theta(s, beta, lay.th);
    for (index j = 0; j < m; ++j)
        for (index i = 0; i < n; ++i)
            if (row_weight(d, i) == 0.0) u[j * n + i] = 0.0;
    return sum_rows(d, beta, nullptr, false, false, lay, poll,
        [&](index i, index l, const Rows& rw, const Sums&) {
            const double wi = row_weight(d, i);
            const index nones = row_ones(d, i, rw.ones);
            add_columns(m, rw.eta + l, lay.block, lay.th, rw.ones, nones, rw.c);
            for (index j = 0; j < m; ++j) u[j * n + i] = wi * logistic_variance(rw.c[j]);
        });
}

Status information_times(const Data& d, const double* u, const double* v, double* out,
                         double* work, Poll poll, const Threads& t) noexcept {
    return information_pass(d, u, v, out, work, poll, t);
}

Status information_diagonal(const Data& d, const double* u, double* out, double* work,
                            Poll poll, const Threads& t) noexcept {
    return information_pass(d, u, nullptr, out, work, poll, t);
}

Status observation_scores(const Data& d, const double* beta, double* scores, double* work,
                          Poll poll, const Threads& t) noexcept {
    const Shape& s = d.shape;
    const engine::FormLayout fl = layout_of(s);
    const index m = s.nvar, p = s.ncov, n = d.nobs, k = fl.param_count();
    const index base = fl.theta_base();
    const Layout lay = carve(s, work, false, t);
    full_theta(s, beta, lay.th);
    for (index c = 0; c < k; ++c)
        for (index i = 0; i < n; ++i)
            if (row_weight(d, i) == 0.0) scores[c * n + i] = 0.0;
    return sum_rows(d, beta, nullptr, false, false, lay, poll,
        [&](index i, index l, const Rows& rw, const Sums&) {
            const double wi = row_weight(d, i);
            const index nones = row_ones(d, i, rw.ones);
            add_columns(m, rw.eta + l, lay.block, lay.th, rw.ones, nones, rw.c);
            for (index j = 0; j < m; ++j)
                rw.r[j] = wi * ((d.y[j * n + i] != 0 ? 1.0 : 0.0) - logistic(rw.c[j]));
            term_values(fl, d, i, rw.v);
            for (index c = 0; c < k; ++c) scores[c * n + i] = 0.0;
            for (index j = 0; j < m; ++j)
                for (index u = 0; u < p; ++u)
                    scores[fl.coef(j, u) * n + i] += rw.r[j] * rw.v[u];
            model::for_each_pair(m, [&](index j, index kk, index pair) {
                const double yj = d.y[j * n + i] != 0 ? 1.0 : 0.0;
                const double yk = d.y[kk * n + i] != 0 ? 1.0 : 0.0;
                scores[(base + pair) * n + i] = rw.r[j] * yk + rw.r[kk] * yj;
            });
        });
}

Status conditional_probabilities(const Data& d, const double* beta, double* prob, double* work,
                                 Poll poll, const Threads& t) noexcept {
    const Shape& s = d.shape;
    const index m = s.nvar, n = d.nobs;
    const Layout lay = carve(s, work, false, t);
    full_theta(s, beta, lay.th);
    const Data all{s, n, d.y, d.x, nullptr};
    return sum_rows(all, beta, nullptr, false, false, lay, poll,
        [&](index i, index l, const Rows& rw, const Sums&) {
            const index nones = row_ones(d, i, rw.ones);
            add_columns(m, rw.eta + l, lay.block, lay.th, rw.ones, nones, rw.c);
            for (index j = 0; j < m; ++j) prob[j * n + i] = logistic(rw.c[j]);
        });
}

namespace {

// Q's packed position of the pair k <= l (the diagonal included).
index qpos(index k, index l, index m) noexcept { return k * (2 * m - k + 1) / 2 + (l - k); }

index gram_q(index m) noexcept { return m * (m * (m + 1) / 2); }

// The gram pass's partial sums: the value, G and a (as Sums without the
// information), then the Gram blocks.
index gram_sums_size(const Shape& s) noexcept { return sums_size(s, false) + gram_size(s); }

index gram_rows_size(const Shape& s, index block) noexcept {
    return rows_size(s, block) + s.nvar * (s.ncov + 1);
}

}  // namespace

index gram_size(const Shape& s) noexcept {
    const index m = s.nvar, p = s.ncov;
    return gram_q(m) + m * (m * p + p * p);
}

index gram_workspace_size(const Shape& s, const Threads& t) noexcept {
    const index size = gram_sums_size(s);
    const engine::BlockPlan plan = plan_of(s, size, t);
    return s.nvar * s.nvar + size + plan.nthreads * gram_rows_size(s, plan.rows_per_block) +
           plan.nslots * size;
}

Status log_pseudo_likelihood_gram(const Data& d, const double* beta, double* value,
                                  double* gradient, double* gram, double* work, Poll poll,
                                  const Threads& t) noexcept {
    const Shape& s = d.shape;
    const engine::FormLayout fl = layout_of(s);
    const index m = s.nvar, p = s.ncov, n = d.nobs;
    const index size = gram_sums_size(s), lead = sums_size(s, false);
    const engine::BlockPlan plan = plan_of(s, size, t);
    const index block = plan.rows_per_block, rsize = gram_rows_size(s, block);
    double* th = work;
    double* total = th + m * m;
    double* rows = total + size;
    double* slots = rows + plan.nthreads * rsize;
    full_theta(s, beta, th);
    std::fill(total, total + size, 0.0);
    const BlockFn eta_fn = block_fn(s.form);
    const index qend = gram_q(m), pend = qend + m * m * p;
    const Status st = engine::for_each_block(
        plan, n, size, total, slots, poll,
        [&](index begin, index end, double* partial, int thread) {
            double* eta = rows + thread * rsize;
            double* c = eta + 2 * m * block;
            double* r = c + m;
            double* v = r + m;
            index* ones = reinterpret_cast<index*>(v + p);
            double* uu = v + p + m;  // m: u; then p x m: u v_t
            double* uv = uu + m;
            const Sums sm = sums_at(s, partial, false);
            double* q = partial + lead;
            double* pq = q + qend;
            double* rq = q + pend;
            eta_fn(s, n, d.x, beta, begin, end - begin, block, eta);
            for (index i = begin; i < end; ++i) {
                const double wi = row_weight(d, i);
                if (wi == 0.0) continue;
                const index nones = row_ones(d, i, ones);
                add_columns(m, eta + (i - begin), block, th, ones, nones, c);
                double row = 0.0;
                for (index j = 0; j < m; ++j) {
                    const double y = d.y[j * n + i] != 0 ? 1.0 : 0.0;
                    const double e = std::exp(-std::fabs(c[j]));
                    row += y * c[j] - ((c[j] > 0.0 ? c[j] : 0.0) + std::log1p(e));
                    const double f = c[j] >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
                    r[j] = wi * (y - f);
                    uu[j] = wi * (e / ((1.0 + e) * (1.0 + e)));
                }
                *sm.value += wi * row;
                term_values(fl, d, i, v);
                add_back(m, p, r, v, ones, nones, sm.a, sm.g);
                for (index u = 0; u < p; ++u)
                    for (index j = 0; j < m; ++j) uv[u * m + j] = uu[j] * v[u];
                for (index a = 0; a < nones; ++a) {
                    const index k = ones[a];
                    double* qk = q + qpos(k, 0, m) * m;  // row k of Q, at l = 0
                    for (index b = a; b < nones; ++b) add_to(m, qk + ones[b] * m, uu);
                    for (index u = 0; u < p; ++u) add_to(m, pq + (k * p + u) * m, uv + u * m);
                }
                for (index u = 0; u < p; ++u)
                    for (index u2 = 0; u2 < p; ++u2)
                        add_scaled(m, rq + (u * p + u2) * m, uv + u * m, v[u2]);
            }
        });
    if (st != Status::ok) return st;
    const Sums tot = sums_at(s, total, false);
    if (gradient != nullptr) scatter_gradient(s, tot.a, tot.g, gradient);
    std::copy(total + lead, total + size, gram);
    *value = *tot.value;
    return Status::ok;
}

index gram_times_size(const Shape& s) noexcept {
    const index m = s.nvar, p = s.ncov;
    return 2 * m * m + 2 * p * m;
}

void gram_times(const Shape& s, const double* gram, const double* v, double* out,
                double* work) noexcept {
    const engine::FormLayout fl = layout_of(s);
    const index m = s.nvar, p = s.ncov, k = fl.param_count(), base = fl.theta_base();
    double* tv = work;          // m x m: v's interactions
    double* hm = tv + m * m;    // m x m: h_j(k) at k m + j
    double* ev = hm + m * m;    // p x m: v's coefficient of term t for outcome j
    double* he = ev + p * m;    // p x m
    full_theta(s, v, tv);
    for (index u = 0; u < p; ++u)
        for (index j = 0; j < m; ++j) ev[u * m + j] = v[fl.coef(j, u)];
    std::fill(hm, hm + m * m, 0.0);
    std::fill(he, he + p * m, 0.0);
    const double* q = gram;
    const double* pq = gram + gram_q(m);
    const double* rq = pq + m * m * p;
    for (index a = 0; a < m; ++a)
        for (index b = a; b < m; ++b) {
            const double* qab = q + qpos(a, b, m) * m;
            add_product(m, hm + a * m, qab, tv + b * m);
            if (b != a) add_product(m, hm + b * m, qab, tv + a * m);
        }
    for (index a = 0; a < m; ++a)
        for (index u = 0; u < p; ++u) {
            const double* pau = pq + (a * p + u) * m;
            add_product(m, hm + a * m, pau, ev + u * m);
            add_product(m, he + u * m, pau, tv + a * m);
        }
    for (index u = 0; u < p; ++u)
        for (index u2 = 0; u2 < p; ++u2) add_product(m, he + u * m, rq + (u * p + u2) * m, ev + u2 * m);
    std::fill(out, out + k, 0.0);
    for (index j = 0; j < m; ++j)
        for (index u = 0; u < p; ++u) out[fl.coef(j, u)] += he[u * m + j];
    model::for_each_pair(m, [&](index j, index kk, index pair) {
        out[base + pair] = hm[kk * m + j] + hm[j * m + kk];
    });
}

void gram_diagonal(const Shape& s, const double* gram, double* out) noexcept {
    const engine::FormLayout fl = layout_of(s);
    const index m = s.nvar, p = s.ncov, k = fl.param_count(), base = fl.theta_base();
    const double* q = gram;
    const double* rq = gram + gram_q(m) + m * m * p;
    std::fill(out, out + k, 0.0);
    for (index j = 0; j < m; ++j)
        for (index u = 0; u < p; ++u) out[fl.coef(j, u)] += rq[(u * p + u) * m + j];
    model::for_each_pair(m, [&](index j, index kk, index pair) {
        out[base + pair] = q[qpos(kk, kk, m) * m + j] + q[qpos(j, j, m) * m + kk];
    });
}

index gram_cg_size(const Shape& s) noexcept {
    return 5 * engine::param_count(s) + gram_times_size(s);
}

index gram_cg(const Shape& s, const double* gram, const double* g, const int* free, index maxit,
              double* step, double* work) noexcept {
    const index k = engine::param_count(s);
    double* dg = work;
    double* res = dg + k;
    double* z = res + k;
    double* dir = z + k;
    double* hd = dir + k;
    double* tw = hd + k;
    const auto dot = [&](const double* a, const double* b) {
        double sum = 0.0;
        for (index c = 0; c < k; ++c)
            if (free[c] != 0) sum += a[c] * b[c];
        return sum;
    };
    gram_diagonal(s, gram, dg);
    for (index c = 0; c < k; ++c) {
        if (!(dg[c] > 0.0)) dg[c] = 1.0;
        step[c] = 0.0;
        res[c] = free[c] != 0 ? g[c] : 0.0;
    }
    const double gnorm = std::sqrt(dot(res, res));
    const double tol = std::min(0.1, std::sqrt(gnorm)) * gnorm;
    for (index c = 0; c < k; ++c) z[c] = res[c] / dg[c];
    std::copy(z, z + k, dir);
    double rz = dot(res, z);
    index it = 0;
    while (it < maxit) {
        gram_times(s, gram, dir, hd, tw);
        ++it;
        for (index c = 0; c < k; ++c)
            if (free[c] == 0) hd[c] = 0.0;
        const double curv = dot(dir, hd);
        if (!(curv > 0.0)) break;
        const double a = rz / curv;
        for (index c = 0; c < k; ++c) {
            step[c] += a * dir[c];
            res[c] -= a * hd[c];
        }
        if (std::sqrt(dot(res, res)) <= tol) break;
        for (index c = 0; c < k; ++c) z[c] = res[c] / dg[c];
        const double rz_next = dot(res, z);
        const double beta = rz_next / rz;
        for (index c = 0; c < k; ++c) dir[c] = free[c] != 0 ? z[c] + beta * dir[c] : 0.0;
        rz = rz_next;
    }
    return it;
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
        eta_fn(s, nobs, x, beta, i0, count, kBlockRows, eta);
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
