// posterior_target.h - the sampler's target for the joint model: the log
// posterior l(beta) + log N(beta; mean, cov) and its gradient, both exact,
// from the derivative engine over the data grouped by distinct covariate
// row.
#ifndef QUORVEL_EXT_NUTS_POSTERIOR_TARGET_H
#define QUORVEL_EXT_NUTS_POSTERIOR_TARGET_H

#include <limits>

#include "ext/engine/engine.h"
#include "ext/nuts/metric.h"

namespace quorvel::nuts {

struct PosteriorTarget {
    engine::Groups groups;
    engine::NormalPrior prior;
    double* work;        // engine::workspace_size(groups.shape) doubles
    engine::Poll poll;   // passed on to the engine's long evaluations
    idx dim() const { return prior.dim; }
    double log_density(const double* q, double* grad) {
        double v = 0.0;
        const engine::Status st =
            engine::log_posterior(groups, prior, q, &v, {grad, nullptr}, work, poll);
        return st == engine::Status::ok ? v : std::numeric_limits<double>::quiet_NaN();
    }
};

}  // namespace quorvel::nuts

#endif
