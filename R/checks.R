# Argument checking.  The native routines check nothing: every size, type and
# value that reaches them is checked here first, and a bad one stops with an
# error of class "qv_bad_argument" whose message starts with the argument's
# name and says what is wrong.  The condition also carries the name in its
# `arg` field.  None of these functions modifies its input: each returns
# its converted value (the input itself where nothing needs converting, so
# that large data are not copied; R copies it if it is modified later).

# Largest number of outcomes accepted, and the largest count of pattern
# scores (observations x 2^m) accepted for one likelihood evaluation.  The
# pattern table of m outcomes holds 2^m * m Integers; one evaluation forms
# n * 2^m pattern scores.
max_outcomes <- 20L
max_pattern_scores <- 2^27
# Measured cost of one pattern score of the native likelihood on a current
# x86-64 core (17 ns for 8 outcomes, 28 ns for 12, with 3 covariates), for
# the estimate in the refusal message: a rough figure that grows with the
# number of outcomes and covariates.
seconds_per_pattern_score <- 25e-9

qv_abort <- function(arg, problem, what = NULL) {
  msg <- paste0("'", arg, "'", if (!is.null(what)) paste0(" ", what), " ", problem)
  cnd <- structure(class = c("qv_bad_argument", "error", "condition"),
                   list(message = msg, call = NULL, arg = arg))
  stop(cnd)
}

# Describes the kind of a bad object for a message: "a character vector",
# "a list", "NULL", ...
describe_kind <- function(v) {
  if (is.null(v)) return("NULL")
  if (is.factor(v)) return("a factor")
  if (is.data.frame(v)) return("a data frame")
  if (is.list(v)) return("a list")
  kind <- typeof(v)
  if (kind == "double") kind <- "numeric"
  shape <- if (is.matrix(v)) "matrix" else if (is.array(v)) "array" else "vector"
  paste(if (substr(kind, 1L, 1L) %in% c("a", "e", "i", "o", "u")) "an" else "a", kind, shape)
}

# "1 interaction", "3 interactions".
count_of <- function(n, what) {
  paste0(format_count(n), " ", what, if (n == 1) "" else "s")
}

#' A single TRUE or FALSE
#'
#' `check_flag(v, name)` returns `v` after checking that it is TRUE or FALSE.
#' @noRd
check_flag <- function(v, name) {
  if (!is.logical(v) || length(v) != 1L || is.na(v)) {
    qv_abort(name, paste0("must be TRUE or FALSE, not ",
                          if (is.logical(v) && length(v) == 1L) "NA" else describe_kind(v)))
  }
  v
}

# Position of the first value that is NA, NaN or infinite, as "element 3" or
# "row 2, column 1"; NULL when every value is finite.
first_nonfinite <- function(v) {
  bad <- which(!is.finite(v))
  if (length(bad) == 0L) return(NULL)
  describe_position(v, bad[1L])
}

describe_position <- function(v, i) {
  value <- v[i]
  what <- if (is.na(value) && !is.nan(value)) "NA" else format(value)
  if (is.matrix(v)) {
    r <- (i - 1L) %% nrow(v) + 1L
    c <- (i - 1L) %/% nrow(v) + 1L
    cn <- colnames(v)[c]
    sprintf("%s at row %d, column %d%s", what, r, c,
            if (!is.null(cn) && !is.na(cn) && nzchar(cn)) paste0(" ('", cn, "')") else "")
  } else {
    sprintf("%s at element %d", what, i)
  }
}

is_whole <- function(v) is.finite(v) & v == trunc(v)

#' Model form
#'
#' `check_form(form)` returns "A", "B" or "C" (case is ignored).
#' @noRd
check_form <- function(form) {
  if (!is.character(form) || length(form) != 1L || is.na(form) ||
      !(toupper(form) %in% c("A", "B", "C"))) {
    shown <- if (is.character(form) && length(form) == 1L) paste0("\"", form, "\"")
             else describe_kind(form)
    qv_abort("form", paste0("must be one of \"A\", \"B\" or \"C\", not ", shown))
  }
  toupper(form)
}

#' A single whole number
#'
#' `check_count(v, name, min = 1)` returns `v` as an integer after checking
#' that it is one finite whole number, at least `min` and within R's integer
#' range.
#' @noRd
check_count <- function(v, name, min = 1) {
  if (!is.numeric(v) || length(v) != 1L || !is.null(dim(v))) {
    qv_abort(name, paste0("must be a single whole number, not ", describe_kind(v),
                          if (is.numeric(v)) paste0(" of length ", length(v))))
  }
  if (!is.finite(v)) qv_abort(name, paste0("must be a finite whole number, not ", format(v)))
  if (v != trunc(v)) qv_abort(name, paste0("must be a whole number, not ", format(v)))
  if (v < min) qv_abort(name, paste0("must be at least ", min, ", not ", format(v)))
  if (v > .Machine$integer.max) {
    qv_abort(name, paste0("must be at most ", .Machine$integer.max, ", not ", format(v)))
  }
  as.integer(v)
}

#' A numeric vector of given length
#'
#' `check_vector(v, len, name)` returns `v` as a plain double vector (names
#' and attributes dropped) after checking its type, length and that every
#' element is finite.
#' @noRd
check_vector <- function(v, len, name) {
  if (!is.numeric(v) || is.factor(v)) {
    qv_abort(name, paste0("must be a numeric vector, not ", describe_kind(v)))
  }
  d <- dim(v)
  if (!is.null(d) && sum(d != 1L) > 1L) {
    qv_abort(name, paste0("must be a vector, not a ", paste(d, collapse = " x "), " array"))
  }
  if (length(v) != len) {
    qv_abort(name, sprintf("must have length %d, not %d", len, length(v)))
  }
  pos <- first_nonfinite(as.vector(v))
  if (!is.null(pos)) qv_abort(name, paste0("must be finite: found ", pos))
  as.double(as.vector(v))
}

#' A numeric matrix of given shape
#'
#' `check_matrix(mat, nrow, ncol, name)` returns `mat` as a double matrix
#' without dimnames; `nrow` or `ncol` NULL accepts any extent.  A plain
#' number counts as a 1 x 1 matrix.
#' @noRd
check_matrix <- function(mat, nrow, ncol, name) {
  if (!is.numeric(mat) || is.data.frame(mat)) {
    qv_abort(name, paste0("must be a numeric matrix, not ", describe_kind(mat)))
  }
  if (is.null(dim(mat)) && length(mat) == 1L) mat <- matrix(mat, 1L, 1L)
  if (!is.matrix(mat)) {
    qv_abort(name, paste0("must be a numeric matrix, not ", describe_kind(mat),
                          " of length ", length(mat)))
  }
  want_r <- if (is.null(nrow)) base::nrow(mat) else nrow
  want_c <- if (is.null(ncol)) base::ncol(mat) else ncol
  if (base::nrow(mat) != want_r || base::ncol(mat) != want_c) {
    qv_abort(name, sprintf("must be a %s x %s matrix, not %d x %d",
                           if (is.null(nrow)) "n" else nrow,
                           if (is.null(ncol)) "p" else ncol,
                           base::nrow(mat), base::ncol(mat)))
  }
  pos <- first_nonfinite(mat)
  if (!is.null(pos)) qv_abort(name, paste0("must be finite: found ", pos))
  out <- matrix(as.double(mat), base::nrow(mat), base::ncol(mat))
  out
}

#' A symmetric positive definite matrix
#'
#' `check_spd(mat, k, name)` returns `mat` as a k x k double matrix after
#' checking that it is finite, symmetric (to a relative tolerance of 100
#' machine epsilons, as [isSymmetric()]) and positive definite (R's own
#' [chol()] succeeds).
#' @noRd
check_spd <- function(mat, k, name) {
  out <- check_matrix(mat, k, k, name)
  if (!isSymmetric(out)) {
    d <- abs(out - t(out))
    i <- which(d == max(d), arr.ind = TRUE)[1L, ]
    qv_abort(name, sprintf(paste("must be symmetric: element [%d, %d] is %s but",
                                 "element [%d, %d] is %s"),
                           i[1L], i[2L], format(out[i[1L], i[2L]]),
                           i[2L], i[1L], format(out[i[2L], i[1L]])))
  }
  ok <- tryCatch({
    chol(out)
    TRUE
  }, error = function(e) FALSE)
  if (!ok) {
    ev <- min(eigen(out, symmetric = TRUE, only.values = TRUE)$values)
    qv_abort(name, sprintf(paste("must be positive definite: its smallest",
                                 "eigenvalue is %s"), format(ev, digits = 4)))
  }
  out
}

#' Outcomes and covariates
#'
#' `check_design(y, x)` returns list(y = integer n x m matrix, x = double
#' n x p matrix).  `y` may be a matrix, a data frame of numeric or logical
#' columns, or a vector (one outcome); its values must be 0 or 1 (or FALSE,
#' TRUE).  `x` may be a matrix, a data frame of numeric columns or a vector
#' (one covariate); p = 0 columns is allowed.  `ylab`, `xlab` name the
#' arguments in the messages.
#' @noRd
check_design <- function(y, x, ylab = "y", xlab = "x", ywhat = NULL, xwhat = NULL,
                         na_ok = FALSE) {
  y <- as_plain_matrix(y, ylab, allow_logical = TRUE, what = ywhat)
  x <- as_plain_matrix(x, xlab, allow_logical = FALSE, what = xwhat)
  if (nrow(y) < 1L) qv_abort(ylab, "has no rows: at least one observation is needed", ywhat)
  if (ncol(y) < 1L) qv_abort(ylab, "has no columns: at least one outcome is needed", ywhat)
  if (!only_binary(y, na_ok)) {
    pos <- first_nonfinite(if (na_ok) replace(y, is.na(y) & !is.nan(y), 0) else y)
    if (!is.null(pos)) qv_abort(ylab, paste0("must hold only 0 and 1: found ", pos), ywhat)
    bad <- which(y != 0 & y != 1)
    qv_abort(ylab, paste0("must hold only 0 and 1: found ", describe_position(y, bad[1L]),
                          if (length(bad) > 1L) sprintf(" (and %d more)", length(bad) - 1L)),
             ywhat)
  }
  if (nrow(x) != nrow(y)) {
    qv_abort(xlab, sprintf("must have as many rows as '%s' (%d), not %d",
                           ylab, nrow(y), nrow(x)), xwhat)
  }
  pos <- if (all_finite(x)) NULL else first_nonfinite(x)
  if (!is.null(pos)) {
    qv_abort(xlab, paste0("must be finite: found ", pos,
                          if (anyNA(x)) paste("; drop the rows with missing covariates first,",
                                              "e.g. with x[complete.cases(x), ]") else ""),
             xwhat)
  }
  list(y = plain_matrix(y, "integer"), x = plain_matrix(x, "double"))
}

# TRUE when every value of y is 0 or 1 (NA too, when na_ok, but not NaN):
# the test of check_design in a few passes that allocate at most one
# logical vector at a time, without the vectors of positions it builds to
# name a bad value.
only_binary <- function(y, na_ok) {
  nas <- anyNA(y)
  if (nas && (!na_ok || is.double(y) && any(is.nan(y)))) return(FALSE)
  if (is.logical(y)) return(TRUE)
  if (is.integer(y) && !nas) {
    # min() and max(), not range(), which copies y
    return(min(y) >= 0L && max(y) <= 1L)
  }
  seen <- if (nas) sum(!is.na(y)) else length(y)
  sum(y == 0, na.rm = TRUE) + sum(y == 1, na.rm = TRUE) == seen
}

# TRUE when no value of x is NA, NaN or infinite; a double x whose sum
# overflows is left to first_nonfinite().
all_finite <- function(x) if (is.integer(x)) !anyNA(x) else is.finite(sum(x))

# The values of matrix v with storage mode `mode`, its dim and nothing
# else: v itself when it is that already (no copy of the data).
plain_matrix <- function(v, mode) {
  if (storage.mode(v) != mode) storage.mode(v) <- mode
  if (!identical(attributes(v), list(dim = dim(v)))) attributes(v) <- list(dim = dim(v))
  v
}

# A matrix, data frame or vector turned into a plain matrix of its values,
# keeping column names; anything else (character, factor, list, complex)
# stops naming `lab`.
as_plain_matrix <- function(v, lab, allow_logical, what = NULL) {
  ok_type <- function(col) (is.numeric(col) || allow_logical && is.logical(col)) &&
    !is.factor(col)
  want <- if (allow_logical) "numeric or logical" else "numeric"
  if (is.data.frame(v)) {
    bad <- names(v)[!vapply(v, ok_type, logical(1))]
    if (length(bad) > 0L) {
      qv_abort(lab, sprintf("must have %s columns only: column '%s' is %s",
                            want, bad[1L], describe_kind(v[[bad[1L]]])), what)
    }
    nm <- names(v)
    v <- if (ncol(v) > 0L) as.matrix(v) else matrix(0, nrow(v), 0L)
    colnames(v) <- nm
    return(v)
  }
  if (!ok_type(v) || is.list(v) || is.array(v) && !is.matrix(v)) {
    qv_abort(lab, paste0("must be a ", want, " matrix, not ", describe_kind(v)), what)
  }
  if (!is.matrix(v)) {
    v <- matrix(v, ncol = 1L)
  }
  v
}

#' The cost of the pattern table
#'
#' `check_patterns_cost(m, n, name = "y")` stops when m outcomes are too many: the table
#' of 2^m patterns (4 * m * 2^m bytes) or the n * 2^m pattern scores of one
#' likelihood evaluation.  The message says what the table and one
#' evaluation would cost.  Returns m invisibly.
#' @noRd
check_patterns_cost <- function(m, n = 1, name = "y") {
  rows <- 2^m
  bytes <- 4 * m * rows
  scores <- n * rows
  if (m > max_outcomes || scores > max_pattern_scores) {
    qv_abort(name, sprintf(paste(
      "asks for %d outcomes, too many: the likelihood sums over all 2^%d = %s",
      "patterns, so its pattern table would take %s and one evaluation over",
      "%s observations would form %s pattern scores (about %s, where a fit needs",
      "hundreds of evaluations and a chain one per iteration); quorvel accepts",
      "at most %d outcomes and %s pattern scores per evaluation"),
      m, m, format_count(rows), format_bytes(bytes), format_count(n),
      format_count(scores), format_seconds(scores * seconds_per_pattern_score),
      max_outcomes, format_count(max_pattern_scores)))
  }
  invisible(m)
}

format_count <- function(v) format(v, big.mark = ",", scientific = FALSE, trim = TRUE)

format_bytes <- function(b) {
  units <- c("bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB")
  e <- if (b < 1024) 0 else min(floor(log(b, 1024)), length(units) - 1)
  if (e == 0) paste(format_count(b), "bytes") else sprintf("%.1f %s", b / 1024^e, units[e + 1])
}

format_seconds <- function(s) {
  if (s < 60) return(sprintf("%.2g seconds", s))
  if (s < 3600) return(sprintf("%.1f minutes", s / 60))
  if (s < 86400 * 2) return(sprintf("%.1f hours", s / 3600))
  if (s < 86400 * 365 * 2) return(sprintf("%.1f days", s / 86400))
  sprintf("%.3g years", s / (86400 * 365.25))
}

#' Seeds of the uniform generator
#'
#' `check_seed(seed, name = "seed")` returns an integer vector of three
#' valid seeds (ix, iy, iz), each in 1 .. modulus - 1 of its component
#' (30269, 30307, 30323).  `seed` is either the three seeds themselves or
#' one whole number s >= 1, which stands for the seeds
#' (1 + s mod 30268, 1 + (3s + 1) mod 30306, 1 + (7s + 2) mod 30322).
#' @noRd
check_seed <- function(seed, name = "seed") {
  moduli <- c(30269, 30307, 30323)
  if (!is.numeric(seed) || !(length(seed) %in% c(1L, 3L)) || !is.null(dim(seed))) {
    qv_abort(name, paste0("must be one whole number or three whole numbers, not ",
                          describe_kind(seed),
                          if (is.numeric(seed)) paste0(" of length ", length(seed))))
  }
  if (!all(is_whole(seed))) {
    qv_abort(name, paste0("must hold whole numbers: found ",
                          describe_position(seed, which(!is_whole(seed))[1L])))
  }
  if (length(seed) == 1L) {
    if (seed < 1 || seed > .Machine$integer.max) {
      qv_abort(name, sprintf("must be between 1 and %d, not %s", .Machine$integer.max,
                             format(seed)))
    }
    s <- as.double(seed)
    return(as.integer(c(1 + s %% 30268, 1 + (3 * s + 1) %% 30306, 1 + (7 * s + 2) %% 30322)))
  }
  bad <- which(seed < 1 | seed > moduli - 1)
  if (length(bad) > 0L) {
    i <- bad[1L]
    qv_abort(name, sprintf("element %d must be between 1 and %d, not %s",
                           i, moduli[i] - 1, format(seed[i])))
  }
  as.integer(seed)
}

#' Prior of the parameter vector
#'
#' `check_prior(prior_mean, prior_cov, k)` returns list(mean, cov) of the
#' multivariate normal prior over the k parameters.  NULL gives the default:
#' mean 0 and covariance 100 times the identity (standard deviation 10 per
#' parameter, independent).  A single number is recycled to every
#' parameter (mean) or taken as the common variance (covariance).
#' @noRd
check_prior <- function(prior_mean, prior_cov, k) {
  if (is.null(prior_mean)) prior_mean <- rep(0, k)
  else if (is.numeric(prior_mean) && length(prior_mean) == 1L && k > 1L) {
    prior_mean <- rep(prior_mean, k)
  }
  if (is.null(prior_cov)) prior_cov <- diag(100, k)
  else if (is.numeric(prior_cov) && length(prior_cov) == 1L && is.null(dim(prior_cov)) &&
           k > 1L) {
    prior_cov <- diag(prior_cov, k)
  }
  list(mean = check_vector(prior_mean, k, "prior_mean"),
       cov = check_spd(prior_cov, k, "prior_cov"))
}

#' Parameter count of a form
#'
#' `form_dim(form, m, p, r)` is the length k of the parameter vector:
#' p + m(m-1)/2 (A), m p + m(m-1)/2 (B), m + p - 1 + m(m-1)/2 (C), with
#' r m(m-1)/2 interactions in place of m(m-1)/2 for r > 0 association
#' columns (R/assoc.R).
#' @noRd
form_dim <- function(form, m, p, r = 0L) {
  nint <- m * (m - 1) / 2 * max(r, 1L)
  as.integer(switch(form,
                    A = p + nint,
                    B = m * p + nint,
                    C = m + p - 1 + nint))
}

#' The parameter vector of a form
#'
#' `check_beta(beta, form, m, p, name = "beta", pn = NULL)` checks a
#' parameter vector (or start vector) of form `form` for m outcomes and p
#' covariate columns; a wrong length is explained by the form's count.
#' When `beta` has names and `pn` (the parameter names) is given, the names
#' must be the parameter names in some order, and the result is in the
#' order of `pn`.
#' @noRd
check_beta <- function(beta, form, m, p, name = "beta", pn = NULL, r = 0L) {
  k <- form_dim(form, m, p, r)
  if (is.numeric(beta) && is.null(dim(beta)) && length(beta) != k) {
    nint <- m * (m - 1) / 2 * max(r, 1L)
    count <- switch(form,
                    A = count_of(p, "coefficient"),
                    B = sprintf("%d x %d coefficients", m, p),
                    C = paste(count_of(m, "intercept"), "and", count_of(p - 1, "slope")))
    qv_abort(name, sprintf(paste("must have length %d for form \"%s\" with %s and",
                                 "%s (%s plus %s), not %d"),
                           k, form, count_of(m, "outcome"), count_of(p, "covariate column"),
                           count, count_of(nint, "interaction"), length(beta)))
  }
  nm <- names(beta)
  out <- check_vector(beta, k, name)
  if (!is.null(pn) && !is.null(nm) && all(!is.na(nm) & nzchar(nm))) {
    if (!setequal(nm, pn) || anyDuplicated(nm)) {
      qv_abort(name, paste0("has names that are not the parameter names (",
                            paste(pn, collapse = ", "), ")"))
    }
    out <- out[match(pn, nm)]
  }
  out
}

#' Names of the parameters
#'
#' `param_names(form, ynames, xnames)` names the parameter vector in its
#' order:
#' * form A: the covariate names, then the interactions;
#' * form B: "outcome:covariate" for each outcome in turn, e.g. "y1:x1",
#'   "y1:x2", "y2:x1", ..., then the interactions;
#' * form C: "outcome:(Intercept)" for each outcome, the slopes by the
#'   names of covariates 2 .. p, then the interactions;
#' * interactions: "yj:yk" for the pairs (1,2), (1,3), ..., (m-1,m).
#'   With association columns `wnames` (R/assoc.R), one block of them per
#'   column: "yj:yk" for "(Intercept)", "yj:yk:age" for "age".
#' @noRd
param_names <- function(form, ynames, xnames, wnames = NULL) {
  m <- length(ynames)
  pairs <- if (m >= 2L) {
    cmb <- utils::combn(m, 2L)
    paste0(ynames[cmb[1L, ]], ":", ynames[cmb[2L, ]])
  } else character(0)
  coefs <- switch(form,
                  A = xnames,
                  B = paste0(rep(ynames, each = length(xnames)), ":",
                             rep(xnames, times = m)),
                  C = c(paste0(ynames, ":(Intercept)"), xnames[-1L]))
  c(coefs, assoc_param_names(pairs, wnames))
}

#' Parameter names that say which parameter they are
#'
#' `check_param_names(pn, lab)` stops when two parameters get the same
#' name, which happens when a covariate is named like an outcome (form B
#' calls the coefficient of covariate "y2" for outcome "y1" "y1:y2", the
#' name of the interaction of the outcomes y1 and y2), or like a pair of
#' outcomes.  Returns `pn`.
#' @noRd
check_param_names <- function(pn, lab) {
  dup <- unique(pn[duplicated(pn)])
  if (length(dup) > 0L) {
    qv_abort(lab, sprintf(paste("gives two parameters the name '%s': a covariate is named",
                                "like an outcome (or a pair of outcomes), so a coefficient",
                                "and an interaction cannot be told apart; rename the",
                                "covariate"), dup[1L]))
  }
  pn
}

#' Column 1 of x in form C
#'
#' Form C puts an own intercept per outcome in place of column 1 of x,
#' which the likelihood never reads.  So that no covariate is silently
#' dropped, column 1 must be the column of ones.
#' @noRd
check_form_x <- function(form, x, xlab = "x") {
  if (form == "C") {
    if (ncol(x) < 1L || any(x[, 1L] != 1)) {
      qv_abort(xlab, paste("must start with the intercept column of ones for form \"C\":",
                           "form C gives each outcome its own intercept in place of",
                           "column 1, which is otherwise ignored"))
    }
  }
  invisible(x)
}
