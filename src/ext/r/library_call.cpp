// library_call.cpp - a long negative log-likelihood of the library (cloga_,
// clogb_, clogc_) that R can interrupt.  The library's routines never poll
// the host, so a call of minutes would hold the R thread; here the routine
// runs on a worker thread over its own copies of the inputs while the R
// thread waits in slices of 0.1 s and runs R's interrupt check between them.
// The routine, its inputs and so its bits are exactly those of a .Fortran
// call.
//
//   library_negll_start(addr, dims, y, x, beta)  starts the worker; returns
//       a handle.  addr: the routine's address in quorvel.so; dims =
//       integer(4): m, n, p, nint.
//   library_negll_wait(handle)  waits up to 0.1 s: the negative
//       log-likelihood once the worker is done, else NULL after R's interrupt
//       check (which may leave by a long jump).
//
// Ownership: the job (the copies, the pattern table, the result) is held
// twice, by the worker and by the handle, and freed by whichever lets go
// last: the worker when it ends, the handle when the result has been read or
// when R collects it (an interrupted wait leaves the handle to the garbage
// collector, and a worker still running then frees the job itself).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "ext/r/entry.h"
#include "quorvel.h"

namespace {

using negll_fn = decltype(&cloga_);

struct Job {
    std::atomic<int> holders;
    std::atomic<bool> done;
    negll_fn routine;
    int m, n, p, nint;
    int* y;
    double* x;
    double* beta;
    int* patterns;
    double negll;
};

void release(Job* job) noexcept {
    if (job->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::free(job->y);
    std::free(job->x);
    std::free(job->beta);
    std::free(job->patterns);
    job->~Job();
    std::free(job);
}

void run(Job* job) noexcept {
    job->routine(&job->m, &job->n, &job->p, &job->nint, job->y, job->x, job->beta,
                 job->patterns, &job->negll);
    job->done.store(true, std::memory_order_release);
    release(job);
}

// Starts the worker; false when no thread could be made (the job then runs
// on the caller's thread).
bool start_worker(Job* job) noexcept {
    try {
        std::thread(run, job).detach();
        return true;
    } catch (...) {
        return false;
    }
}

void* copy_of(const void* from, std::size_t bytes) noexcept {
    void* to = std::malloc(bytes > 0 ? bytes : 1);
    if (to != nullptr && bytes > 0) std::memcpy(to, from, bytes);
    return to;
}

void finalize(SEXP handle) {
    auto* job = static_cast<Job*>(R_ExternalPtrAddr(handle));
    if (job == nullptr) return;
    R_ClearExternalPtr(handle);
    release(job);
}

}  // namespace

extern "C" {

SEXP library_negll_start(SEXP addr, SEXP dims, SEXP y, SEXP x, SEXP beta) {
    if (TYPEOF(addr) != EXTPTRSXP || R_ExternalPtrAddrFn(addr) == nullptr)
        Rf_error("'addr' must be the address of a routine");
    if (TYPEOF(dims) != INTSXP || XLENGTH(dims) != 4) Rf_error("'dims' must be integer(4)");
    const int* d = INTEGER(dims);
    const int m = d[0], n = d[1], p = d[2];
    if (m < 1 || m > 30 || n < 0 || p < 0) Rf_error("'dims' out of range");
    if (TYPEOF(y) != INTSXP || XLENGTH(y) != static_cast<R_xlen_t>(n) * m)
        Rf_error("'y' must be an integer vector of length n m");
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != static_cast<R_xlen_t>(n) * p)
        Rf_error("'x' must be a double vector of length n p");
    if (TYPEOF(beta) != REALSXP) Rf_error("'beta' must be a double vector");
    void* raw = std::malloc(sizeof(Job));
    if (raw == nullptr) Rf_error("out of memory");
    Job* job = new (raw) Job;
    job->holders.store(2);
    job->done.store(false);
    job->routine = reinterpret_cast<negll_fn>(R_ExternalPtrAddrFn(addr));
    job->m = m;
    job->n = n;
    job->p = p;
    job->nint = d[3];
    job->negll = 0.0;
    job->y = static_cast<int*>(copy_of(INTEGER_RO(y), sizeof(int) * XLENGTH(y)));
    job->x = static_cast<double*>(copy_of(REAL_RO(x), sizeof(double) * XLENGTH(x)));
    job->beta = static_cast<double*>(copy_of(REAL_RO(beta), sizeof(double) * XLENGTH(beta)));
    job->patterns = static_cast<int*>(std::malloc(sizeof(int) * (std::size_t{1} << m) * m));
    if (job->y == nullptr || job->x == nullptr || job->beta == nullptr ||
        job->patterns == nullptr) {
        job->holders.store(1);
        release(job);
        Rf_error("out of memory");
    }
    SEXP handle = PROTECT(R_MakeExternalPtr(job, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(handle, finalize, TRUE);
    if (!start_worker(job)) run(job);
    UNPROTECT(1);
    return handle;
}

SEXP library_negll_wait(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP) Rf_error("'handle' must be an external pointer");
    auto* job = static_cast<Job*>(R_ExternalPtrAddr(handle));
    if (job == nullptr) Rf_error("the job has been read already");
    for (int slice = 0; slice < 20; ++slice) {
        if (job->done.load(std::memory_order_acquire)) {
            const double negll = job->negll;
            finalize(handle);
            return Rf_ScalarReal(negll);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    R_CheckUserInterrupt();  // may not return: the handle then goes to the collector
    return R_NilValue;
}

}  // extern "C"
