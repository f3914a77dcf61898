// blocks.cpp - the thread counts of the engine's block loop (blocks.h),
// compiled once, so that every caller sees the same OpenMP configuration.
#include "ext/engine/blocks.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace quorvel::engine {

int thread_count(const Threads& t) noexcept {
    const int c = t.count > 1 ? t.count : 1;
#ifdef _OPENMP
    const int limit = omp_get_thread_limit();
    return limit > 0 && c > limit ? limit : c;
#else
    (void)c;
    return 1;
#endif
}

int available_threads() noexcept {
#ifdef _OPENMP
    const int procs = omp_get_num_procs(), limit = omp_get_thread_limit();
    const int c = procs > 1 ? procs : 1;
    return limit > 0 && c > limit ? limit : c;
#else
    return 1;
#endif
}

index slot_count(const Threads& t) noexcept {
    const int c = thread_count(t);
    return c == 1 ? 1 : 2 * index{c};
}

int current_thread() noexcept {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

}  // namespace quorvel::engine
