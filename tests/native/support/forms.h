// forms.h - the three model forms as the tests reach them through the
// exported routines: the routines' types, each form's negative
// log-likelihood, log posterior and sampler, and its counts.  The counts
// follow the parameter layout of the forms (quorvel.h): model A has one
// coefficient vector (ncov), model B one per outcome (nvar ncov), model C
// an own intercept per outcome and shared slopes (nvar + ncov - 1); the
// prior dimension k adds nint, a full parameter vector the m(m - 1)/2 pairs.
#ifndef QUORVEL_TEST_SUPPORT_FORMS_H
#define QUORVEL_TEST_SUPPORT_FORMS_H

#include <algorithm>

#include "quorvel.h"

namespace quorvel_test {

using NegLL = decltype(&cloga_);
using LogPost = decltype(&logposta_);
using Sampler = decltype(&mha_);

// Interaction parameters of m outcomes; none for m < 2.
inline int pair_count(int m) { return m > 1 ? m * (m - 1) / 2 : 0; }

struct FormInfo {
    const char* name;
    NegLL negll;
    LogPost logpost;
    Sampler sampler;
    int min_ncov;  // model C has no slope for column 1 of x: ncov >= 1
    int coefficients(int m, int p) const {
        return name[0] == 'A' ? p : name[0] == 'B' ? m * p : m + p - 1;
    }
    int prior_dim(int m, int p, int nint) const { return coefficients(m, p) + nint; }
    int npar(int m, int p) const { return coefficients(std::max(m, 0), p) + pair_count(m); }
};

inline const FormInfo kForms[] = {{"A", cloga_, logposta_, mha_, 0},
                                  {"B", clogb_, logpostb_, mhb_, 0},
                                  {"C", clogc_, logpostc_, mhc_, 1}};

// The same forms as types, for typed tests over the three.
template <int I>
struct Model {
    static const FormInfo& info() { return kForms[I]; }
    static NegLL negll() { return kForms[I].negll; }
    static LogPost logpost() { return kForms[I].logpost; }
    static Sampler sampler() { return kForms[I].sampler; }
    static int coefficients(int m, int p) { return kForms[I].coefficients(m, p); }
    static int prior_dim(int m, int p, int nint) { return kForms[I].prior_dim(m, p, nint); }
    static int npar(int m, int p) { return kForms[I].npar(m, p); }
};
using ModelA = Model<0>;
using ModelB = Model<1>;
using ModelC = Model<2>;

}  // namespace quorvel_test

#endif
