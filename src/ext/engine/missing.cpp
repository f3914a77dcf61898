// missing.cpp - the observed-data log-likelihood of partly observed outcome
// vectors, its score and its Louis information (see missing.h), and the
// conditional means of the missing outcomes that predictions impute.
//
// Reference: T. A. Louis (1982), Finding the observed information matrix
// when using the EM algorithm, JRSS B 44, 226-233.
#include "ext/engine/missing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "model/model.h"
#include "model/pattern_walk.h"

namespace quorvel::engine {

namespace {

index rows_of(index r) noexcept { return index{1} << r; }

// The covariate row's term values (engine.h), from the shape.
void term_values(const Shape& s, const double* xrow, double* v) noexcept {
    engine::term_values(form_layout(s), xrow, v);
}

index interaction_base(const Shape& s) noexcept { return form_layout(s).theta_base(); }

// eta_j = sum over t (increasing) of beta[coef(j, t)] * v[t].
void linear_predictors(const Shape& s, const double* beta, const double* v,
                       double* eta) noexcept {
    const FormLayout fl = form_layout(s);
    for (index j = 0; j < s.nvar; ++j) {
        double e = 0.0;
        for (index t = 0; t < s.ncov; ++t) e = e + beta[fl.coef(j, t)] * v[t];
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

// The coefficients and multipliers through which statistic a enters lambda:
// outcome j's p terms (coefficient coef_of(j, t), multiplier v[t]), or one
// interaction with multiplier 1.  Returns their count.
index stat_terms(const Shape& s, index a, const double* v, index* coef, double* mult) noexcept {
    const FormLayout fl = form_layout(s);
    if (a < s.nvar) {
        for (index t = 0; t < s.ncov; ++t) {
            coef[t] = fl.coef(a, t);
            mult[t] = v[t];
        }
        return s.ncov;
    }
    coef[0] = fl.theta_base() + a - s.nvar;
    mult[0] = 1.0;
    return 1;
}

// part += D' C D over the statistics listed in active (C: q x q, symmetric,
// only the active rows and columns read), into the lower triangle (row >=
// column) alone; mirror_lower completes it.  Each unordered pair of
// statistics is visited once: its products go to the lower one of their
// two symmetric entries, twice to a diagonal entry (form A's statistics
// share coefficients).  terms: nactive * p coefficient positions and
// multipliers of the active statistics, counts their number (stat_terms),
// filled here.
void add_sandwich(const Shape& s, const double* v, const double* cmat, const index* active,
                  index nactive, index k, double* part, index* coefs, double* mults,
                  index* counts) noexcept {
    const index q = stat_count(s.nvar), p = s.ncov;
    for (index ia = 0; ia < nactive; ++ia)
        counts[ia] = stat_terms(s, active[ia], v, coefs + ia * p, mults + ia * p);
    for (index ia = 0; ia < nactive; ++ia) {
        const index* ca = coefs + ia * p;
        const double* ma = mults + ia * p;
        const double* crow = cmat + active[ia] * q;
        for (index ib = 0; ib <= ia; ++ib) {
            const double c = crow[active[ib]];
            if (c == 0.0) continue;
            const index* cb = coefs + ib * p;
            const double* mb = mults + ib * p;
            for (index t = 0; t < counts[ia]; ++t) {
                const double ct = c * ma[t];
                for (index u = 0; u < counts[ib]; ++u) {
                    const index hi = ca[t] > cb[u] ? ca[t] : cb[u];
                    const index lo = ca[t] > cb[u] ? cb[u] : ca[t];
                    if (ib == ia && ca[t] < cb[u]) continue;  // its mirror (u, t) is counted
                    const double term = ct * mb[u];
                    part[lo * k + hi] += ib != ia && hi == lo ? term + term : term;
                }
            }
        }
    }
}

void mirror_lower(index k, double* a) noexcept {
    for (index c = 0; c < k; ++c)
        for (index r = c + 1; r < k; ++r) a[r * k + c] = a[c * k + r];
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

namespace {

// One thread's scratch for the conditionals of a block of partial groups.
struct Scratch {
    double* cmat;   // q * q: sum of w Cov(t | y_O) of one covariate group
    double* f;      // 2^m: a conditional's weights, then its moments
    index* active;  // q: the statistics with a conditional variance, by group
    index* row;     // q: those of one row
    index* coefs;   // q * p: the active statistics' coefficients (stat_terms)
    double* mults;  // q * p: and multipliers
    index* counts;  // q
    double* eta;    // m
    double* v;      // p
};

index scratch_size(const Shape& s) noexcept {
    const index q = stat_count(s.nvar);
    return q * q + rows_of(s.nvar) + 3 * q + 2 * q * s.ncov + s.nvar + s.ncov;
}

// (index and double have the same size: the index arrays take Doubles.)
Scratch carve_scratch(const Shape& s, double* w) noexcept {
    static_assert(sizeof(index) == sizeof(double), "");
    const index q = stat_count(s.nvar), p = s.ncov;
    Scratch c{};
    c.cmat = w;
    c.f = c.cmat + q * q;
    double* at = c.f + rows_of(s.nvar);
    c.active = reinterpret_cast<index*>(at);
    c.row = reinterpret_cast<index*>(at + q);
    c.counts = reinterpret_cast<index*>(at + 2 * q);
    c.coefs = reinterpret_cast<index*>(at + 3 * q);
    c.mults = at + 3 * q + q * p;
    c.eta = c.mults + q * p;
    c.v = c.eta + s.nvar;
    return c;
}

// The block loop over partial groups: a group's conditional sums 2^r
// completions (r missing outcomes, at most rmax), then about q^2 operations
// with the information (its conditional covariance), 4q without.  The
// partial results of a block are its entropy sum, then (with the
// information) the lower triangle of sum w D' Cov(t | y_O) D as a k x k
// array.  More work a group means as many or fewer slots a wave, so the
// plan for rmax = 0 sizes the slots of any.
BlockPlan partial_plan(const Shape& s, bool info, index rmax, const Threads& threads) noexcept {
    const index q = stat_count(s.nvar), k = param_count(s);
    const double row_work = static_cast<double>(rows_of(rmax) * (rmax + 1)) +
                            (info ? static_cast<double>(q * q) : 4.0 * static_cast<double>(q));
    return plan_blocks(row_work, 1, 1 + (info ? k * k : 0), threads);
}

// The most missing outcomes of any partial group.
index most_missing(const PartialGroups& g) noexcept {
    index r = 0;
    for (index h = 0; h < g.npart; ++h) r = std::max<index>(r, __builtin_popcount(g.missing[h]));
    return r;
}

// The totals and the slots of either plan (with and without the
// information), each sized for the larger.
index slots_size(const Shape& s, const Threads& threads) noexcept {
    const index k = param_count(s);
    const index with = partial_plan(s, true, 0, threads).nslots * (1 + k * k);
    const index without = partial_plan(s, false, 0, threads).nslots;
    return 1 + k * k + std::max(with, without);
}

}  // namespace

index partial_workspace_size(const Shape& s, index nx, index npart,
                             const Threads& threads) noexcept {
    const index q = stat_count(s.nvar);
    const BlockPlan plan = partial_plan(s, true, 0, threads);
    return workspace_size(s, threads) + nx * q + npart * q + slots_size(s, threads) +
           plan.nthreads * scratch_size(s);
}

Status partial_log_likelihood(const PartialGroups& g, const double* beta, double* value,
                              Derivatives out, double* complete_information, double* work,
                              Poll poll, const Threads& threads) noexcept {
    const Shape& s = g.shape;
    const index m = s.nvar, p = s.ncov, q = stat_count(s.nvar), k = param_count(s);
    const bool observed_info = out.information != nullptr;
    const BlockPlan plan = partial_plan(s, observed_info, most_missing(g), threads);
    const index size = 1 + (observed_info ? k * k : 0);
    double* tsum = work + workspace_size(s, threads);
    double* ect_all = tsum + g.nx * q;                 // npart x q: E[t | y_O] by group
    double* total = ect_all + g.npart * q;             // size: entropy, then the sandwich
    double* slots = total + (1 + k * k);               // plan.nslots * size
    double* scratch = total + slots_size(s, threads);
    const double* theta = beta + interaction_base(s);
    std::fill(total, total + size, 0.0);
    // Each block: the conditionals of its groups (their means into ect_all,
    // disjoint), their entropies, and the conditional covariances gathered
    // per covariate group over its active statistics and moved to the
    // parameters when the covariate group (or the block) ends.
    const Status st = for_each_block(
        plan, g.npart, size, total, slots, poll,
        [&](index begin, index end, double* partial, int thread) {
            const Scratch c = carve_scratch(s, scratch + thread * scratch_size(s));
            bool in_use[model::pair_count(30) + 30] = {};
            index nactive = 0;
            const auto flush = [&](index xg) {
                term_values(s, g.x + xg * p, c.v);
                add_sandwich(s, c.v, c.cmat, c.active, nactive, k, partial + 1, c.coefs, c.mults,
                             c.counts);
                for (index ia = 0; ia < nactive; ++ia) {
                    in_use[c.active[ia]] = false;
                    for (index ib = 0; ib < nactive; ++ib) c.cmat[c.active[ia] * q + c.active[ib]] = 0.0;
                }
                nactive = 0;
            };
            if (observed_info) std::fill(c.cmat, c.cmat + q * q, 0.0);
            StatView sv;
            for (index h = begin; h < end; ++h) {
                const index xg = g.xgroup[h];
                if (h == begin || xg != g.xgroup[h - 1]) {
                    if (h > begin && observed_info && nactive > 0) flush(g.xgroup[h - 1]);
                    term_values(s, g.x + xg * p, c.v);
                    linear_predictors(s, beta, c.v, c.eta);
                }
                const std::uint32_t miss = g.missing[h], one = g.ones[h];
                double* ect = ect_all + h * q;
                Conditional cd;
                const double wh = g.pweight[h];
                partial[0] += wh * conditional_stats(m, c.eta, theta, miss, one, c.f, sv, ect, &cd);
                if (!observed_info) continue;
                index nrow = 0;
                for (index a = 0; a < q; ++a) {
                    if (!sv.known[a] || sv.sub[a] == 0) continue;
                    c.row[nrow++] = a;
                    if (!in_use[a]) {
                        in_use[a] = true;
                        c.active[nactive++] = a;
                    }
                }
                for (index ia = 0; ia < nrow; ++ia) {
                    const index a = c.row[ia];
                    for (index ib = 0; ib <= ia; ++ib) {
                        const index b = c.row[ib];
                        const double cv = wh * (cd.moment[sv.sub[a] | sv.sub[b]] - ect[a] * ect[b]);
                        c.cmat[a * q + b] += cv;
                        if (b != a) c.cmat[b * q + a] += cv;
                    }
                }
            }
            if (observed_info && nactive > 0) flush(g.xgroup[end - 1]);
        });
    if (st != Status::ok) return st;
    // The completed statistics, in group order.
    std::copy(g.tsum, g.tsum + g.nx * q, tsum);
    for (index h = 0; h < g.npart; ++h) {
        double* t = tsum + g.xgroup[h] * q;
        const double* e = ect_all + h * q;
        for (index a = 0; a < q; ++a) t[a] += g.pweight[h] * e[a];
    }
    // The complete-data engine on the completed statistics gives the value
    // less the entropies, the observed-data score, and the complete-data
    // information; the observed information is the latter less the sandwich.
    double* complete = complete_information != nullptr ? complete_information : out.information;
    const Groups cg{s, g.nx, g.x, tsum, g.weight};
    double lik = 0.0;
    const Status st2 =
        log_likelihood(cg, beta, &lik, {out.gradient, complete}, work, poll, threads);
    if (st2 != Status::ok) return st2;
    if (observed_info) {
        double* part = total + 1;
        mirror_lower(k, part);
        for (index e = 0; e < k * k; ++e) out.information[e] = complete[e] - part[e];
    }
    *value = lik + total[0];
    return Status::ok;
}

Status partial_log_posterior(const PartialGroups& g, const NormalPrior& prior, const double* beta,
                             double* value, Derivatives out, double* work, Poll poll,
                             const Threads& threads) noexcept {
    double loglik = 0.0;
    const Status st = partial_log_likelihood(g, beta, &loglik, out, nullptr, work, poll, threads);
    if (st != Status::ok) return st;
    *value = loglik + add_log_prior(prior, beta, out);
    return Status::ok;
}

namespace {

// One row's scratch of partial_observation_terms and conditional_outcome_means.
index row_scratch_size(const Shape& s) noexcept {
    const index q = stat_count(s.nvar);
    return workspace_size(s) + rows_of(s.nvar) + q + param_count(s) + s.nvar + 2 * s.ncov;
}

// The missing set and the observed ones of row i of y.
void row_masks(index m, index nobs, const int* y, index i, std::uint32_t* miss,
               std::uint32_t* one) noexcept {
    *miss = 0;
    *one = 0;
    for (index j = 0; j < m; ++j) {
        const int yj = y[j * nobs + i];
        if (yj == kMissing) *miss |= std::uint32_t{1} << j;
        else if (yj != 0) *one |= std::uint32_t{1} << j;
    }
}

// Row i of ungrouped data (y with kMissing, x): its covariates into xrow,
// term values into v, linear predictors into eta, E[t | y_O] into ect;
// returns the row's entropy term (conditional_stats), *miss its missing
// set.  f: 2^m scratch.
double row_conditional(const Shape& s, const double* beta, index nobs, const int* y,
                       const double* x, index i, double* xrow, double* v, double* eta,
                       double* f, double* ect, std::uint32_t* miss) noexcept {
    std::uint32_t one;
    row_masks(s.nvar, nobs, y, i, miss, &one);
    for (index c = 0; c < s.ncov; ++c) xrow[c] = x[c * nobs + i];
    term_values(s, xrow, v);
    linear_predictors(s, beta, v, eta);
    StatView sv;
    return conditional_stats(s.nvar, eta, beta + interaction_base(s), *miss, one, f, sv, ect,
                             nullptr);
}

BlockPlan row_plan(const Shape& s, const Threads& threads) noexcept {
    return plan_blocks(static_cast<double>(rows_of(s.nvar) * (s.nvar + 1)), 1, 0, threads);
}

}  // namespace

index partial_observation_workspace_size(const Shape& s, const Threads& threads) noexcept {
    return row_plan(s, threads).nthreads * row_scratch_size(s);
}

Status partial_observation_terms(const Shape& s, index nobs, const int* y, const double* x,
                                 const double* w, const double* beta, double* loglik,
                                 double* scores, double* work, Poll poll,
                                 const Threads& threads) noexcept {
    const index m = s.nvar, p = s.ncov, q = stat_count(s.nvar), k = param_count(s);
    const BlockPlan plan = row_plan(s, threads);
    // Each row is one engine evaluation of its own (one thread, no poll:
    // the block loop polls between its waves, on the calling thread).
    return for_each_block(plan, nobs, 0, nullptr, nullptr, poll,
                          [&](index begin, index end, double*, int thread) {
        double* own = work + thread * row_scratch_size(s);
        double* f = own + workspace_size(s);
        double* tsum = f + rows_of(m);
        double* grad = tsum + q;
        double* eta = grad + k;
        double* v = eta + m;
        double* xrow = v + p;
        for (index i = begin; i < end; ++i) {
            std::uint32_t miss;
            const double h = row_conditional(s, beta, nobs, y, x, i, xrow, v, eta, f, tsum, &miss);
            const double wi = w == nullptr ? 1.0 : w[i];
            const bool none = m > 0 && miss == (std::uint32_t{1} << m) - 1U;
            if (!(wi > 0.0) || none) {
                loglik[i] = 0.0;
                if (scores != nullptr)
                    for (index c = 0; c < k; ++c) scores[c * nobs + i] = 0.0;
                continue;
            }
            for (index a = 0; a < q; ++a) tsum[a] *= wi;
            const Groups one_row{s, 1, xrow, tsum, &wi};
            double lik = 0.0;
            log_likelihood(one_row, beta, &lik, {scores != nullptr ? grad : nullptr, nullptr},
                           own, {});
            loglik[i] = lik + wi * h;
            if (scores != nullptr)
                for (index c = 0; c < k; ++c) scores[c * nobs + i] = grad[c];
        }
    });
}

index conditional_means_workspace_size(const Shape& s, const Threads& threads) noexcept {
    return partial_observation_workspace_size(s, threads);
}

Status conditional_outcome_means(const Shape& s, index nobs, const int* y, const double* x,
                                 const double* beta, double* means, double* work, Poll poll,
                                 const Threads& threads) noexcept {
    const index m = s.nvar, p = s.ncov, q = stat_count(s.nvar);
    return for_each_block(row_plan(s, threads), nobs, 0, nullptr, nullptr, poll,
                          [&](index begin, index end, double*, int thread) {
        double* f = work + thread * row_scratch_size(s);
        double* ect = f + rows_of(m);
        double* eta = ect + q;
        double* v = eta + m;
        double* xrow = v + p;
        for (index i = begin; i < end; ++i) {
            std::uint32_t miss;
            row_conditional(s, beta, nobs, y, x, i, xrow, v, eta, f, ect, &miss);
            for (index j = 0; j < m; ++j) means[j * nobs + i] = ect[j];
        }
    });
}

}  // namespace quorvel::engine
