// posterior_target.h - the joint model's log posterior as a sampler's
// target: l(beta) + log N(beta; mean, cov) and its gradient, both exact,
// from the derivative engine over the data grouped by distinct covariate
// row, on the threads it is given.  It has the two members the no-U-turn sampler asks of a target
// (ext/nuts/nuts.h): dim() and log_density(q, grad), NaN when the
// evaluation did not finish.
#ifndef QUORVEL_EXT_ENGINE_POSTERIOR_TARGET_H
#define QUORVEL_EXT_ENGINE_POSTERIOR_TARGET_H

#include <limits>

#include "ext/engine/engine.h"
#include "ext/engine/missing.h"

namespace quorvel::engine {

// With partly observed outcomes (partial non-null) the likelihood is the
// observed-data one of missing.h, and work holds partial_workspace_size
// (with the same threads) doubles; groups is then not read.
struct PosteriorTarget {
    Groups groups;
    NormalPrior prior;
    double* work;     // workspace_size(groups.shape, threads) doubles
    Poll poll;        // passed on to the engine's long evaluations
    Threads threads;  // of the engine's row sums: the bits do not depend on them
    const PartialGroups* partial = nullptr;
    index dim() const { return prior.dim; }
    double log_density(const double* q, double* grad) {
        double v = 0.0;
        const Status st =
            partial != nullptr
                ? partial_log_posterior(*partial, prior, q, &v, {grad, nullptr}, work, poll, threads)
                : log_posterior(groups, prior, q, &v, {grad, nullptr}, work, poll, threads);
        return st == Status::ok ? v : std::numeric_limits<double>::quiet_NaN();
    }
};

}  // namespace quorvel::engine

#endif
