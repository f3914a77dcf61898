// missing.cpp - the observed-data log-likelihood of partly observed outcome
// vectors, its score and its Louis information (see missing.h), and the
// conditional means of the missing outcomes that predictions impute.
//
// Reference: T. A. Louis (1982), Finding the observed information matrix
// when using the EM algorithm, JRSS B 44, 226-233.
#include "ext/engine/missing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "model/model.h"
#include "model/pattern_walk.h"

namespace quorvel::engine {

namespace {

double nan() noexcept { return std::numeric_limits<double>::quiet_NaN(); }

index rows_of(index r) noexcept { return index{1} << r; }

// The covariate row's term values: x[t], or 1 for the intercepts of form C.
void term_values(const Shape& s, const double* xrow, double* v) noexcept {
    for (index t = 0; t < s.ncov; ++t) v[t] = s.form == Form::C && t == 0 ? 1.0 : xrow[t];
}

// eta_j = sum over t (increasing) of beta[coef(j, t)] * v[t].
void linear_predictors(const Shape& s, const double* beta, const double* v,
                       double* eta) noexcept {
    for (index j = 0; j < s.nvar; ++j) {
        double e = 0.0;
        for (index t = 0; t < s.ncov; ++t) e = e + beta[coefficient_of(s, j, t)] * v[t];
        eta[j] = e;
    }
}

// The conditional distribution of the missing outcomes of one row given the
// observed ones: the model on the r = |M| missing outcomes with linear
// predictors eta_j + sum_{k observed 1} theta_jk, their interactions, and
// the constant score of the observed part.
struct Conditional {
    index r;              // missing outcomes
    int pos[32];          // pos[u]: the outcome of missing bit u
    double log_sum;       // log sum_{z_O = y_O} exp(s(z))
    const double* moment; // 2^r: E[prod_{u in U} z_pos[u] | y_O], U a subset of M
};

// Builds the conditional of the row with linear predictors eta, missing
// set `missing` and observed ones `ones`; f: 2^r scratch that receives the
// moments.  Scores are exponentiated after subtracting their largest, so no
// score overflows and the sum is at least 1.
Conditional conditional(index m, const double* eta, const double* theta, std::uint32_t missing,
                        std::uint32_t ones, double* f) noexcept {
    Conditional c{};
    c.r = 0;
    for (index j = 0; j < m; ++j)
        if ((missing >> j) & 1U) c.pos[c.r++] = static_cast<int>(j);
    double base = 0.0;
    for (index j = 0; j < m; ++j) {
        if (!((ones >> j) & 1U)) continue;
        base += eta[j];
        for (index k = j + 1; k < m; ++k)
            if ((ones >> k) & 1U) base += theta[model::pair_index(j, k, m)];
    }
    double lin[32];
    for (index u = 0; u < c.r; ++u) {
        const index j = c.pos[u];
        double e = eta[j];
        for (index k = 0; k < m; ++k)
            if ((ones >> k) & 1U) e += theta[j < k ? model::pair_index(j, k, m)
                                                   : model::pair_index(k, j, m)];
        lin[u] = e;
    }
    const index n = rows_of(c.r);
    f[0] = 0.0;
    double top = 0.0;
    for (index z = 1; z < n; ++z) {
        const auto bits = static_cast<std::uint32_t>(z);
        const index low = __builtin_ctz(bits);
        const std::uint32_t rest = bits & (bits - 1);
        double sc = f[rest] + lin[low];
        for (std::uint32_t b = rest; b != 0; b &= b - 1)
            sc += theta[model::pair_index(c.pos[low], c.pos[__builtin_ctz(b)], m)];
        f[z] = sc;
        top = sc > top ? sc : top;
    }
    double sum = 0.0;
    for (index z = 0; z < n; ++z) {
        f[z] = std::exp(f[z] - top);
        sum += f[z];
    }
    for (index bit = 1; bit < n; bit <<= 1)  // superset sums (Yates)
        for (index b0 = 0; b0 < n; b0 += 2 * bit)
            for (index z = b0; z < b0 + bit; ++z) f[z] += f[z + bit];
    const double inv = 1.0 / sum;
    for (index z = 0; z < n; ++z) f[z] *= inv;
    c.log_sum = base + top + std::log(sum);
    c.moment = f;
    return c;
}

// The statistics' view of a conditional: for statistic a (outcome j, or the
// pair (j, k) in pair order), known[a] says whether its observed factors
// are all 1 and sub[a] is the set of its missing factors in the
// conditional's bits; E[t_a | y_O] = known[a] ? moment[sub[a]] : 0.
struct StatView {
    std::uint32_t sub[model::pair_count(30) + 30];
    bool known[model::pair_count(30) + 30];
};

void stat_view(index m, const Conditional& c, std::uint32_t missing, std::uint32_t ones,
               StatView& sv) noexcept {
    std::uint32_t bit_of[32] = {};
    for (index u = 0; u < c.r; ++u) bit_of[c.pos[u]] = std::uint32_t{1} << u;
    const auto factor = [&](index j, std::uint32_t& sub) {
        if ((missing >> j) & 1U) {
            sub |= bit_of[j];
            return true;
        }
        return ((ones >> j) & 1U) != 0;
    };
    for (index j = 0; j < m; ++j) {
        sv.sub[j] = 0;
        sv.known[j] = factor(j, sv.sub[j]);
    }
    model::for_each_pair(m, [&](index j, index k, index pair) {
        std::uint32_t sub = 0;
        const bool a = factor(j, sub), b = factor(k, sub);
        sv.sub[m + pair] = sub;
        sv.known[m + pair] = a && b;
    });
}

// Polls the host about every 0.1 s (the clock read once per 2^16 units of
// work).
struct Poller {
    Poll poll;
    double pending = 0.0;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

    bool stop(double work) noexcept {
        if (poll.fn == nullptr) return false;
        pending += work;
        if (pending < 65536.0) return false;
        pending = 0.0;
        const auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::milliseconds(100)) return false;
        last = now;
        return poll.fn(poll.ctx);
    }
};

// The coefficients and multipliers through which statistic a enters lambda:
// outcome j's p terms (coefficient coef_of(j, t), multiplier v[t]), or one
// interaction with multiplier 1.  Returns their count.
index stat_terms(const Shape& s, index a, const double* v, index* coef, double* mult) noexcept {
    if (a < s.nvar) {
        for (index t = 0; t < s.ncov; ++t) {
            coef[t] = coefficient_of(s, a, t);
            mult[t] = v[t];
        }
        return s.ncov;
    }
    coef[0] = interaction_base(s) + a - s.nvar;
    mult[0] = 1.0;
    return 1;
}

// part += D' C D over the statistics listed in active (C: q x q, only the
// active rows and columns read), into the lower triangle (row >= column)
// alone; mirror_lower completes it.
void add_sandwich(const Shape& s, const double* v, const double* cmat, const index* active,
                       index nactive, index k, double* part) noexcept {
    const index q = stat_count(s.nvar);
    index ca[64], cb[64];
    double ma[64], mb[64];
    for (index ia = 0; ia < nactive; ++ia) {
        const index a = active[ia];
        const index na = stat_terms(s, a, v, ca, ma);
        for (index ib = 0; ib < nactive; ++ib) {
            const index b = active[ib];
            const double c = cmat[a * q + b];
            if (c == 0.0) continue;
            const index nb = stat_terms(s, b, v, cb, mb);
            for (index t = 0; t < na; ++t) {
                const double ct = c * ma[t];
                for (index u = 0; u < nb; ++u)
                    if (ca[t] >= cb[u]) part[cb[u] * k + ca[t]] += ct * mb[u];
            }
        }
    }
}

void mirror_lower(index k, double* a) noexcept {
    for (index c = 0; c < k; ++c)
        for (index r = c + 1; r < k; ++r) a[r * k + c] = a[c * k + r];
}

// The workspace of partial_log_likelihood beyond the engine's.
struct PartialWork {
    double* tsum;    // nx * q: completed statistics
    double* cmat;    // q * q: sum of w Cov(t | y_O) of one covariate group
    double* part;    // k * k: sum of w D' Cov(t | y_O) D
    double* f;       // 2^m: a conditional's weights, then its moments
    double* ect;     // q: E[t | y_O]
    index* active;   // q: the statistics with a conditional variance
    double* eta;     // m
    double* v;       // p
};

PartialWork carve_partial(const Shape& s, index nx, double* w) noexcept {
    const index q = stat_count(s.nvar), k = param_count(s);
    PartialWork pw{};
    pw.tsum = w + workspace_size(s);
    pw.cmat = pw.tsum + nx * q;
    pw.part = pw.cmat + q * q;
    pw.f = pw.part + k * k;
    pw.ect = pw.f + rows_of(s.nvar);
    pw.active = reinterpret_cast<index*>(pw.ect + q);
    pw.eta = pw.ect + 2 * q;
    pw.v = pw.eta + s.nvar;
    return pw;
}

// ect <- E[t | y_O] of the row with linear predictors eta; returns
// log sum_{z_O = y_O} exp(s(z)) - lambda . E[t | y_O].  sv, f: as for
// conditional and stat_view.
double conditional_stats(index m, const double* eta, const double* theta, std::uint32_t miss,
                         std::uint32_t one, double* f, StatView& sv, double* ect,
                         Conditional* cond) noexcept {
    const index q = stat_count(static_cast<int>(m));
    const Conditional c = conditional(m, eta, theta, miss, one, f);
    stat_view(m, c, miss, one, sv);
    double lam_e = 0.0;
    for (index a = 0; a < q; ++a) {
        ect[a] = sv.known[a] ? c.moment[sv.sub[a]] : 0.0;
        lam_e += (a < m ? eta[a] : theta[a - m]) * ect[a];
    }
    if (cond != nullptr) *cond = c;
    return c.log_sum - lam_e;
}

}  // namespace

index group_partial_rows(const Shape& s, index nobs, const int* y, const double* x,
                         const double* w, double* gx, double* gt, double* gw, index* px,
                         std::uint32_t* pm, std::uint32_t* po, double* pw, index* npart,
                         index* order) noexcept {
    const index m = s.nvar, p = s.ncov, q = stat_count(s.nvar);
    const auto masks = [&](index i, std::uint32_t& miss, std::uint32_t& one) {
        miss = 0;
        one = 0;
        for (index j = 0; j < m; ++j) {
            const int v = y[j * nobs + i];
            if (v == kMissing) miss |= std::uint32_t{1} << j;
            else if (v != 0) one |= std::uint32_t{1} << j;
        }
    };
    const std::uint32_t all = m >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << m) - 1U;
    index kept = 0;
    for (index i = 0; i < nobs; ++i) {
        std::uint32_t miss, one;
        masks(i, miss, one);
        if ((w == nullptr || w[i] > 0.0) && (m == 0 || miss != all)) order[kept++] = i;
    }
    const auto bits_at = [&](index i, index col) {
        std::uint64_t b;
        std::memcpy(&b, x + col * nobs + i, sizeof b);
        return b;
    };
    const auto same_x = [&](index a, index b) {
        for (index col = 0; col < p; ++col)
            if (bits_at(a, col) != bits_at(b, col)) return false;
        return true;
    };
    std::sort(order, order + kept, [&](index a, index b) {
        for (index col = 0; col < p; ++col) {
            const std::uint64_t u = bits_at(a, col), v = bits_at(b, col);
            if (u != v) return u < v;
        }
        std::uint32_t ma, oa, mb, ob;
        masks(a, ma, oa);
        masks(b, mb, ob);
        if (ma != mb) return ma < mb;
        if (oa != ob) return oa < ob;
        return a < b;
    });
    index g = -1, h = -1;
    std::uint32_t last_m = 0, last_o = 0;
    for (index n = 0; n < kept; ++n) {
        const index i = order[n];
        const bool new_x = g < 0 || !same_x(i, order[n - 1]);
        if (new_x) {
            ++g;
            for (index col = 0; col < p; ++col) gx[g * p + col] = x[col * nobs + i];
            for (index a = 0; a < q; ++a) gt[g * q + a] = 0.0;
            gw[g] = 0.0;
        }
        const double wi = w == nullptr ? 1.0 : w[i];
        gw[g] += wi;
        std::uint32_t miss, one;
        masks(i, miss, one);
        if (miss == 0) {
            double* t = gt + g * q;
            for (index j = 0; j < m; ++j) t[j] += wi * static_cast<double>((one >> j) & 1U);
            model::for_each_pair(m, [&](index j, index k, index pair) {
                t[m + pair] += wi * static_cast<double>((one >> j) & (one >> k) & 1U);
            });
            continue;
        }
        if (h < 0 || px[h] != g || miss != last_m || one != last_o) {
            ++h;
            px[h] = g;
            pm[h] = miss;
            po[h] = one;
            pw[h] = 0.0;
            last_m = miss;
            last_o = one;
        }
        pw[h] += wi;
    }
    *npart = h + 1;
    return g + 1;
}

PreparedPartial prepare_partial(const Shape& s, index nobs, const int* y, const double* x,
                                const double* w) {
    PreparedPartial out;
    out.shape = s;
    const index n = nobs > 0 ? nobs : 0, q = stat_count(s.nvar);
    const auto size = [](index v) { return static_cast<std::size_t>(v); };
    out.x.resize(size(n * s.ncov));
    out.tsum.resize(size(n * q));
    out.weight.resize(size(n));
    out.xgroup.resize(size(n));
    out.missing.resize(size(n));
    out.ones.resize(size(n));
    out.pweight.resize(size(n));
    std::vector<index> order(size(n));
    out.nx = group_partial_rows(s, n, y, x, w, out.x.data(), out.tsum.data(), out.weight.data(),
                                out.xgroup.data(), out.missing.data(), out.ones.data(),
                                out.pweight.data(), &out.npart, order.data());
    out.x.resize(size(out.nx * s.ncov));
    out.tsum.resize(size(out.nx * q));
    out.weight.resize(size(out.nx));
    out.xgroup.resize(size(out.npart));
    out.missing.resize(size(out.npart));
    out.ones.resize(size(out.npart));
    out.pweight.resize(size(out.npart));
    return out;
}

index partial_workspace_size(const Shape& s, index nx) noexcept {
    const index q = stat_count(s.nvar), k = param_count(s);
    return workspace_size(s) + nx * q + q * q + k * k + rows_of(s.nvar) + 2 * q + s.nvar +
           s.ncov;
}

Status partial_log_likelihood(const PartialGroups& g, const double* beta, double* value,
                              Derivatives out, double* complete_information, double* work,
                              Poll poll) noexcept {
    const Shape& s = g.shape;
    const index m = s.nvar, p = s.ncov, q = stat_count(s.nvar), k = param_count(s);
    const PartialWork w = carve_partial(s, g.nx, work);
    std::copy(g.tsum, g.tsum + g.nx * q, w.tsum);
    const bool observed_info = out.information != nullptr;
    const double* theta = beta + interaction_base(s);
    StatView sv;
    Poller poller{poll};
    double entropy = 0.0;
    // The conditional covariances of one covariate group's partial rows are
    // gathered in cmat over its active statistics, and moved to the
    // parameters (part) when the group ends.
    bool in_use[model::pair_count(30) + 30] = {};
    index nactive = 0;
    const auto flush = [&](index xg) {
        term_values(s, g.x + xg * p, w.v);
        add_sandwich(s, w.v, w.cmat, w.active, nactive, k, w.part);
        for (index ia = 0; ia < nactive; ++ia) {
            in_use[w.active[ia]] = false;
            for (index ib = 0; ib < nactive; ++ib) w.cmat[w.active[ia] * q + w.active[ib]] = 0.0;
        }
        nactive = 0;
    };
    if (observed_info) {
        std::fill(w.cmat, w.cmat + q * q, 0.0);
        std::fill(w.part, w.part + k * k, 0.0);
    }
    for (index h = 0; h < g.npart; ++h) {
        const index xg = g.xgroup[h];
        if (h == 0 || xg != g.xgroup[h - 1]) {
            if (h > 0 && observed_info) flush(g.xgroup[h - 1]);
            term_values(s, g.x + xg * p, w.v);
            linear_predictors(s, beta, w.v, w.eta);
        }
        const std::uint32_t miss = g.missing[h], one = g.ones[h];
        Conditional c;
        const double wh = g.pweight[h];
        entropy += wh * conditional_stats(m, w.eta, theta, miss, one, w.f, sv, w.ect, &c);
        for (index a = 0; a < q; ++a) w.tsum[xg * q + a] += wh * w.ect[a];
        double work_done = static_cast<double>(rows_of(c.r) * (c.r + 1) + q);
        if (observed_info) {
            for (index a = 0; a < q; ++a) {
                if (!sv.known[a] || sv.sub[a] == 0) continue;
                if (!in_use[a]) {
                    in_use[a] = true;
                    w.active[nactive++] = a;
                }
                for (index b = 0; b <= a; ++b) {
                    if (!sv.known[b] || sv.sub[b] == 0) continue;
                    const double cv = wh * (c.moment[sv.sub[a] | sv.sub[b]] - w.ect[a] * w.ect[b]);
                    w.cmat[a * q + b] += cv;
                    if (b != a) w.cmat[b * q + a] += cv;
                }
            }
            work_done += static_cast<double>(q * q);
        }
        if (poller.stop(work_done)) return Status::interrupted;
    }
    if (observed_info && g.npart > 0) flush(g.xgroup[g.npart - 1]);
    // The complete-data engine on the completed statistics gives the value
    // less the entropies, the observed-data score, and the complete-data
    // information; the observed information is the latter less part.
    double* complete = complete_information != nullptr ? complete_information : out.information;
    const Groups cg{s, g.nx, g.x, w.tsum, g.weight};
    double lik = 0.0;
    const Status st = log_likelihood(cg, beta, &lik, {out.gradient, complete}, work, poll);
    if (st != Status::ok) return st;
    if (observed_info) {
        mirror_lower(k, w.part);
        for (index e = 0; e < k * k; ++e) out.information[e] = complete[e] - w.part[e];
    }
    *value = lik + entropy;
    return Status::ok;
}

Status partial_log_posterior(const PartialGroups& g, const NormalPrior& prior, const double* beta,
                             double* value, Derivatives out, double* work, Poll poll) noexcept {
    double loglik = 0.0;
    const Status st = partial_log_likelihood(g, beta, &loglik, out, nullptr, work, poll);
    if (st != Status::ok) return st;
    *value = loglik + add_log_prior(prior, beta, out);
    return Status::ok;
}

index partial_observation_workspace_size(const Shape& s) noexcept {
    const index q = stat_count(s.nvar);
    return workspace_size(s) + rows_of(s.nvar) + q + param_count(s) + s.nvar + 2 * s.ncov;
}

Status partial_observation_terms(const Shape& s, index nobs, const int* y, const double* x,
                                 const double* w, const double* beta, double* loglik,
                                 double* scores, double* work, Poll poll) noexcept {
    const index m = s.nvar, p = s.ncov, q = stat_count(s.nvar), k = param_count(s);
    double* f = work + workspace_size(s);
    double* tsum = f + rows_of(m);
    double* grad = tsum + q;
    double* eta = grad + k;
    double* v = eta + m;
    double* xrow = v + p;
    const double* theta = beta + interaction_base(s);
    StatView sv;
    Poller poller{poll};
    for (index i = 0; i < nobs; ++i) {
        std::uint32_t miss = 0, one = 0;
        for (index j = 0; j < m; ++j) {
            const int yj = y[j * nobs + i];
            if (yj == kMissing) miss |= std::uint32_t{1} << j;
            else if (yj != 0) one |= std::uint32_t{1} << j;
        }
        const double wi = w == nullptr ? 1.0 : w[i];
        const bool none = m > 0 && miss == (std::uint32_t{1} << m) - 1U;
        if (!(wi > 0.0) || none) {
            loglik[i] = 0.0;
            if (scores != nullptr)
                for (index c = 0; c < k; ++c) scores[c * nobs + i] = 0.0;
            continue;
        }
        for (index c = 0; c < p; ++c) xrow[c] = x[c * nobs + i];
        term_values(s, xrow, v);
        linear_predictors(s, beta, v, eta);
        const double h = conditional_stats(m, eta, theta, miss, one, f, sv, tsum, nullptr);
        for (index a = 0; a < q; ++a) tsum[a] *= wi;
        const Groups one_row{s, 1, xrow, tsum, &wi};
        double lik = 0.0;
        const Status st = log_likelihood(one_row, beta, &lik, {scores != nullptr ? grad : nullptr,
                                                               nullptr}, work, poll);
        if (st != Status::ok) return st;
        loglik[i] = lik + wi * h;
        if (scores != nullptr)
            for (index c = 0; c < k; ++c) scores[c * nobs + i] = grad[c];
        if (poller.stop(static_cast<double>(rows_of(m)))) return Status::interrupted;
    }
    return Status::ok;
}

void conditional_outcome_means(const Shape& s, index nobs, const int* y, const double* x,
                               const double* beta, double* means, double* work) noexcept {
    const index m = s.nvar, p = s.ncov, q = stat_count(s.nvar);
    double* f = work;
    double* ect = f + rows_of(m);
    double* eta = ect + q;
    double* v = eta + m;
    double* xrow = v + p;
    const double* theta = beta + interaction_base(s);
    StatView sv;
    for (index i = 0; i < nobs; ++i) {
        std::uint32_t miss = 0, one = 0;
        for (index j = 0; j < m; ++j) {
            const int yj = y[j * nobs + i];
            if (yj == kMissing) miss |= std::uint32_t{1} << j;
            else if (yj != 0) one |= std::uint32_t{1} << j;
        }
        for (index c = 0; c < p; ++c) xrow[c] = x[c * nobs + i];
        term_values(s, xrow, v);
        linear_predictors(s, beta, v, eta);
        conditional_stats(m, eta, theta, miss, one, f, sv, ect, nullptr);
        for (index j = 0; j < m; ++j) means[j * nobs + i] = ect[j];
    }
}

}  // namespace quorvel::engine
