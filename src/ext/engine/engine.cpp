// engine.cpp - exact log-likelihood, score and information of the three
// model forms over data grouped by distinct covariate row (see engine.h).
//
// For one covariate row with lambda = (eta, theta) the work is:
//  1. the 2^m pattern weights exp(s(z) - c), s(z) = eta . z + thetapart(z).
//     The score separates: exp(s(z) - c) = e(z) * prod_j (z_j ? a_j : b_j)
//     with e(z) = exp(thetapart(z) - T), T the largest theta part, built once
//     per evaluation (it does not depend on the row), and a_j = exp(min(eta_j,
//     0)), b_j = exp(-max(eta_j, 0)), one of which is 1; c = T + the sum of
//     the positive eta_j.  So a row costs m exponentials, not 2^m, and every
//     factor is at most 1: nothing overflows.  The product is built as a
//     Kronecker product, outcome by outcome (2^(m+1) products).
//     When the weights' sum falls below 2^-800 (theta working against eta
//     by more than about 550), or a predictor is not finite, the row takes
//     the direct route instead: exp(s(z) - M) from the 2^m scores, M the
//     largest, so that no score beyond the range of exp overflows or
//     underflows the whole sum;
//  2. the superset sums f(S) = sum over z >= S of the weights (Yates'
//     transform, m 2^(m-1) additions), which divided by their sum f(empty)
//     are the moments E[prod_{j in S} z_j]: E t_a = f(S_a) and E[t_a t_b] =
//     f(S_a | S_b), so the covariance of t needs no further pass over the
//     patterns.
// Rows go kLanes at a time, their pattern arrays interleaved, so that both
// steps run as vector operations over the block's rows.
// The chain rule to beta uses the terms of each linear predictor: eta_j is
// the sum over t < p of beta[coef(j, t)] * value(t), value a covariate or
// the constant 1 (form C's intercepts), the same for every outcome; and
// theta_a the sum over c of beta[base + c P + a] * u_c, u the row's
// association values (u = 1 and one block for constant associations, whose
// products by 1 keep their bits).
// When the associations depend on covariates, the theta part differs by
// row: each row gets its own theta and its exponentials of step 1 by the
// products of assoc_theta.h, and takes the direct route when its theta is
// too large for them.
#include "ext/engine/engine.h"

#include "ext/engine/assoc_theta.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "model/model.h"
#include "model/pattern_walk.h"

namespace quorvel::engine {

index pair_count(int nvar) noexcept { return model::pair_count(nvar); }

index stat_count(int nvar) noexcept { return index{nvar} + pair_count(nvar); }

namespace {

constexpr index kMaxVar = 30;
constexpr index kMaxStat = kMaxVar + kMaxVar * (kMaxVar - 1) / 2;

index theta_base(const Shape& s) noexcept {
    switch (s.form) {
        case Form::A: return model::FormA::interaction_base(s.ncov, s.nvar);
        case Form::B: return model::FormB::interaction_base(s.ncov, s.nvar);
        case Form::C: return model::FormC::interaction_base(s.ncov, s.nvar);
    }
    return 0;
}

// The coefficient's position of term t of the linear predictor of outcome
// j (its value is value(t), term_values).
index coef_of(const Shape& s, index j, index t) noexcept {
    switch (s.form) {
        case Form::A: return t;
        case Form::B: return j * s.ncov + t;
        case Form::C: return t == 0 ? j : index{s.nvar} - 1 + t;
    }
    return 0;
}

double nan() noexcept { return std::numeric_limits<double>::quiet_NaN(); }

// Rows are taken kLanes at a time, their pattern arrays interleaved
// (f[z * kLanes + l] for row l of the block), so that every step over the
// patterns is kLanes independent operations, which the compiler may also
// vectorise; each lane's operations are those of the row alone.
constexpr index kLanes = 2;

// The kLanes values of one pattern as one vector (the GCC/Clang vector
// extension: lane-wise IEEE arithmetic, so the same bits as kLanes scalar
// operations), read and written in place at any double's alignment.
typedef double Lanes
    __attribute__((vector_size(kLanes * sizeof(double)), aligned(sizeof(double)), may_alias));

Lanes& lanes_at(double* f, index z) noexcept { return *reinterpret_cast<Lanes*>(f + z * kLanes); }

// One thread's workspace, carved from the caller's array; tp and etp are
// shared by all threads (written once per evaluation, then only read).
struct Work {
    double* tp;     // 2^m: theta part of each pattern score
    double* etp;    // 2^m: exp(tp - its largest value)
    double* f;      // kLanes * 2^m: weights, then their superset sums
    double* f1;     // 2^m: one row's scores, or its moments
    double* eta;    // kLanes * m: the block's linear predictors, row by row
    double* mu;     // q: E t
    double* r;      // q: tsum - W E t
    double* xrow;   // kLanes * (p + r): the block's rows
    double* v;      // p: the term values of a row
    // Covariate-dependent associations only (null otherwise):
    double* theta;  // kLanes * P: the block's theta, row by row
    double* etl;    // kLanes * 2^m: the block's theta exponentials, interleaved
    double* tpl;    // 2^m: one row's theta part, for the direct route
    double* walk;   // 2^m: scratch of the subset walks
};

index rows_of(int nvar) noexcept { return index{1} << nvar; }

index thread_size(const Shape& s) noexcept {
    const index base = (1 + kLanes) * rows_of(s.nvar) + kLanes * s.nvar +
                       2 * stat_count(s.nvar) + kLanes * row_width(s) + s.ncov;
    if (s.nassoc == 0) return base;
    return base + kLanes * pair_count(s.nvar) + (kLanes + 2) * rows_of(s.nvar);
}

// A block's partial results, one vector: its value, its sum over rows of
// r_j value(t) (m x p, moved to the coefficients at the end), its gradient
// (the theta part) and its information (k x k).
struct Partial {
    double* value;
    double* acc;
    double* gradient;
    double* info;
};

index partial_size(const Shape& s) noexcept {
    const index k = param_count(s);
    return 1 + index{s.nvar} * s.ncov + k + k * k;
}

Partial partial_at(const Shape& s, double* v) noexcept {
    Partial pt{};
    pt.value = v;
    pt.acc = v + 1;
    pt.gradient = pt.acc + index{s.nvar} * s.ncov;
    pt.info = pt.gradient + param_count(s);
    return pt;
}

BlockPlan plan_of(const Shape& s, const Threads& t) noexcept {
    return plan_blocks(static_cast<double>(rows_of(s.nvar)) * (s.nvar + 1), kLanes,
                       partial_size(s), t);
}

// The caller's array: the shared arrays (tp, etp, and the totals of the
// partial results), then one Work per thread, then the slots of a wave.
struct Layout {
    Shape shape;
    BlockPlan plan;
    double* base;

    index rows() const noexcept { return rows_of(shape.nvar); }
    double* tp() const noexcept { return base; }
    double* etp() const noexcept { return base + rows(); }
    double* total() const noexcept { return base + 2 * rows(); }
    double* slots() const noexcept {
        return total() + plan.partial_size + plan.nthreads * thread_size(shape);
    }
    Work thread(int t) const noexcept {
        const index q = stat_count(shape.nvar);
        Work k{};
        k.tp = tp();
        k.etp = etp();
        k.f = total() + plan.partial_size + t * thread_size(shape);
        k.f1 = k.f + kLanes * rows();
        k.eta = k.f1 + rows();
        k.mu = k.eta + kLanes * shape.nvar;
        k.r = k.mu + q;
        k.xrow = k.r + q;
        k.v = k.xrow + kLanes * row_width(shape);
        if (shape.nassoc > 0) {
            k.theta = k.v + shape.ncov;
            k.etl = k.theta + kLanes * pair_count(shape.nvar);
            k.tpl = k.etl + kLanes * rows();
            k.walk = k.tpl + rows();
        }
        return k;
    }
};

Layout layout_of(const Shape& s, double* work, const Threads& t) noexcept {
    return {s, plan_of(s, t), work};
}

// Bit masks of the statistics: outcome j is bit j.
void stat_masks(index m, std::uint32_t* mask) noexcept {
    for (index j = 0; j < m; ++j) mask[j] = std::uint32_t{1} << j;
    model::for_each_pair(m, [&](index j, index k, index pair) {
        mask[m + pair] = (std::uint32_t{1} << j) | (std::uint32_t{1} << k);
    });
}

// tp[z] <- sum over pairs j < k in z of theta_jk.
void theta_part(index m, const double* theta, double* tp) noexcept {
    const index rows = rows_of(static_cast<int>(m));
    tp[0] = 0.0;
    for (index z = 1; z < rows; ++z) {
        const auto bits = static_cast<std::uint32_t>(z);
        const index low = __builtin_ctz(bits);
        const std::uint32_t rest = bits & (bits - 1);
        double s = tp[rest];
        for (std::uint32_t b = rest; b != 0; b &= b - 1)
            s += theta[model::pair_index(low, __builtin_ctz(b), m)];
        tp[z] = s;
    }
}

// The theta part's exponentials: etp[z] <- exp(tp[z] - T); returns T, the
// largest tp (not finite when a theta is not).
double theta_weights(index m, const double* tp, double* etp) noexcept {
    const index rows = rows_of(static_cast<int>(m));
    double top = -std::numeric_limits<double>::infinity();
    for (index z = 0; z < rows; ++z) top = tp[z] > top ? tp[z] : top;
    for (index z = 0; z < rows; ++z) etp[z] = std::exp(tp[z] - top);
    return top;
}

// The direct route for one row: f[z * kLanes] <- exp(s(z) - M) from the
// 2^m scores themselves (each eta . z by adding one eta to the score of the
// pattern without its lowest 1), M the largest score; *sum <- their sum;
// returns log S = M + log sum.  When M is not finite: NaN, and f and *sum
// all NaN.  scores: 2^m scratch.
double direct_row(index m, const double* eta, const double* tp, double* scores, double* f,
                  double* sum) noexcept {
    const index rows = rows_of(static_cast<int>(m));
    scores[0] = 0.0;
    for (index z = 1; z < rows; ++z) {
        const auto bits = static_cast<std::uint32_t>(z);
        scores[z] = scores[bits & (bits - 1)] + eta[__builtin_ctz(bits)];
    }
    double top = -std::numeric_limits<double>::infinity();
    for (index z = 0; z < rows; ++z) {
        scores[z] += tp[z];
        top = scores[z] > top ? scores[z] : top;
    }
    if (!std::isfinite(top) || std::isnan(scores[0])) {
        for (index z = 0; z < rows; ++z) f[z * kLanes] = nan();
        *sum = nan();
        return nan();
    }
    *sum = 0.0;
    for (index z = 0; z < rows; ++z) {
        f[z * kLanes] = std::exp(scores[z] - top);
        *sum += f[z * kLanes];
    }
    return top + std::log(*sum);
}

// Weights below this sum take the direct route: with the sum at least
// 2^-800 the terms that fall below the normal range (< 2^-1022) change it
// by less than 2^(m - 222) relative.
constexpr double kSmallestSum = 0x1p-800;

// One block of rows after block_moments: for row l < count, log S and
// 1 / the sum of its weights, so that f[S * kLanes + l] * inv[l] is the
// moment E[prod_{j in S} z_j] of row l.
struct Block {
    index count;
    double log_s[kLanes];
    double inv[kLanes];
    bool direct[kLanes];  // the row's theta is too large for its products
};

// The block's rows, linear predictors in w.eta[l * m + j], given the theta
// part w.tp, its exponentials w.etp and their shift ttop (theta_weights),
// or each row's own exponentials w.etl (shift 0) and theta w.theta:
// w.f <- each row's pattern weights, and with moments their superset sums
// (Yates' transform, f(S) = the sum over z >= S).
void block_moments(index m, const Work& w, double ttop, bool moments, Block& b) noexcept {
    const index rows = rows_of(static_cast<int>(m));
    double* f = w.f;
    double shift[kLanes];
    for (index l = 0; l < kLanes; ++l) {
        shift[l] = ttop;
        f[l] = 1.0;
    }
    for (index j = 0; j < m; ++j) {
        Lanes one, zero;  // the factors of z_j = 1 and z_j = 0
        for (index l = 0; l < kLanes; ++l) {
            const double e = l < b.count ? w.eta[l * m + j] : 0.0;
            const double u = std::exp(-std::fabs(e));
            one[l] = e > 0.0 ? 1.0 : u;
            zero[l] = e > 0.0 ? u : 1.0;
            shift[l] += e > 0.0 ? e : 0.0;
        }
        const index half = index{1} << j;
        for (index z = 0; z < half; ++z) {
            const Lanes lo = lanes_at(f, z);
            lanes_at(f, z + half) = lo * one;
            lanes_at(f, z) = lo * zero;
        }
    }
    Lanes total;
    if (w.etl == nullptr) {
        total = lanes_at(f, 0) * w.etp[0];
        lanes_at(f, 0) = total;
        for (index z = 1; z < rows; ++z) {
            const Lanes v = lanes_at(f, z) * w.etp[z];
            lanes_at(f, z) = v;
            total += v;
        }
    } else {
        total = lanes_at(f, 0) * lanes_at(w.etl, 0);
        lanes_at(f, 0) = total;
        for (index z = 1; z < rows; ++z) {
            const Lanes v = lanes_at(f, z) * lanes_at(w.etl, z);
            lanes_at(f, z) = v;
            total += v;
        }
    }
    double sum[kLanes];
    for (index l = 0; l < kLanes; ++l) sum[l] = total[l];
    for (index l = 0; l < b.count; ++l) {
        if (!(sum[l] >= kSmallestSum) || !std::isfinite(shift[l]) || b.direct[l]) {
            const double* tp = w.tp;
            if (w.etl != nullptr) {
                assoc::theta_sums(m, w.theta + l * pair_count(static_cast<int>(m)), w.tpl,
                                  w.walk);
                tp = w.tpl;
            }
            b.log_s[l] = direct_row(m, w.eta + l * m, tp, w.f1, f + l, &sum[l]);
        } else {
            b.log_s[l] = shift[l] + std::log(sum[l]);
        }
        b.inv[l] = 1.0 / sum[l];
    }
    if (!moments) return;
    for (index bit = 1; bit < rows; bit <<= 1)
        for (index base = 0; base < rows; base += 2 * bit)
            for (index z = base; z < base + bit; ++z) {
                const Lanes hi = lanes_at(f, z + bit);
                lanes_at(f, z) += hi;
            }
}

template <class F>
void linear_predictors(const Shape& s, const double* beta, const double* xrow,
                       double* eta) noexcept {
    const model::Data d{s.nvar, 1, s.ncov, nullptr, xrow, nullptr};
    F::linear_predictors(d, beta, 0, eta);
}

using EtaFn = void (*)(const Shape&, const double*, const double*, double*) noexcept;

EtaFn eta_of(Form f) noexcept {
    switch (f) {
        case Form::A: return linear_predictors<model::FormA>;
        case Form::B: return linear_predictors<model::FormB>;
        case Form::C: return linear_predictors<model::FormC>;
    }
    return linear_predictors<model::FormA>;
}

// Associations that depend on covariates: each row l of the block gets its
// theta (w.theta + l P) and its theta exponentials (lane l of w.etl); a lane
// beyond the block's rows, or of a row too large for the products, gets
// ones.
void row_thetas(const Shape& s, const double* beta, const double* const* xr, const Work& w,
                Block& b) noexcept {
    const index m = s.nvar, pairs = pair_count(s.nvar), rows = rows_of(s.nvar);
    for (index l = 0; l < kLanes; ++l) {
        double* theta = w.theta + l * pairs;
        if (l < b.count) {
            assoc::row_theta(m, s.nassoc, beta + theta_base(s), xr[l] + s.ncov, theta);
            b.direct[l] = !assoc::theta_products(m, theta, w.etl + l, kLanes, w.walk);
        } else {
            b.direct[l] = false;
        }
        if (l >= b.count || b.direct[l])
            for (index z = 0; z < rows; ++z) w.etl[z * kLanes + l] = 1.0;
    }
}

// Runs over rows begin .. end-1 kLanes at a time: row_x(i, buf) gives row
// i's values (buf: p + r Doubles it may fill), then, after block_moments,
// visit(i, l, xrow, block) for each row i, lane l of the block.
template <class RowX, class Visit>
void each_row(const Shape& s, index begin, index end, const double* beta, const Work& w,
              double ttop, bool moments, RowX row_x, Visit visit) noexcept {
    const index m = s.nvar;
    const EtaFn eta_fn = eta_of(s.form);
    const double* xr[kLanes];
    for (index i0 = begin; i0 < end; i0 += kLanes) {
        Block b{};
        b.count = std::min(kLanes, end - i0);
        for (index l = 0; l < b.count; ++l) {
            xr[l] = row_x(i0 + l, w.xrow + l * row_width(s));
            eta_fn(s, beta, xr[l], w.eta + l * m);
        }
        if (s.nassoc > 0) row_thetas(s, beta, xr, w, b);
        block_moments(m, w, ttop, moments, b);
        for (index l = 0; l < b.count; ++l) visit(i0 + l, l, xr[l], b);
    }
}



// v[t] <- value(t), the value of term t in every outcome's linear
// predictor: x[t], or 1 for the intercepts of form C.
void term_values(const Shape& s, const double* xrow, double* v) noexcept {
    for (index t = 0; t < s.ncov; ++t) v[t] = s.form == Form::C && t == 0 ? 1.0 : xrow[t];
}

// The association values u of a row and their count: the row's last r
// values, or the constant 1 of constant associations.
constexpr double kConstantAssoc[1] = {1.0};

index assoc_count(const Shape& s) noexcept { return s.nassoc > 0 ? s.nassoc : 1; }

const double* assoc_values(const Shape& s, const double* xrow) noexcept {
    return s.nassoc > 0 ? xrow + s.ncov : kConstantAssoc;
}

// gradient += D' r for the row with term values v and association values
// u, the eta part gathered in acc (m x p) and moved to the coefficients by
// add_gathered.
void add_chain(const Shape& s, const double* v, const double* u, const double* r, double* acc,
               double* gradient) noexcept {
    const index m = s.nvar, p = s.ncov, base = theta_base(s), pairs = pair_count(s.nvar);
    for (index j = 0; j < m; ++j)
        for (index t = 0; t < p; ++t) acc[j * p + t] += r[j] * v[t];
    for (index c = 0; c < assoc_count(s); ++c)
        for (index a = 0; a < pairs; ++a) gradient[base + c * pairs + a] += r[m + a] * u[c];
}

void add_gathered(const Shape& s, const double* acc, double* gradient) noexcept {
    for (index j = 0; j < s.nvar; ++j)
        for (index t = 0; t < s.ncov; ++t) gradient[coef_of(s, j, t)] += acc[j * s.ncov + t];
}

// info += weight * D' Cov(t) D, Cov(t)_ab = f[S_a | S_b] - mu_a mu_b.
void add_information(const Shape& s, double weight, const double* v, const double* u,
                     const double* f, const double* mu, const std::uint32_t* mask, index k,
                     double* info) noexcept {
    const index m = s.nvar, p = s.ncov, base = theta_base(s), q = stat_count(s.nvar);
    const index pairs = pair_count(s.nvar), nu = assoc_count(s);
    // position of the coefficient of association value c in theta_a
    const auto pc = [&](index a, index c) { return base + c * pairs + a - m; };
    const auto cov = [&](index a, index b) {
        return weight * (f[mask[a] | mask[b]] - mu[a] * mu[b]);
    };
    for (index j = 0; j < m; ++j) {
        for (index j2 = 0; j2 < m; ++j2) {
            const double c = cov(j, j2);
            for (index t = 0; t < p; ++t) {
                const double ct = c * v[t];
                double* col = info + coef_of(s, j, t) * k;
                for (index t2 = 0; t2 < p; ++t2) col[coef_of(s, j2, t2)] += ct * v[t2];
            }
        }
        for (index a = m; a < q; ++a) {
            const double c = cov(j, a);
            for (index t = 0; t < p; ++t) {
                const index coef = coef_of(s, j, t);
                const double cv = c * v[t];
                for (index cu = 0; cu < nu; ++cu) {
                    const double cvu = cv * u[cu];
                    info[coef * k + pc(a, cu)] += cvu;
                    info[pc(a, cu) * k + coef] += cvu;
                }
            }
        }
    }
    for (index a = m; a < q; ++a)
        for (index b = m; b < q; ++b) {
            const double c = cov(a, b);
            for (index cu = 0; cu < nu; ++cu)
                for (index cu2 = 0; cu2 < nu; ++cu2)
                    info[pc(a, cu) * k + pc(b, cu2)] += c * u[cu] * u[cu2];
        }
}

// Both triangles the same bits: the mean of the two sums.
void symmetrise(index k, double* a) noexcept {
    for (index c = 0; c < k; ++c)
        for (index r = c + 1; r < k; ++r) {
            const double v = 0.5 * (a[c * k + r] + a[r * k + c]);
            a[c * k + r] = v;
            a[r * k + c] = v;
        }
}

}  // namespace

index param_count(const Shape& s) noexcept {
    return theta_base(s) + assoc_count(s) * pair_count(s.nvar);
}

index row_width(const Shape& s) noexcept { return index{s.ncov} + s.nassoc; }

index workspace_size(const Shape& s, const Threads& threads) noexcept {
    const BlockPlan plan = plan_of(s, threads);
    return 2 * rows_of(s.nvar) + plan.partial_size * (1 + plan.nslots) +
           plan.nthreads * thread_size(s);
}

index group_rows(const Shape& s, index nobs, const int* y, const double* x, const double* w,
                 double* gx, double* gt, double* gw, index* order) noexcept {
    const index m = s.nvar, p = row_width(s), q = stat_count(s.nvar);
    index kept = 0;
    for (index i = 0; i < nobs; ++i)
        if (w == nullptr || w[i] > 0.0) order[kept++] = i;
    const auto bits_at = [&](index i, index col) {
        std::uint64_t b;
        std::memcpy(&b, x + col * nobs + i, sizeof b);
        return b;
    };
    std::sort(order, order + kept, [&](index a, index b) {
        for (index col = 0; col < p; ++col) {
            const std::uint64_t u = bits_at(a, col), v = bits_at(b, col);
            if (u != v) return u < v;
        }
        return a < b;
    });
    index g = -1;
    for (index n = 0; n < kept; ++n) {
        const index i = order[n];
        bool same = g >= 0;
        for (index col = 0; same && col < p; ++col)
            same = bits_at(i, col) == bits_at(order[n - 1], col);
        if (!same) {
            ++g;
            for (index col = 0; col < p; ++col) gx[g * p + col] = x[col * nobs + i];
            for (index a = 0; a < q; ++a) gt[g * q + a] = 0.0;
            gw[g] = 0.0;
        }
        const double wi = w == nullptr ? 1.0 : w[i];
        double* t = gt + g * q;
        for (index j = 0; j < m; ++j) t[j] += wi * static_cast<double>(y[j * nobs + i]);
        model::for_each_pair(m, [&](index j, index k, index pair) {
            t[m + pair] += wi * (static_cast<double>(y[j * nobs + i]) *
                                 static_cast<double>(y[k * nobs + i]));
        });
        gw[g] += wi;
    }
    return g + 1;
}

Prepared prepare(const Shape& s, index nobs, const int* y, const double* x, const double* w) {
    Prepared out;
    out.shape = s;
    const index n = nobs > 0 ? nobs : 0;
    out.x.resize(static_cast<std::size_t>(n * row_width(s)));
    out.tsum.resize(static_cast<std::size_t>(n * stat_count(s.nvar)));
    out.weight.resize(static_cast<std::size_t>(n));
    std::vector<index> order(static_cast<std::size_t>(n));
    out.ngroups = group_rows(s, n, y, x, w, out.x.data(), out.tsum.data(), out.weight.data(),
                             order.data());
    out.x.resize(static_cast<std::size_t>(out.ngroups * row_width(s)));
    out.tsum.resize(static_cast<std::size_t>(out.ngroups * stat_count(s.nvar)));
    out.weight.resize(static_cast<std::size_t>(out.ngroups));
    return out;
}

Status log_likelihood(const Groups& g, const double* beta, double* value, Derivatives out,
                      double* work, Poll poll, const Threads& threads) noexcept {
    const Shape& s = g.shape;
    const index m = s.nvar, p = s.ncov, q = stat_count(s.nvar), k = param_count(s);
    const index rows = rows_of(s.nvar), mp = m * p;
    const index width = row_width(s), pairs = pair_count(s.nvar);
    const Layout lay = layout_of(s, work, threads);
    std::uint32_t mask[kMaxStat];
    stat_masks(m, mask);
    const double* theta = beta + theta_base(s);
    double ttop = 0.0;
    if (s.nassoc == 0) {
        theta_part(m, theta, lay.tp());
        ttop = theta_weights(m, lay.tp(), lay.etp());
    }
    const bool moments = out.gradient != nullptr || out.information != nullptr;
    // The partial results in use: the value, with the score its acc and
    // gradient, with the information also that.
    const index size = out.information != nullptr ? partial_size(s)
                       : out.gradient != nullptr  ? 1 + mp + k
                                                  : 1;
    std::fill(lay.total(), lay.total() + size, 0.0);
    const auto run = [&](index begin, index end, double* partial, int thread) {
        const Work w = lay.thread(thread);
        const Partial pt = partial_at(s, partial);
        each_row(
            s, begin, end, beta, w, ttop, moments,
            [&](index grp, double*) { return g.x + grp * width; },
            [&](index grp, index l, const double* xrow, const Block& b) {
                const double* tsum = g.tsum + grp * q;
                const double* eta = w.eta + l * m;
                const double* th = s.nassoc > 0 ? w.theta + l * pairs : theta;
                const double weight = g.weight[grp];
                double lin = 0.0;
                for (index j = 0; j < m; ++j) lin += eta[j] * tsum[j];
                for (index a = m; a < q; ++a) lin += th[a - m] * tsum[a];
                *pt.value += lin - weight * b.log_s[l];
                if (!moments) return;
                for (index a = 0; a < q; ++a) {
                    w.mu[a] = w.f[mask[a] * kLanes + l] * b.inv[l];
                    w.r[a] = tsum[a] - weight * w.mu[a];
                }
                term_values(s, xrow, w.v);
                const double* u = assoc_values(s, xrow);
                if (out.gradient != nullptr) add_chain(s, w.v, u, w.r, pt.acc, pt.gradient);
                if (out.information != nullptr) {
                    for (index z = 0; z < rows; ++z) w.f1[z] = w.f[z * kLanes + l] * b.inv[l];
                    add_information(s, weight, w.v, u, w.f1, w.mu, mask, k, pt.info);
                }
            });
    };
    const Status st =
        for_each_block(lay.plan, g.ngroups, size, lay.total(), lay.slots(), poll, run);
    if (st != Status::ok) return st;
    const Partial total = partial_at(s, lay.total());
    if (out.gradient != nullptr) {
        std::copy(total.gradient, total.gradient + k, out.gradient);
        add_gathered(s, total.acc, out.gradient);
    }
    if (out.information != nullptr) {
        std::copy(total.info, total.info + k * k, out.information);
        symmetrise(k, out.information);
    }
    *value = *total.value;
    return Status::ok;
}

bool make_normal_prior(index k, const double* cov, double* precision, double* log_const,
                       double* work) noexcept {
    // cov = L L' (L in the lower triangle of work), then cov^-1 column by column.
    double* l = work;
    double logdet = 0.0;
    for (index j = 0; j < k; ++j) {
        for (index i = j; i < k; ++i) {
            double v = cov[j * k + i];
            for (index c = 0; c < j; ++c) v -= l[c * k + i] * l[c * k + j];
            if (i == j) {
                if (!(v > 0.0) || !std::isfinite(v)) return false;
                l[j * k + j] = std::sqrt(v);
                logdet += 2.0 * std::log(l[j * k + j]);
            } else {
                l[j * k + i] = v / l[j * k + j];
            }
        }
    }
    for (index b = 0; b < k; ++b) {  // column b of cov^-1: L y = e_b, then L' x = y
        double* x = precision + b * k;
        for (index i = 0; i < k; ++i) {
            double v = i == b ? 1.0 : 0.0;
            for (index c = 0; c < i; ++c) v -= l[c * k + i] * x[c];
            x[i] = v / l[i * k + i];
        }
        for (index i = k - 1; i >= 0; --i) {
            double v = x[i];
            for (index c = i + 1; c < k; ++c) v -= l[i * k + c] * x[c];
            x[i] = v / l[i * k + i];
        }
    }
    for (index a = 0; a < k; ++a)  // symmetric to the last bit
        for (index b = a + 1; b < k; ++b) {
            const double v = 0.5 * (precision[b * k + a] + precision[a * k + b]);
            precision[b * k + a] = v;
            precision[a * k + b] = v;
        }
    constexpr double log_two_pi = 0x1.d67f1c864beb4p+0;  // log(2 pi) as std::log gives it
    *log_const = -0.5 * (static_cast<double>(k) * log_two_pi + logdet);
    return std::isfinite(*log_const);
}

double add_log_prior(const NormalPrior& prior, const double* beta, Derivatives out) noexcept {
    const index k = prior.dim;
    double quad = 0.0;
    for (index a = 0; a < k; ++a) {
        double pd = 0.0;  // (P (beta - mean))_a
        for (index b = 0; b < k; ++b) pd += prior.precision[b * k + a] * (beta[b] - prior.mean[b]);
        quad += (beta[a] - prior.mean[a]) * pd;
        if (out.gradient != nullptr) out.gradient[a] -= pd;
    }
    if (out.information != nullptr)
        for (index e = 0; e < k * k; ++e) out.information[e] += prior.precision[e];
    return prior.log_const - 0.5 * quad;
}

Status log_posterior(const Groups& g, const NormalPrior& prior, const double* beta,
                     double* value, Derivatives out, double* work, Poll poll,
                     const Threads& threads) noexcept {
    double loglik = 0.0;
    const Status st = log_likelihood(g, beta, &loglik, out, work, poll, threads);
    if (st != Status::ok) return st;
    *value = loglik + add_log_prior(prior, beta, out);
    return Status::ok;
}

Status observation_scores(const Shape& s, index nobs, const int* y, const double* x,
                          const double* w, const double* beta, double* scores, double* work,
                          Poll poll, const Threads& threads) noexcept {
    const index m = s.nvar, p = s.ncov, q = stat_count(s.nvar), k = param_count(s);
    const index width = row_width(s), pairs = pair_count(s.nvar);
    const Layout lay = layout_of(s, work, threads);
    std::uint32_t mask[kMaxStat];
    stat_masks(m, mask);
    double ttop = 0.0;
    if (s.nassoc == 0) {
        theta_part(m, beta + theta_base(s), lay.tp());
        ttop = theta_weights(m, lay.tp(), lay.etp());
    }
    const index base = theta_base(s);
    const auto run = [&](index begin, index end, double*, int thread) {
        const Work wk = lay.thread(thread);
        each_row(
            s, begin, end, beta, wk, ttop, true,
            [&](index i, double* buf) {
                for (index c = 0; c < width; ++c) buf[c] = x[c * nobs + i];
                return static_cast<const double*>(buf);
            },
            [&](index i, index l, const double* xrow, const Block& b) {
                const double wi = w == nullptr ? 1.0 : w[i];
                for (index j = 0; j < m; ++j) wk.r[j] = static_cast<double>(y[j * nobs + i]);
                model::for_each_pair(m, [&](index j, index kk, index pair) {
                    wk.r[m + pair] = static_cast<double>(y[j * nobs + i]) *
                                     static_cast<double>(y[kk * nobs + i]);
                });
                for (index a = 0; a < q; ++a)
                    wk.r[a] = wi * (wk.r[a] - wk.f[mask[a] * kLanes + l] * b.inv[l]);
                term_values(s, xrow, wk.v);
                const double* u = assoc_values(s, xrow);
                for (index c = 0; c < k; ++c) scores[c * nobs + i] = 0.0;
                for (index j = 0; j < m; ++j)
                    for (index t = 0; t < p; ++t)
                        scores[coef_of(s, j, t) * nobs + i] += wk.v[t] * wk.r[j];
                for (index c = 0; c < assoc_count(s); ++c)
                    for (index a = m; a < q; ++a)
                        scores[(base + c * pairs + a - m) * nobs + i] += wk.r[a] * u[c];
            });
    };
    return for_each_block(lay.plan, nobs, 0, lay.total(), lay.slots(), poll, run);
}

}  // namespace quorvel::engine
