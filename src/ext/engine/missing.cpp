// missing.cpp - the observed-data log-likelihood of partly observed outcome
// vectors, its score and its Louis information (see missing.h), the
// per-observation terms of the same, and the conditional means of the
// missing outcomes that predictions impute.
//
// Cost.  A partial group with r missing outcomes and n1 observed ones sums
// 2^r completions (r 2^(r-1) additions for its moments), and its
// conditional covariance is nonzero only among the statistics that hold a
// missing factor and no observed 0: the r outcomes, and the pairs of a
// missing outcome with another missing one or an observed 1, some
// r + r(r-1)/2 + r n1 of the q.  Only those are gathered, per covariate
// row, and moved to the parameters through the blocks of the
// information's layout (engine.cpp's InfoBlocks: per-outcome terms,
// shared terms, interactions), so a covariate row costs about the square of
// its active statistics, not q^2 p^2.
//
// Reference: T. A. Louis (1982), Finding the observed information matrix
// when using the EM algorithm, JRSS B 44, 226-233.
#include "ext/engine/missing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ext/engine/assoc_theta.h"
#include "model/model.h"
#include "model/pattern_walk.h"

namespace quorvel::engine {

namespace {

constexpr index kMaxVar = 30;
constexpr index kMaxStat = kMaxVar + model::pair_count(kMaxVar);

index rows_of(index r) noexcept { return index{1} << r; }

// eta_j = sum over t (increasing) of beta[coef(j, t)] * v[t].
void linear_predictors(const FormLayout& fl, const double* beta, const double* v,
                       double* eta) noexcept {
    for (index j = 0; j < fl.nvar; ++j) {
        double e = 0.0;
        for (index t = 0; t < fl.ncov; ++t) e = e + beta[fl.coef(j, t)] * v[t];
        eta[j] = e;
    }
}

// th[j m + k] <- theta_jk for j != k (both triangles), 0 on the diagonal.
void theta_matrix(index m, const double* theta, double* th) noexcept {
    for (index j = 0; j < m; ++j) th[j * m + j] = 0.0;
    model::for_each_pair(m, [&](index j, index k, index pair) {
        th[j * m + k] = theta[pair];
        th[k * m + j] = theta[pair];
    });
}

// The association values u of a row of p + r values (its last r), or the
// constant 1 of constant associations.
constexpr double kUnit = 1.0;
const double* assoc_values(const Shape& s, const double* xrow) noexcept {
    return s.nassoc > 0 ? xrow + s.ncov : &kUnit;
}

// The conditional distribution of the missing outcomes of one row given the
// observed ones: the model on the r = |M| missing outcomes with linear
// predictors eta_j + sum_{k observed 1} theta_jk and their interactions.
struct Conditional {
    index r;               // missing outcomes
    int pos[32];           // pos[u]: the outcome of missing bit u
    double log_ratio;      // log sum_{z_O = y_O} exp(s(z) - s(y0)), y0: y with its missing 0
    double entropy;        // log sum_{z_O = y_O} exp(s(z)) - E[s(z) | y_O]
    const double* moment;  // 2^r: E[prod_{u in U} z_pos[u] | y_O], U a subset of M
};

// The conditional of the row with linear predictors eta and interactions
// th (theta_matrix), missing set `missing`, observed ones `ones`; f: 2^r
// scratch that receives the moments.  The scores relative to y0 are
// exponentiated after subtracting their largest (at least s(y0) - s(y0) =
// 0), so none overflows and the sum is at least 1.  The entropy is
// log_ratio less the conditional mean of the same scores, so the part of
// s shared by every completion cancels before it is rounded.
Conditional conditional(index m, const double* eta, const double* th, std::uint32_t missing,
                        std::uint32_t ones, double* f) noexcept {
    Conditional c{};
    c.r = 0;
    for (std::uint32_t b = missing; b != 0; b &= b - 1) c.pos[c.r++] = __builtin_ctz(b);
    double lin[32];
    for (index u = 0; u < c.r; ++u) {
        const double* trow = th + c.pos[u] * m;
        double e = eta[c.pos[u]];
        for (std::uint32_t b = ones; b != 0; b &= b - 1) e += trow[__builtin_ctz(b)];
        lin[u] = e;
    }
    const index n = rows_of(c.r);
    f[0] = 0.0;
    double top = 0.0;
    for (index z = 1; z < n; ++z) {
        const auto bits = static_cast<std::uint32_t>(z);
        const int low = __builtin_ctz(bits);
        const std::uint32_t rest = bits & (bits - 1);
        const double* trow = th + c.pos[low] * m;
        double sc = f[rest] + lin[low];
        for (std::uint32_t b = rest; b != 0; b &= b - 1) sc += trow[c.pos[__builtin_ctz(b)]];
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
    for (index z = 1; z < n; ++z) f[z] *= inv;
    f[0] = 1.0;  // the empty product
    double mean = 0.0;
    for (index u = 0; u < c.r; ++u) {
        const double* trow = th + c.pos[u] * m;
        double e = lin[u] * f[index{1} << u];
        for (index v = u + 1; v < c.r; ++v) e += trow[c.pos[v]] * f[(index{1} << u) | (index{1} << v)];
        mean += e;
    }
    c.log_ratio = top + std::log(sum);
    c.entropy = c.log_ratio - mean;
    c.moment = f;
    return c;
}

// The statistics of a conditional: ect[a] <- E[t_a | y_O] for all q
// statistics (0 where an observed factor is 0, 1 where every factor is an
// observed 1, a moment otherwise); stat and sub (increasing) <- the
// statistics with a missing factor and no observed 0, and the set of their
// missing factors in the conditional's bits: those with a conditional
// variance.  Returns their number.  Only the outcomes without an observed
// 0 (missing or observed 1) and their pairs are visited.
index conditional_stats(index m, const Conditional& c, std::uint32_t missing,
                        std::uint32_t ones, double* ect, index* stat,
                        std::uint32_t* sub) noexcept {
    std::uint32_t bit_of[32] = {};
    for (index u = 0; u < c.r; ++u) bit_of[c.pos[u]] = std::uint32_t{1} << u;
    const index q = stat_count(static_cast<int>(m));
    std::fill(ect, ect + q, 0.0);
    int known[32];
    index nk = 0;
    for (std::uint32_t b = missing | ones; b != 0; b &= b - 1) known[nk++] = __builtin_ctz(b);
    index n = 0;
    for (index e = 0; e < nk; ++e) {
        const int j = known[e];
        ect[j] = c.moment[bit_of[j]];
        stat[n] = j;
        sub[n] = bit_of[j];
        n += bit_of[j] != 0;
    }
    for (index e = 0; e < nk; ++e) {
        const int j = known[e];
        const index row = m + model::pair_index(j, j + 1, m) - (j + 1);  // pair (j, k) at row + k
        for (index e2 = e + 1; e2 < nk; ++e2) {
            const int k = known[e2];
            const std::uint32_t sk = bit_of[j] | bit_of[k];
            ect[row + k] = c.moment[sk];
            stat[n] = row + k;
            sub[n] = sk;
            n += sk != 0;
        }
    }
    return n;
}

// The packed upper triangle of a symmetric k x k array: entry (lo, hi), lo
// <= hi, at row_offset(lo, k) + hi.
index row_offset(index lo, index k) noexcept { return lo * k - lo * (lo + 1) / 2; }
index triangle(index k) noexcept { return k * (k + 1) / 2; }

// part (packed, triangle(k)) += D' C D of one covariate row with term
// values v and association values u, C (q x q, upper triangle a <= b read,
// at a q + b) the weighted conditional covariances of its statistics marked
// in use (the others' entries unread).  The terms follow the information's
// blocks (engine.cpp): with own the terms with a coefficient per outcome (o
// < own) and shared the others (sh), r_j = sum over j2 of C[j, j2], c_a =
// sum over j of C[j, a],
//   (j, o) x (j2, o2)   C[j, j2] v_o v_o2        (j <= j2; o <= o2 if j = j2)
//   (j, o) x sh         r_j v_o v_sh
//   sh x sh2            (sum_j r_j) v_sh v_sh2   (sh <= sh2)
//   (j, o) x (c, a)     C[j, a] v_o u_c
//   sh x (c, a)         c_a v_sh u_c
//   (c, a) x (c2, b)    C[a, b] u_c u_c2         (a <= b; c <= c2 if a = b)
// so each coefficient pair gets one sum (a shared coefficient's from every
// outcome at once).  Clears C's entries and in_use.  With constant
// associations (u = 1) the last block, C[a, b] itself, does not depend on
// the covariate row: it is left in C to gather over the whole block of
// rows, for add_pair_block.  list: q scratch.
void add_sandwich(const Shape& s, const double* v, const double* u, double* cmat, bool* in_use,
                  index* list, double* part) noexcept {
    const FormLayout fl = form_layout(s);
    const index m = s.nvar, q = stat_count(s.nvar), k = fl.param_count();
    const index own = fl.own, ns = s.ncov - own, so = index{m} * own, tb = fl.theta_base();
    const index pr = pair_count(s.nvar), nu = fl.assoc_blocks();
    const bool defer = s.nassoc == 0;  // the pairs' block to add_pair_block
    // list: the statistics in use, increasing (the outcomes ao, then the
    // pairs, at ap as pair positions)
    index* ao = list;
    index nao = 0;
    for (index a = 0; a < m; ++a)
        if (in_use[a]) ao[nao++] = a;
    index nap = 0;
    for (index a = m; a < q; ++a)
        if (in_use[a]) list[nao + nap++] = a;
    index ap[kMaxStat];
    for (index ib = 0; ib < nap; ++ib) ap[ib] = list[nao + ib] - m;
    const auto at = [&](index a, index b) -> double& { return cmat[a * q + b]; };
    for (index ia = 0; ia < nao; ++ia) {
        const index j = ao[ia];
        for (index ib = ia; ib < nao; ++ib) {
            const index j2 = ao[ib];
            const double c = at(j, j2);
            for (index o = 0; o < own; ++o) {
                const double cv = c * v[o];
                double* prow = part + row_offset(j * own + o, k) + j2 * own;
                for (index o2 = ib == ia ? o : 0; o2 < own; ++o2) prow[o2] += cv * v[o2];
            }
        }
    }
    if (ns > 0) {
        double total = 0.0;
        for (index ia = 0; ia < nao; ++ia) {
            const index j = ao[ia];
            double r = 0.0;
            for (index ib = 0; ib < nao; ++ib) r += ib < ia ? at(ao[ib], j) : at(j, ao[ib]);
            total += r;
            for (index o = 0; o < own; ++o) {
                const double rv = r * v[o];
                double* prow = part + row_offset(j * own + o, k) + so;
                for (index sh = 0; sh < ns; ++sh) prow[sh] += rv * v[own + sh];
            }
        }
        if (nao > 0)
            for (index sh = 0; sh < ns; ++sh) {
                const double tv = total * v[own + sh];
                double* prow = part + row_offset(so + sh, k) + so;
                for (index sh2 = sh; sh2 < ns; ++sh2) prow[sh2] += tv * v[own + sh2];
            }
    }
    for (index ia = 0; ia < nao; ++ia) {
        const index j = ao[ia];
        const double* __restrict crow = cmat + j * q + m;
        for (index o = 0; o < own; ++o) {
            const double vo = v[o];
            double* __restrict prow = part + row_offset(j * own + o, k) + tb;
            for (index cc = 0; cc < nu; ++cc) {
                const double vu = vo * u[cc];
                double* __restrict pc = prow + cc * pr;
                for (index ib = 0; ib < nap; ++ib) pc[ap[ib]] += crow[ap[ib]] * vu;
            }
        }
    }
    if (ns > 0 && nao > 0 && nap > 0) {
        double csum[kMaxStat];
        for (index ib = 0; ib < nap; ++ib) {
            double c = 0.0;
            for (index ia = 0; ia < nao; ++ia) c += cmat[ao[ia] * q + m + ap[ib]];
            csum[ib] = c;
        }
        for (index sh = 0; sh < ns; ++sh) {
            double* __restrict prow = part + row_offset(so + sh, k) + tb;
            for (index cc = 0; cc < nu; ++cc) {
                const double vu = v[own + sh] * u[cc];
                double* __restrict pc = prow + cc * pr;
                for (index ib = 0; ib < nap; ++ib) pc[ap[ib]] += csum[ib] * vu;
            }
        }
    }
    for (index ia = 0; ia < nap && !defer; ++ia) {
        const index a = ap[ia];
        const double* __restrict crow = cmat + (m + a) * q + m;
        for (index ib = ia; ib < nap; ++ib) {
            const index b = ap[ib];
            for (index cc = 0; cc < nu; ++cc)
                for (index c2 = ib == ia ? cc : 0; c2 < nu; ++c2) {
                    const index i1 = tb + cc * pr + a, i2 = tb + c2 * pr + b;
                    const index lo = i1 < i2 ? i1 : i2, hi = i1 < i2 ? i2 : i1;
                    part[row_offset(lo, k) + hi] += crow[b] * u[cc] * u[c2];
                }
        }
    }
    const index nlist = nao + nap;
    for (index ia = 0; ia < nlist; ++ia) {
        const index a = list[ia];
        in_use[a] = false;
        if (ia >= nao && defer) continue;  // add_pair_block's
        double* __restrict crow = cmat + a * q;
        for (index ib = ia; ib < nlist; ++ib) crow[list[ib]] = 0.0;
    }
}

// part += the pairs' block of C (constant associations: C[a, b] at the
// coefficients (a, b)), gathered over a block of rows by add_sandwich;
// clears it.
void add_pair_block(const Shape& s, double* cmat, double* part) noexcept {
    const index m = s.nvar, q = stat_count(s.nvar), pr = pair_count(s.nvar);
    const index k = param_count(s), tb = form_layout(s).theta_base();
    for (index a = 0; a < pr; ++a) {
        double* __restrict crow = cmat + (m + a) * q + m;
        double* __restrict prow = part + row_offset(tb + a, k) + tb;
        for (index b = a; b < pr; ++b) {
            prow[b] += crow[b];
            crow[b] = 0.0;
        }
    }
}

}  // namespace

index group_partial_rows(const Shape& s, index nobs, const int* y, const double* x,
                         const double* w, double* gx, double* gt, double* gw, index* px,
                         std::uint32_t* pm, std::uint32_t* po, double* pw, index* npart,
                         index* order) noexcept {
    const index m = s.nvar, p = row_width(s), q = stat_count(s.nvar);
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
    out.x.resize(size(n * row_width(s)));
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
    out.x.resize(size(out.nx * row_width(s)));
    out.tsum.resize(size(out.nx * q));
    out.weight.resize(size(out.nx));
    out.xgroup.resize(size(out.npart));
    out.missing.resize(size(out.npart));
    out.ones.resize(size(out.npart));
    out.pweight.resize(size(out.npart));
    return out;
}

namespace {

// One thread's scratch for the conditionals of a block of groups or rows.
struct Scratch {
    double* cmat;        // q * q: sum of w Cov(t | y_O) of one covariate row (upper triangle)
    double* f;           // 2^m: a conditional's weights, then its moments
    double* eta;         // m
    double* v;           // p
    double* th;          // m * m: a row's own interactions (theta_matrix)
    double* theta;       // pairs: the same in pair order
    double* ect;         // q: E[t | y_O] of one row
    double* xrow;        // p + r: one row's values
    index* stat;         // q: the statistics with a conditional variance, of one row
    index* list;         // q: those of a covariate row (add_sandwich)
    std::uint32_t* sub;  // q: their missing factors
};

index scratch_size(const Shape& s) noexcept {
    const index q = stat_count(s.nvar), m = s.nvar;
    return q * q + rows_of(m) + m + s.ncov + m * m + pair_count(s.nvar) + q + row_width(s) +
           2 * q + (q + 1) / 2;
}

// (index and double have the same size, uint32 half of it: the integer
// arrays take Doubles.)
Scratch carve_scratch(const Shape& s, double* w) noexcept {
    static_assert(sizeof(index) == sizeof(double), "");
    const index q = stat_count(s.nvar), m = s.nvar;
    Scratch c{};
    c.cmat = w;
    c.f = c.cmat + q * q;
    c.eta = c.f + rows_of(m);
    c.v = c.eta + m;
    c.th = c.v + s.ncov;
    c.theta = c.th + m * m;
    c.ect = c.theta + pair_count(s.nvar);
    c.xrow = c.ect + q;
    double* at = c.xrow + row_width(s);
    c.stat = reinterpret_cast<index*>(at);
    c.list = reinterpret_cast<index*>(at + q);
    c.sub = reinterpret_cast<std::uint32_t*>(at + 2 * q);
    return c;
}

// The interactions (theta_matrix) of a row with values xrow: th_shared for
// constant associations, else the row's own, built in c.
const double* row_interactions(const Shape& s, const double* beta, const double* xrow,
                               const double* th_shared, const Scratch& c) noexcept {
    if (s.nassoc == 0) return th_shared;
    const FormLayout fl = form_layout(s);
    assoc::row_theta(s.nvar, s.nassoc, beta + fl.theta_base(), xrow + s.ncov, c.theta);
    theta_matrix(s.nvar, c.theta, c.th);
    return c.th;
}

// The work of one partial group in the units of plan_blocks: its 2^r
// completions (r + 2 operations each) and its q statistics, and with the
// information its covariances and their share of the covariate row's
// contraction, about (1 + p) times the square of its active statistics.
double group_work(const Shape& s, bool info, std::uint32_t missing, std::uint32_t ones) noexcept {
    const double r = __builtin_popcount(missing), n1 = __builtin_popcount(ones);
    const double active = r + r * (r - 1) / 2 + r * n1;
    return static_cast<double>(rows_of(__builtin_popcount(missing))) * (r + 2) +
           static_cast<double>(stat_count(s.nvar)) +
           (info ? active * active * (1.0 + s.ncov) : 0.0);
}

// The block loop over partial groups.  A block holds a sixteenth of the
// work of the engine's (kShare): the groups' work varies with their missing
// outcomes, and the partial results a block (its entropy sum, then with the
// information the packed triangle of sum w D' Cov(t | y_O) D) are few
// beside that work, so shorter blocks balance the threads at little cost.
// Rows per block follow from the groups' mean work (or threads.block_rows),
// never from threads.count.
constexpr double kShare = 16.0;

BlockPlan partial_plan(const PartialGroups& g, bool info, const Threads& threads) noexcept {
    double total = 0.0;
    for (index h = 0; h < g.npart; ++h) total += group_work(g.shape, info, g.missing[h], g.ones[h]);
    const double mean = g.npart > 0 ? total / static_cast<double>(g.npart) : 1.0;
    const index k = param_count(g.shape);
    BlockPlan plan = plan_blocks(mean * kShare, 1, 1 + (info ? triangle(k) : 0), threads);
    // no more slots than blocks: the workspace, fresh each evaluation, stays
    // small (the slots a wave holds do not change the results)
    const index nblocks = (g.npart + plan.rows_per_block - 1) / plan.rows_per_block;
    plan.nslots = std::max<index>(1, std::min(plan.nslots, nblocks));
    return plan;
}

// The totals and the slots of either plan (with and without the
// information), each sized for the larger.
index slots_size(const PartialGroups& g, const Threads& threads) noexcept {
    const index k = param_count(g.shape);
    const index with = partial_plan(g, true, threads).nslots * (1 + triangle(k));
    const index without = partial_plan(g, false, threads).nslots;
    return 1 + triangle(k) + std::max(with, without);
}

index block_count(const BlockPlan& plan, index n) noexcept {
    return (n + plan.rows_per_block - 1) / plan.rows_per_block;
}

// A block's completed statistics of the covariate rows it shares with the
// blocks before or after it (at most its first and its last): for each of
// the two, the covariate row (or -1) and its q sums.  The other covariate
// rows' statistics the block completes in place.
index edge_size(index q) noexcept { return 2 + 2 * q; }

index edges_size(const PartialGroups& g, const Threads& threads) noexcept {
    const index blocks = std::max(block_count(partial_plan(g, true, threads), g.npart),
                                  block_count(partial_plan(g, false, threads), g.npart));
    return blocks * edge_size(stat_count(g.shape.nvar));
}

}  // namespace

index partial_workspace_size(const PartialGroups& g, const Threads& threads) noexcept {
    const Shape& s = g.shape;
    const index q = stat_count(s.nvar);
    return workspace_size(s, threads) + g.nx * q + edges_size(g, threads) +
           index{s.nvar} * s.nvar + slots_size(g, threads) +
           partial_plan(g, true, threads).nthreads * scratch_size(s);
}

Status partial_log_likelihood(const PartialGroups& g, const double* beta, double* value,
                              Derivatives out, double* complete_information, double* work,
                              Poll poll, const Threads& threads) noexcept {
    const Shape& s = g.shape;
    const FormLayout fl = form_layout(s);
    const index m = s.nvar, width = row_width(s), q = stat_count(s.nvar), k = fl.param_count();
    const bool observed_info = out.information != nullptr;
    const BlockPlan plan = partial_plan(g, observed_info, threads);
    const index size = 1 + (observed_info ? triangle(k) : 0);
    double* tsum = work + workspace_size(s, threads);  // nx x q: the completed statistics
    double* edges = tsum + g.nx * q;                   // edge_size(q) a block
    double* th = edges + edges_size(g, threads);       // m x m: constant associations' theta
    double* total = th + m * m;            // size: entropy, then the sandwich
    double* slots = total + 1 + triangle(k);
    double* scratch = total + slots_size(g, threads);
    if (s.nassoc == 0) theta_matrix(m, beta + fl.theta_base(), th);
    std::fill(total, total + size, 0.0);
    if (observed_info)
        for (int t = 0; t < plan.nthreads; ++t) {
            double* cmat = scratch + t * scratch_size(s);
            std::fill(cmat, cmat + q * q, 0.0);
        }
    // Each block: the conditionals of its groups, their means added into
    // their covariate row's statistics in group order (in place, or in the
    // block's edges for a covariate row other blocks share), their
    // entropies, and the conditional covariances gathered per covariate row
    // over its active statistics and moved to the parameters when the
    // covariate row (or the block) ends.
    std::copy(g.tsum, g.tsum + g.nx * q, tsum);
    const Status st = for_each_block(
        plan, g.npart, size, total, slots, poll,
        [&](index begin, index end, double* partial, int thread) {
            const Scratch c = carve_scratch(s, scratch + thread * scratch_size(s));
            double* edge = edges + begin / plan.rows_per_block * edge_size(q);
            edge[0] = -1.0;
            edge[1] = -1.0;
            bool in_use[kMaxStat] = {};
            const double* rth = th;
            double* target = nullptr;
            const double* ect = c.ect;
            for (index h = begin; h < end; ++h) {
                const index xg = g.xgroup[h];
                const double* xrow = g.x + xg * width;
                if (h == begin || xg != g.xgroup[h - 1]) {
                    term_values(fl, xrow, c.v);
                    linear_predictors(fl, beta, c.v, c.eta);
                    rth = row_interactions(s, beta, xrow, th, c);
                    const bool before = h == begin && h > 0 && g.xgroup[h - 1] == xg;
                    const bool after = end < g.npart && g.xgroup[end] == xg;
                    if (before || after) {
                        const int slot = edge[0] < 0.0 ? 0 : 1;
                        edge[slot] = static_cast<double>(xg);
                        target = edge + 2 + slot * q;
                        std::fill(target, target + q, 0.0);
                    } else {
                        target = tsum + xg * q;
                    }
                }
                const std::uint32_t miss = g.missing[h], one = g.ones[h];
                const Conditional cd = conditional(m, c.eta, rth, miss, one, c.f);
                const double wh = g.pweight[h];
                partial[0] += wh * cd.entropy;
                const index n = conditional_stats(m, cd, miss, one, c.ect, c.stat, c.sub);
                for (index a = 0; a < q; ++a) target[a] += wh * ect[a];
                if (!observed_info) continue;
                // w Cov(t_a, t_b | y_O) = w E[t_a t_b | y_O] - (w E t_a) E t_b, a <= b
                const index* __restrict stat = c.stat;
                const std::uint32_t* __restrict sub = c.sub;
                const double* __restrict mom = cd.moment;
                double ea[kMaxStat];
                for (index ia = 0; ia < n; ++ia) ea[ia] = ect[stat[ia]];
                for (index ia = 0; ia < n; ++ia) {
                    const index a = stat[ia];
                    const std::uint32_t sa = sub[ia];
                    const double wa = wh * ea[ia];
                    double* __restrict crow = c.cmat + a * q;
                    in_use[a] = true;
                    for (index ib = ia; ib < n; ++ib)
                        crow[stat[ib]] += wh * mom[sa | sub[ib]] - wa * ea[ib];
                }
                if (h + 1 == end || g.xgroup[h + 1] != xg)
                    add_sandwich(s, c.v, assoc_values(s, xrow), c.cmat, in_use, c.list,
                                 partial + 1);
            }
            if (observed_info && s.nassoc == 0) add_pair_block(s, c.cmat, partial + 1);
        });
    if (st != Status::ok) return st;
    // The shared covariate rows' statistics, in block order.
    for (index b = 0; b < block_count(plan, g.npart); ++b) {
        const double* edge = edges + b * edge_size(q);
        for (int slot = 0; slot < 2; ++slot) {
            if (edge[slot] < 0.0) continue;
            double* t = tsum + static_cast<index>(edge[slot]) * q;
            const double* e = edge + 2 + slot * q;
            for (index a = 0; a < q; ++a) t[a] += e[a];
        }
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
        const double* part = total + 1;
        for (index lo = 0; lo < k; ++lo) {
            const double* prow = part + row_offset(lo, k);
            for (index hi = lo; hi < k; ++hi) {
                out.information[lo * k + hi] = complete[lo * k + hi] - prow[hi];
                out.information[hi * k + lo] = complete[hi * k + lo] - prow[hi];
            }
        }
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

// Row i of ungrouped data (x: nobs x (p + r), column-major): its values
// into c.xrow, term values into c.v, linear predictors into c.eta; returns
// its interactions (row_interactions).
const double* read_row(const Shape& s, const double* beta, index nobs, const double* x, index i,
                       const double* th_shared, const Scratch& c) noexcept {
    const FormLayout fl = form_layout(s);
    for (index col = 0; col < row_width(s); ++col) c.xrow[col] = x[col * nobs + i];
    term_values(fl, c.xrow, c.v);
    linear_predictors(fl, beta, c.v, c.eta);
    return row_interactions(s, beta, c.xrow, th_shared, c);
}

// Rows of ungrouped data, each with its 2^r completions at most 2^m (the
// loops over them cut few rows finer: each row writes outputs of its own).
BlockPlan row_plan(const Shape& s, const Threads& threads) noexcept {
    return plan_blocks(static_cast<double>(rows_of(s.nvar) * (s.nvar + 1)), 1, 0, threads);
}

// The Doubles of y0 (nobs x m Integers) in a workspace.
index int_doubles(index n) noexcept { return (n + 1) / 2; }

}  // namespace

index partial_observation_workspace_size(const Shape& s, index nobs,
                                         const Threads& threads) noexcept {
    return workspace_size(s, threads) + int_doubles(nobs * s.nvar) + index{s.nvar} * s.nvar +
           row_plan(s, threads).nthreads * scratch_size(s);
}

Status partial_observation_terms(const Shape& s, index nobs, const int* y, const double* x,
                                 const double* w, const double* beta, double* loglik,
                                 double* scores, double* work, Poll poll,
                                 const Threads& threads) noexcept {
    const FormLayout fl = form_layout(s);
    const index m = s.nvar, p = s.ncov, pr = pair_count(s.nvar), tb = fl.theta_base();
    auto* y0 = reinterpret_cast<int*>(work + workspace_size(s, threads));
    double* th = work + workspace_size(s, threads) + int_doubles(nobs * m);
    double* scratch = th + m * m;
    // The complete-data terms of y0, y with its missing outcomes 0, by the
    // engine's own passes; then each partly observed row's terms are moved
    // from y0 to the observed-data ones.
    for (index e = 0; e < nobs * m; ++e) y0[e] = y[e] == kMissing ? 0 : y[e];
    if (loglik != nullptr) {
        const Status st = row_values(s, nobs, x, y0, beta, RowValue::log_likelihood, loglik, 1,
                                     nobs, work, poll, threads);
        if (st != Status::ok) return st;
    }
    if (scores != nullptr) {
        const Status st = observation_scores(s, nobs, y0, x, w, beta, scores, work, poll, threads);
        if (st != Status::ok) return st;
    }
    if (s.nassoc == 0) theta_matrix(m, beta + tb, th);
    const index k = fl.param_count();
    const std::uint32_t all = m >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << m) - 1U;
    const BlockPlan plan = disjoint_blocks(row_plan(s, threads), nobs, 1);
    return for_each_block(plan, nobs, 0, nullptr, nullptr, poll,
                          [&](index begin, index end, double*, int thread) {
        const Scratch c = carve_scratch(s, scratch + thread * scratch_size(s));
        for (index i = begin; i < end; ++i) {
            std::uint32_t miss, one;
            row_masks(m, nobs, y, i, &miss, &one);
            const double wi = w == nullptr ? 1.0 : w[i];
            if (!(wi > 0.0) || (m > 0 && miss == all)) {
                if (loglik != nullptr) loglik[i] = 0.0;
                if (scores != nullptr)
                    for (index col = 0; col < k; ++col) scores[col * nobs + i] = 0.0;
                continue;
            }
            if (miss == 0) {
                if (loglik != nullptr) loglik[i] *= wi;
                continue;
            }
            const double* rth = read_row(s, beta, nobs, x, i, th, c);
            const Conditional cd = conditional(m, c.eta, rth, miss, one, c.f);
            if (loglik != nullptr) loglik[i] = wi * (loglik[i] + cd.log_ratio);
            if (scores == nullptr) continue;
            // t(y0) is 0 in every statistic with a missing factor: its score
            // moves by w E[t_a | y_O] there, and nowhere else.
            const index n = conditional_stats(m, cd, miss, one, c.ect, c.stat, c.sub);
            const double* u = assoc_values(s, c.xrow);
            for (index ia = 0; ia < n; ++ia) {
                const index a = c.stat[ia];
                const double ra = wi * c.ect[a];
                if (a < m) {
                    for (index t = 0; t < p; ++t) scores[fl.coef(a, t) * nobs + i] += c.v[t] * ra;
                } else {
                    for (index cc = 0; cc < fl.assoc_blocks(); ++cc)
                        scores[(tb + cc * pr + a - m) * nobs + i] += ra * u[cc];
                }
            }
        }
    });
}

index conditional_means_workspace_size(const Shape& s, const Threads& threads) noexcept {
    return index{s.nvar} * s.nvar + row_plan(s, threads).nthreads * scratch_size(s);
}

Status conditional_outcome_means(const Shape& s, index nobs, const int* y, const double* x,
                                 const double* beta, double* means, double* work, Poll poll,
                                 const Threads& threads) noexcept {
    const index m = s.nvar;
    double* th = work;
    double* scratch = th + m * m;
    if (s.nassoc == 0) theta_matrix(m, beta + form_layout(s).theta_base(), th);
    const BlockPlan plan = disjoint_blocks(row_plan(s, threads), nobs, 1);
    return for_each_block(plan, nobs, 0, nullptr, nullptr, poll,
                          [&](index begin, index end, double*, int thread) {
        const Scratch c = carve_scratch(s, scratch + thread * scratch_size(s));
        for (index i = begin; i < end; ++i) {
            std::uint32_t miss, one;
            row_masks(m, nobs, y, i, &miss, &one);
            const double* rth = read_row(s, beta, nobs, x, i, th, c);
            const Conditional cd = conditional(m, c.eta, rth, miss, one, c.f);
            conditional_stats(m, cd, miss, one, c.ect, c.stat, c.sub);
            for (index j = 0; j < m; ++j) means[j * nobs + i] = c.ect[j];
        }
    });
}

}  // namespace quorvel::engine
