/*
 * quorvel.h - the public interface of the quorvel library.
 *
 * quorvel evaluates and samples a joint model for several binary outcomes
 * observed together: observation i gets the outcome vector z the probability
 * exp(s_i(z)) / S_i with the pattern score
 *     s_i(z) = sum_j eta_ij z_j + sum_{j<k} theta_jk z_j z_k
 * and S_i the sum of exp(s_i(z)) over all 2^m patterns.  Three model forms
 * differ in how eta_ij is built from the covariates:
 *     A  one coefficient vector shared by all outcomes,
 *     B  an own coefficient vector per outcome,
 *     C  an own intercept per outcome, slopes shared by all outcomes.
 *
 * Calling convention (all 23 routines):
 *   - plain C linkage, lower-case names with a trailing underscore, so the
 *     host's Fortran interface (R's .Fortran) finds them;
 *   - every argument, scalars included, is passed by address;
 *   - matrices are column-major, an r-row matrix has leading dimension r;
 *   - Integer = int (32 bits), Real = float, Double = double;
 *   - the caller allocates every array, scratch included, with at least the
 *     size stated below; nothing is checked, nothing is allocated, nothing is
 *     thrown; inputs are never written and scratch content on entry is not
 *     used.
 *
 * Console lines.  Two conditions are reported, each by two lines printed
 * through the host's intpr_:
 *     "matrix is not positive definite" / "in chol subroutine"
 *         (cholesky_, rmvnorm_, and the samplers through cholesky_)
 *     "ERROR: inverting a zero matrix" / "in dludcmp subroutine"
 *         (dludcmp_, and everything that inverts through it)
 *
 * State.  The only state is the seed block rrunif_ of the uniform
 * generator: zero at load, unsynchronised.  Calls that draw variates or set
 * the seeds must not overlap in time.
 */
#ifndef QUORVEL_H
#define QUORVEL_H

#if defined(__GNUC__) || defined(__clang__)
#define QUORVEL_API __attribute__((visibility("default")))
#else
#define QUORVEL_API
#endif

#ifdef __cplusplus
#define QUORVEL_NOEXCEPT noexcept
extern "C" {
#else
#define QUORVEL_NOEXCEPT
#endif

/* ---- Seed block ------------------------------------------------------ */

/* The three seeds ix, iy, iz of the Wichmann-Hill generator, in that order,
 * 12 bytes.  Valid state: each member in 1 .. m-1 of its modulus (30269,
 * 30307, 30323).  The host may read and write the block directly. */
typedef struct quorvel_seed_block {
    int ix;
    int iy;
    int iz;
} quorvel_seed_block;

QUORVEL_API extern quorvel_seed_block rrunif_;

/* ---- Random variates -------------------------------------------------- */

/* setrand_: store seed1, seed2, seed3 in ix, iy, iz; not validated. */
QUORVEL_API void setrand_(const int* seed1, const int* seed2, const int* seed3) QUORVEL_NOEXCEPT;

/* runif_: advance the seed block one step (AS 183, Schrage's method) and
 * return the variate of that step, in [0, 1) from a valid state. */
QUORVEL_API float runif_(void) QUORVEL_NOEXCEPT;

/* ppnda_: the standard normal quantile of prob (AS 111 with single-precision
 * coefficients), rounded to Real; +99.9 for prob outside (0, 1). */
QUORVEL_API float ppnda_(const float* prob) QUORVEL_NOEXCEPT;

/* rnorm_: mean + sd * Z(u) rounded to Real, for one uniform variate u. */
QUORVEL_API float rnorm_(const double* mean, const double* sd) QUORVEL_NOEXCEPT;

/* normalvec_: zvec[ndim] (out) <- ndim standard normal variates, each a Real
 * widened to Double; draws ndim uniforms.  Nothing happens for ndim <= 0. */
QUORVEL_API void normalvec_(const int* ndim, double* zvec) QUORVEL_NOEXCEPT;

/* mvnchol_: one draw of N(mu, U'U) from the packed upper factor U.
 *   ndim             order n
 *   ufac[n(n+1)/2]   in: U, packed row by row from the diagonal
 *   mu[n]            in: mean
 *   zwork[n]         out: the n standard normal variates used
 *   xvec[n]          out: mu + U'z
 * Draws n uniforms; nothing happens for n <= 0. */
QUORVEL_API void mvnchol_(const int* ndim, const double* ufac, const double* mu,
                          double* zwork, double* xvec) QUORVEL_NOEXCEPT;

/* rmvnorm_: one draw of N(mu, sigma): factorises sigma[n*n] (upper triangle
 * read) into ufac[n(n+1)/2] exactly as cholesky_ does, printing its two
 * lines on failure, then draws with mvnchol_ from whatever the factorisation
 * left.  zwork[n], xvec[n] out. */
QUORVEL_API void rmvnorm_(const int* ndim, const double* mu, const double* sigma,
                          double* ufac, double* zwork, double* xvec) QUORVEL_NOEXCEPT;

/* ---- Dense linear algebra --------------------------------------------- */

/* cholesky_: A = U'U for symmetric positive definite a[n*n] (only the upper
 * triangle is read); ufac[n(n+1)/2] out, packed row by row.  A pivot <= 0
 * prints the two "chol" lines and stops, leaving the partial state. */
QUORVEL_API void cholesky_(const int* ndim, const double* a, double* ufac) QUORVEL_NOEXCEPT;

/* dludcmp_: Crout LU with partial pivoting on implicitly scaled rows.
 *   a[n*n]   in/out: the matrix; on return U on and above the diagonal, the
 *            multipliers of L below it
 *   indx[n]  out: pivot rows;  dsign out: +1 / -1 parity;  vv[n] scratch
 * A zero row prints the two "dludcmp" lines and returns with a and indx
 * unchanged.  An exactly zero pivot is replaced by 1e-22. */
QUORVEL_API void dludcmp_(double* a, const int* ndim, int* indx, double* dsign,
                          double* vv) QUORVEL_NOEXCEPT;

/* dlubksb_: solves A x = b in place in b[n], with a and indx from dludcmp_. */
QUORVEL_API void dlubksb_(const double* a, const int* ndim, const int* indx,
                          double* b) QUORVEL_NOEXCEPT;

/* invdet_: ainv[n*n] (out) <- inverse of a[n*n] (destroyed: its LU factors),
 * logdet (out) <- log|det a|; indx[n] out, vv[n] scratch.  If a has a zero
 * row, the two "dludcmp" lines are printed, logdet = -Inf and ainv is filled
 * with NaN (no inverse exists). */
QUORVEL_API void invdet_(double* a, const int* ndim, double* ainv, double* logdet,
                         int* indx, double* vv) QUORVEL_NOEXCEPT;

/* dmvn_: logdens (out) <- log N(xvec; mu, sigma) for xvec[n], mu[n],
 * sigma[n*n] (read only).  Scratch: vv[n], acopy[n*n] (LU of sigma on
 * return), ainv[n*n] (inverse of sigma on return), diff[n] (x - mu on
 * return), indx[n].  A sigma with a zero row gives logdens = NaN. */
QUORVEL_API void dmvn_(const int* ndim, const double* xvec, const double* mu,
                       const double* sigma, double* logdens, double* vv, double* acopy,
                       double* ainv, double* diff, int* indx) QUORVEL_NOEXCEPT;

/* ---- The model -------------------------------------------------------- */

/* permuta_: patterns[2^m * m] (out) <- the table of all binary patterns, row
 * r holding the binary digits of r-1, column 1 the most significant.
 * Nothing is written for nvar <= 0 or nvar >= 31. */
QUORVEL_API void permuta_(const int* nvar, int* patterns) QUORVEL_NOEXCEPT;

/* cloga_, clogb_, clogc_: negative log-likelihood of model A, B, C.
 *   nvar m, nobs n, ncov p        counts
 *   nint                          not read
 *   y[n*m]                        in: outcomes
 *   x[n*p]                        in: covariates (model C never reads column 1)
 *   beta                          in: parameters (A: p + m(m-1)/2,
 *                                 B: p*m + m(m-1)/2, C: m + p - 1 + m(m-1)/2)
 *   patterns[2^m * m]             out: rebuilt as the pattern table
 *   negll                         out: T_norm - (T_lin + T_int)          */
QUORVEL_API void cloga_(const int* nvar, const int* nobs, const int* ncov, const int* nint,
                        const int* y, const double* x, const double* beta, int* patterns,
                        double* negll) QUORVEL_NOEXCEPT;
QUORVEL_API void clogb_(const int* nvar, const int* nobs, const int* ncov, const int* nint,
                        const int* y, const double* x, const double* beta, int* patterns,
                        double* negll) QUORVEL_NOEXCEPT;
QUORVEL_API void clogc_(const int* nvar, const int* nobs, const int* ncov, const int* nint,
                        const int* y, const double* x, const double* beta, int* patterns,
                        double* negll) QUORVEL_NOEXCEPT;

/* logposta_, logpostb_, logpostc_: log posterior of model A, B, C under the
 * prior N(pmean, pcov) on the first k parameters, k = ncov + nint (A),
 * nvar*ncov + nint (B), nvar + ncov - 1 + nint (C).
 *   beta                 in: parameters;  pmean[k], pcov[k*k] in
 *   y[nobs*nvar], x[nobs*ncov] in
 *   patterns[2^m * m]    in: filled by the caller with permuta_
 *   logpost              out: (T_lin - T_norm) + T_int + log prior
 *   vv[k], acopy[k*k], ainv[k*k], diff[k], indx[k]   scratch of dmvn_ */
QUORVEL_API void logposta_(const int* ncov, const int* nint, const double* beta,
                           const double* pmean, const double* pcov, const int* nobs,
                           const int* nvar, const int* y, const double* x, const int* patterns,
                           double* logpost, double* vv, double* acopy, double* ainv,
                           double* diff, int* indx) QUORVEL_NOEXCEPT;
QUORVEL_API void logpostb_(const int* ncov, const int* nint, const double* beta,
                           const double* pmean, const double* pcov, const int* nobs,
                           const int* nvar, const int* y, const double* x, const int* patterns,
                           double* logpost, double* vv, double* acopy, double* ainv,
                           double* diff, int* indx) QUORVEL_NOEXCEPT;
QUORVEL_API void logpostc_(const int* ncov, const int* nint, const double* beta,
                           const double* pmean, const double* pcov, const int* nobs,
                           const int* nvar, const int* y, const double* x, const int* patterns,
                           double* logpost, double* vv, double* acopy, double* ainv,
                           double* diff, int* indx) QUORVEL_NOEXCEPT;

/* ---- Posterior simulation --------------------------------------------- */

/* mha_, mhb_, mhc_: random-walk Metropolis-Hastings chain of model A, B, C.
 *   niter, nburn, nthin   run lengths; T = nburn + niter iterations
 *   nsave                 rows of samples (its leading dimension)
 *   seed1..3              stored in the seed block at the start
 *   propcov[npar*npar]    in: proposal covariance (upper triangle read)
 *   ncov, nint, npar, nvar, nobs   counts; k as for the log posterior
 *   y, x                  in: data
 *   patterns[2^m * m]     out: filled once per run
 *   beta[npar]            in/out: start of the chain / final state
 *   prop[npar]            scratch: the last proposal on return
 *   pmean[k], pcov[k*k]   in: prior
 *   samples[nsave*npar]   out: the state after every iteration i > nburn
 *                         with i a multiple of nthin (nthin = -t stores as
 *                         t does); rows beyond nsave and nthin = 0 store
 *                         nothing
 *   accrate               out: acceptances / T
 *   ufac[npar(npar+1)/2], acopy[k*k], ainv[k*k], zwork[npar], vv[k],
 *   diff[k], indx[k]      scratch
 * Calls the host's rchkusr_ at the head of every iteration; the host may
 * leave the run there.  Each iteration draws npar + 1 uniforms. */
QUORVEL_API void mha_(const int* niter, const int* nburn, const int* nthin, const int* nsave,
                      const int* seed1, const int* seed2, const int* seed3,
                      const double* propcov, const int* ncov, const int* nint, const int* npar,
                      const int* nvar, const int* nobs, const int* y, const double* x,
                      int* patterns, double* beta, double* prop, const double* pmean,
                      const double* pcov, double* samples, double* accrate, double* ufac,
                      double* acopy, double* ainv, double* zwork, double* vv, double* diff,
                      int* indx) QUORVEL_NOEXCEPT;
QUORVEL_API void mhb_(const int* niter, const int* nburn, const int* nthin, const int* nsave,
                      const int* seed1, const int* seed2, const int* seed3,
                      const double* propcov, const int* ncov, const int* nint, const int* npar,
                      const int* nvar, const int* nobs, const int* y, const double* x,
                      int* patterns, double* beta, double* prop, const double* pmean,
                      const double* pcov, double* samples, double* accrate, double* ufac,
                      double* acopy, double* ainv, double* zwork, double* vv, double* diff,
                      int* indx) QUORVEL_NOEXCEPT;
QUORVEL_API void mhc_(const int* niter, const int* nburn, const int* nthin, const int* nsave,
                      const int* seed1, const int* seed2, const int* seed3,
                      const double* propcov, const int* ncov, const int* nint, const int* npar,
                      const int* nvar, const int* nobs, const int* y, const double* x,
                      int* patterns, double* beta, double* prop, const double* pmean,
                      const double* pcov, double* samples, double* accrate, double* ufac,
                      double* acopy, double* ainv, double* zwork, double* vv, double* diff,
                      int* indx) QUORVEL_NOEXCEPT;

/* hpd_: HPD and equal-tail intervals at level 1 - alpha of sample[nsample]
 * (sorted ascending in place).  lower[2], upper[2] out: element 1 the HPD
 * interval, element 2 the equal-tail interval.  A rank outside 1..n gives
 * NaN for that equal-tail limit; a negative window width gives a NaN HPD
 * interval; no window at all gives 0, 0. */
QUORVEL_API void hpd_(const int* nsample, const double* alpha, double* sample, double* lower,
                      double* upper) QUORVEL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_H */
