// alternate.cpp - two builds of the library side by side in one process:
// each exported routine that runs the model (the three likelihoods, log
// posteriors and samplers) and those its code shares (dmvn_, invdet_,
// hpd_), called alternately from both builds on the same data.
//
// Usage: alternate BASE.so NEW.so [rounds]     timing table
//        alternate LIB.so --once CASE          one call of CASE (callgrind)
//        alternate --list                      the case names
//
// Both shared objects are opened with RTLD_LOCAL, so each keeps its own
// symbols (and its own seed block); the host's two routines come from this
// executable (link it with -rdynamic).  Before timing, every case checks
// that both builds give the same bits for every output.
//
// Timing: each round times `reps` calls of BASE and of NEW in thread CPU
// time, in the order BASE, NEW on even rounds and NEW, BASE on odd ones, so
// that neither build always runs first.  Reported: the median over the
// rounds of the per-call times and of the per-round ratio NEW / BASE, and
// the quartiles of that ratio.
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quorvel.h"

// The loaded builds find this in the executable's dynamic symbols, so it needs C linkage. The
// empty body keeps console output out of the timings; the last parameter is the hidden length of a
// Fortran string.
extern "C" void intpr_(const char*, const int*, const int*, const int*, std::size_t) {}
extern "C" void rchkusr_(void) {}

namespace {

// The entry points of one build, looked up by name.
struct Build {
    // Not closed again: the function pointers that get returns stay usable until the process ends.
    void* handle = nullptr;
    // F is not checked against the symbol, so callers take it from the header's declaration by
    // decltype, which needs no definition at link time. A missing name ends the program, so no
    // caller tests for null.
    template <class F>
    F get(const char* name) const {
        void* p = dlsym(handle, name);
        if (p == nullptr) {
            std::fprintf(stderr, "alternate: %s not found\n", name);
            std::exit(2);
        }
        return reinterpret_cast<F>(p);
    }
};

Build open_build(const char* path) {
    Build b;
    // RTLD_NOW resolves the symbols here: a missing host routine fails at opening, and lazy
    // binding adds nothing to a timed call. The same file given twice yields one handle, hence one
    // copy of its static data.
    b.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (b.handle == nullptr) {
        std::fprintf(stderr, "alternate: %s\n", dlerror());
        std::exit(2);
    }
    return b;
}

// Only differences of two readings mean anything. Work done on other threads is not counted.
double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// A routine of one build bound to the case's data: run calls it, outputs
// gives every output of the latest call, for the comparison of the builds.
struct Call {
    // Both closures hold the same buffers through shared_ptr, which lives as long as either
    // closure and, unlike unique_ptr, can be copied into a std::function. Call run before outputs.
    std::function<void()> run;
    std::function<std::vector<double>()> outputs;
};

struct Case {
    std::string name;
    int reps;                                 // calls per build and round
    // Each bind draws its data afresh from a fixed seed, so two builds get equal inputs in
    // separate buffers.
    std::function<Call(const Build&)> bind;  // the call of that build
};

// Seeded data of the model, as the benchmarks draw it: column 1 of x all
// ones, the others N(0, 1); coefficients N(0, 0.3^2), interactions
// N(0, 0.2^2), outcomes fair coins.
struct Problem {
    // x is stored by column, n values for each of the p columns. beta holds the k - nint
    // coefficients first, then the nint interactions.
    int m, n, p, nint, k;
    std::vector<int> y;
    std::vector<double> x, beta;
};

// For m = 4, p = 3 this gives 3, 12 and 6 for A, B and C; with the 6 interactions, k is 9, 18 and
// 12. Any letter other than A or B counts as C.
int coefficients(char form, int m, int p) {
    return form == 'A' ? p : form == 'B' ? m * p : m + p - 1;
}

// The draws come from one generator in the order y, x, beta; reordering them changes the data of
// the cases that use it.
Problem problem(char form, int m, int n, int p, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Problem pr{m, n, p, m * (m - 1) / 2, 0, {}, {}, {}};
    pr.k = coefficients(form, m, p) + pr.nint;
    pr.y.resize(static_cast<std::size_t>(n) * m);
    for (int& v : pr.y) v = static_cast<int>(gen() & 1u);
    pr.x.resize(static_cast<std::size_t>(n) * p);
    // Drawn row by row but stored by column: with n = 500, row 2 of column 1 lands at 502.
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < p; ++c)
            pr.x[static_cast<std::size_t>(c) * n + i] = c == 0 ? 1.0 : normal(gen);
    pr.beta.resize(pr.k);
    for (int c = 0; c < pr.k; ++c) pr.beta[c] = (c < pr.k - pr.nint ? 0.3 : 0.2) * normal(gen);
    return pr;
}

std::vector<double> identity(int k, double scale) {
    std::vector<double> a(static_cast<std::size_t>(k) * k, 0.0);
    for (int i = 0; i < k; ++i) a[static_cast<std::size_t>(i) * k + i] = scale;
    return a;
}

std::string lower(char form) { return std::string(1, static_cast<char>(form - 'A' + 'a')); }

Case negll_case(char form, int m) {
    // The 2^m patterns double with each outcome, so the calls halve: 2500 at m = 4, 156 at m = 8,
    // 39 at m = 10, and never below one.
    const int reps = std::max(1, 40000 >> m);
    return {"clog" + lower(form) + "_/m=" + std::to_string(m), reps, [form, m](const Build& b) {
                // The type of cloga_ serves all three forms, which therefore must keep one
                // signature.
                auto f = b.get<decltype(&cloga_)>(("clog" + lower(form) + "_").c_str());
                auto pr = std::make_shared<Problem>(problem(form, m, 500, 3, 1000u + m));
                // 2^m rows by m columns, 10240 ints at m = 10. The zeros are passed as they stand;
                // only logpost_case fills the array beforehand.
                auto patterns = std::make_shared<std::vector<int>>((std::size_t{1} << m) * m);
                auto out = std::make_shared<double>(0.0);
                return Call{[f, pr, patterns, out] {
                                f(&pr->m, &pr->n, &pr->p, &pr->nint, pr->y.data(), pr->x.data(),
                                  pr->beta.data(), patterns->data(), out.get());
                            },
                            [out] { return std::vector<double>{*out}; }};
            }};
}

// The scratch arrays of the prior density and of the samplers.
struct Scratch {
    std::vector<double> vv, acopy, ainv, diff, zwork, ufac, prop;
    std::vector<int> indx;
    // ainv takes its size from acopy, which is safe to read only because acopy is declared first.
    // ufac holds a packed triangle, 171 values for npar = 18.
    explicit Scratch(int k, int npar)
        : vv(k), acopy(static_cast<std::size_t>(k) * k), ainv(acopy.size()), diff(k),
          zwork(npar), ufac(static_cast<std::size_t>(npar) * (npar + 1) / 2), prop(npar),
          indx(k) {}
};

Case logpost_case(char form, int m) {
    const int reps = std::max(1, 40000 >> m);
    return {"logpost" + lower(form) + "_/m=" + std::to_string(m), reps,
            [form, m](const Build& b) {
                auto f = b.get<decltype(&logposta_)>(("logpost" + lower(form) + "_").c_str());
                auto pr = std::make_shared<Problem>(problem(form, m, 500, 3, 2000u + m));
                auto patterns = std::make_shared<std::vector<int>>((std::size_t{1} << m) * m);
                // Filled once by the same build's permuta_, at binding, so the timed calls do not
                // include it.
                b.get<decltype(&permuta_)>("permuta_")(&pr->m, patterns->data());
                auto pmean = std::make_shared<std::vector<double>>(pr->k, 0.0);
                // Prior mean 0 and variance 4 for every parameter.
                auto pcov = std::make_shared<std::vector<double>>(identity(pr->k, 4.0));
                auto w = std::make_shared<Scratch>(pr->k, pr->k);
                auto out = std::make_shared<double>(0.0);
                return Call{[f, pr, patterns, pmean, pcov, w, out] {
                                f(&pr->p, &pr->nint, pr->beta.data(), pmean->data(), pcov->data(),
                                  &pr->n, &pr->m, pr->y.data(), pr->x.data(), patterns->data(),
                                  out.get(), w->vv.data(), w->acopy.data(), w->ainv.data(),
                                  w->diff.data(), w->indx.data());
                            },
                            [out] { return std::vector<double>{*out}; }};
            }};
}

Case sampler_case(char form, int m, int niter) {
    // Work grows with niter and, above m = 4, with the patterns: niter = 200 gives 20 calls at m =
    // 4 and one at m = 8. The inner max prevents a negative shift, which is undefined.
    const int reps = std::max(1, 4000 / (niter << std::max(0, m - 4)));
    return {"mh" + lower(form) + "_/m=" + std::to_string(m) + ",niter=" + std::to_string(niter),
            reps, [form, m, niter](const Build& b) {
                auto f = b.get<decltype(&mha_)>(("mh" + lower(form) + "_").c_str());
                auto pr = std::make_shared<Problem>(problem(form, m, 500, 3, 3000u + m));
                // Kept apart because beta is passed to the sampler as writable state; run copies
                // this back first, so each repetition starts from the same point.
                auto start = std::make_shared<std::vector<double>>(pr->beta);
                auto patterns = std::make_shared<std::vector<int>>((std::size_t{1} << m) * m);
                auto pmean = std::make_shared<std::vector<double>>(pr->k, 0.0);
                auto pcov = std::make_shared<std::vector<double>>(identity(pr->k, 4.0));
                // Variance 0.0004 is a proposal standard deviation of 0.02 for each parameter.
                auto propcov = std::make_shared<std::vector<double>>(identity(pr->k, 0.0004));
                auto samples = std::make_shared<std::vector<double>>(
                    static_cast<std::size_t>(niter) * pr->k);
                auto w = std::make_shared<Scratch>(pr->k, pr->k);
                auto accrate = std::make_shared<double>(0.0);
                return Call{[f, pr, start, patterns, pmean, pcov, propcov, samples, w, niter,
                             accrate] {
                                // With no burn-in and no thinning, niter draws are kept, matching
                                // the niter rows of samples. The fixed seeds give each call the
                                // same inputs.
                                const int nburn = 0, nthin = 1, s1 = 11, s2 = 22, s3 = 33;
                                std::copy(start->begin(), start->end(), pr->beta.begin());
                                f(&niter, &nburn, &nthin, &niter, &s1, &s2, &s3, propcov->data(),
                                  &pr->p, &pr->nint, &pr->k, &pr->m, &pr->n, pr->y.data(),
                                  pr->x.data(), patterns->data(), pr->beta.data(),
                                  w->prop.data(), pmean->data(), pcov->data(), samples->data(),
                                  accrate.get(), w->ufac.data(), w->acopy.data(), w->ainv.data(),
                                  w->zwork.data(), w->vv.data(), w->diff.data(), w->indx.data());
                            },
                            [pr, samples, accrate] {
                                // Draws, final beta and acceptance rate go into one vector, so a
                                // single same_bits call compares them all.
                                std::vector<double> out(*samples);
                                out.insert(out.end(), pr->beta.begin(), pr->beta.end());
                                out.push_back(*accrate);
                                return out;
                            }};
            }};
}

// A well-conditioned k x k covariance: identity plus a small symmetric part.
std::vector<double> covariance(int k, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-0.1, 0.1);
    std::vector<double> a = identity(k, 1.0);
    // One draw fills both (i, j) and (j, i), keeping the matrix symmetric. Entries stay within 0.1
    // / k, so a row's off-diagonal sum is below 0.1 against a diagonal of 1, which makes it
    // positive definite. For k = 6 that sum is at most about 0.083.
    for (int i = 0; i < k; ++i)
        for (int j = i + 1; j < k; ++j)
            a[static_cast<std::size_t>(i) * k + j] = a[static_cast<std::size_t>(j) * k + i] =
                u(gen) / k;
    return a;
}

Case dmvn_case(int k) {
    // Scaled for cubic work: 925 calls at k = 6 and 14 at k = 24.
    return {"dmvn_/k=" + std::to_string(k), std::max(1, 200000 / (k * k * k)), [k](const Build& b) {
                auto f = b.get<decltype(&dmvn_)>("dmvn_");
                auto sigma = std::make_shared<std::vector<double>>(covariance(k, 4000u + k));
                auto x = std::make_shared<std::vector<double>>(k, 0.5);
                auto mu = std::make_shared<std::vector<double>>(k, -0.25);
                auto w = std::make_shared<Scratch>(k, k);
                auto out = std::make_shared<double>(0.0);
                return Call{[f, k, sigma, x, mu, w, out] {
                                f(&k, x->data(), mu->data(), sigma->data(), out.get(),
                                  w->vv.data(), w->acopy.data(), w->ainv.data(), w->diff.data(),
                                  w->indx.data());
                            },
                            [out] { return std::vector<double>{*out}; }};
            }};
}

Case invdet_case(int k) {
    return {"invdet_/k=" + std::to_string(k), std::max(1, 200000 / (k * k * k)),
            [k](const Build& b) {
                auto f = b.get<decltype(&invdet_)>("invdet_");
                auto sigma = std::make_shared<std::vector<double>>(covariance(k, 5000u + k));
                auto w = std::make_shared<Scratch>(k, k);
                auto logdet = std::make_shared<double>(0.0);
                return Call{[f, k, sigma, w, logdet] {
                                // The matrix argument is writable, so it is restored before every
                                // call; both builds pay for this copy in their times.
                                std::copy(sigma->begin(), sigma->end(), w->acopy.begin());
                                f(w->acopy.data(), &k, w->ainv.data(), logdet.get(),
                                  w->indx.data(), w->vv.data());
                            },
                            [w, logdet] {
                                // The working matrix is compared along with the inverse and the
                                // log determinant: 73 values for k = 6.
                                std::vector<double> out(w->ainv);
                                out.insert(out.end(), w->acopy.begin(), w->acopy.end());
                                out.push_back(*logdet);
                                return out;
                            }};
            }};
}

Case hpd_case(int n) {
    return {"hpd_/n=" + std::to_string(n), std::max(1, 2000000 / n), [n](const Build& b) {
                auto f = b.get<decltype(&hpd_)>("hpd_");
                auto draws = std::make_shared<std::vector<double>>(n);
                std::mt19937 gen(6000u + n);
                std::normal_distribution<double> normal(0.0, 1.0);
                for (double& v : *draws) v = normal(gen);
                auto sample = std::make_shared<std::vector<double>>(n);
                // Two doubles for each of the two output arguments, which start at l and l + 2.
                auto limits = std::make_shared<std::vector<double>>(4, 0.0);
                return Call{[f, n, draws, sample, limits] {
                                // The routine gets the sample as writable memory, so each call
                                // starts from the draws in their original order.
                                std::copy(draws->begin(), draws->end(), sample->begin());
                                const double alpha = 0.05;
                                double* l = limits->data();
                                f(&n, &alpha, sample->data(), l, l + 2);
                            },
                            [sample, limits] {
                                std::vector<double> out(*limits);
                                out.insert(out.end(), sample->begin(), sample->end());
                                return out;
                            }};
            }};
}

// Only names, counts and closures are built here; data is drawn at bind, which keeps --list cheap.
// Names must differ, since --once runs the first match.
std::vector<Case> cases() {
    std::vector<Case> c;
    for (char form : {'A', 'B', 'C'})
        for (int m : {4, 8, 10}) c.push_back(negll_case(form, m));
    for (char form : {'A', 'B', 'C'})
        for (int m : {4, 8}) c.push_back(logpost_case(form, m));
    for (char form : {'A', 'B', 'C'}) c.push_back(sampler_case(form, 4, 200));
    for (int k : {6, 24}) c.push_back(dmvn_case(k));
    for (int k : {6, 24}) c.push_back(invdet_case(k));
    c.push_back(hpd_case(100000));
    return c;
}

// Stricter than ==: 0.0 and -0.0 differ, while NaNs with equal bits match. The empty test keeps a
// null pointer out of memcmp.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Takes a copy, so the caller's order survives the sort. v must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// Nearest rank, without interpolation: for 31 values, q = 0.25 picks v[8] and q = 0.75 picks
// v[23].
double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Case> all = cases();
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Case& c : all) std::printf("%s\n", c.name.c_str());
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[2], "--once") == 0) {
        const Build b = open_build(argv[1]);
        for (const Case& c : all)
            if (c.name == argv[3]) {
                // The temporary Call, and with it the data, lives until run returns.
                c.bind(b).run();
                return 0;
            }
        std::fprintf(stderr, "alternate: no case %s\n", argv[3]);
        return 2;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: alternate BASE.so NEW.so [rounds] | LIB.so --once CASE | --list\n");
        return 2;
    }
    const Build base = open_build(argv[1]), next = open_build(argv[2]);
    // With the default 31, an odd count, each median is a value actually measured.
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 31;
    std::printf("%-24s %12s %12s %9s %17s\n", "routine", "base (us)", "new (us)", "new/base",
                "ratio quartiles");
    int status = 0;
    for (const Case& c : all) {
        // Index 0 is BASE and 1 is NEW throughout the loop.
        Call calls[2] = {c.bind(base), c.bind(next)};
        // Besides supplying the outputs to compare, these untimed calls touch code and buffers
        // before the timing begins.
        calls[0].run();
        calls[1].run();
        if (!same_bits(calls[0].outputs(), calls[1].outputs())) {
            std::printf("%-24s outputs differ between the builds\n", c.name.c_str());
            // Remembered as exit status 1; the case gets no timings, but the remaining cases still
            // run.
            status = 1;
            continue;
        }
        std::vector<double> t[2], ratio;
        for (int r = 0; r < rounds; ++r) {
            double per_call[2];
            for (int s = 0; s < 2; ++s) {
                // k names the build and s the position: in round 1, s = 0 gives k = 1, so NEW runs
                // first. Storing by k keeps the ratio NEW / BASE in either order.
                const int k = (r % 2 == 0) ? s : 1 - s;
                const double t0 = thread_seconds();
                for (int i = 0; i < c.reps; ++i) calls[k].run();
                per_call[k] = (thread_seconds() - t0) / c.reps;
                t[k].push_back(per_call[k]);
            }
            ratio.push_back(per_call[1] / per_call[0]);
        }
        // The third figure is the median of the per-round ratios, so it need not equal the
        // quotient of the two medians before it.
        std::printf("%-24s %12.2f %12.2f %9.3f    %.3f .. %.3f\n", c.name.c_str(),
                    1e6 * median(t[0]), 1e6 * median(t[1]), median(ratio),
                    quantile(ratio, 0.25), quantile(ratio, 0.75));
        // Shows each row as it is finished, even when stdout is a pipe or file.
        std::fflush(stdout);
    }
    return status;
}
