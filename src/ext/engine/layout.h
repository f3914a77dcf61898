// layout.h - where each parameter of a model form sits in the parameter
// vector (the library's layout, inst/include/quorvel.h), for the package's
// native code that walks the linear predictors term by term: the exact
// engine and the pseudo-likelihood.
//
// eta_j = sum over t < p of beta[coef_of(s, j, t)] * value(t), value(t) the
// covariate x_t, or 1 for form C's intercept (t = 0); theta_jk (j < k) sits
// at theta_base(s) + model::pair_index(j, k, m).
#ifndef QUORVEL_EXT_ENGINE_LAYOUT_H
#define QUORVEL_EXT_ENGINE_LAYOUT_H

#include "ext/engine/engine.h"
#include "model/model.h"

namespace quorvel::engine {

inline index theta_base(const Shape& s) noexcept {
    switch (s.form) {
        case Form::A: return model::FormA::interaction_base(s.ncov, s.nvar);
        case Form::B: return model::FormB::interaction_base(s.ncov, s.nvar);
        case Form::C: return model::FormC::interaction_base(s.ncov, s.nvar);
    }
    return 0;
}

// The coefficient's position of term t of the linear predictor of outcome j.
inline index coef_of(const Shape& s, index j, index t) noexcept {
    switch (s.form) {
        case Form::A: return t;
        case Form::B: return j * s.ncov + t;
        case Form::C: return t == 0 ? j : index{s.nvar} - 1 + t;
    }
    return 0;
}

}  // namespace quorvel::engine

#endif
