# Maximum likelihood: qv_fit and the methods of its class "qv_fit".

#' Maximum likelihood fit of a joint model for binary outcomes
#'
#' Fits model form "A", "B" or "C" (see [quorvel-package]) by maximum
#' likelihood: Newton-Raphson on the exact score and information, or one of
#' the methods of [optim()] with the exact gradient.  Give the outcomes and
#' covariates either as a formula with a data frame, in the style of
#' [glm()], or as matrices `y` and `x`.
#'
#' The formula `cbind(y1, y2, y3) ~ x1 + x2` puts the 0/1 outcomes on the
#' left; the right-hand side is expanded by [model.matrix()], so it has an
#' intercept unless it says `- 1`, and a factor gives indicator columns.
#' The formula is evaluated by [model.frame()] as [glm()] evaluates it:
#' `weights` and the variables are looked up in `data` first, rows with a
#' missing value go to `na.action` (by default `getOption("na.action")`,
#' normally [na.omit()], which drops them; `print` and `summary` say how
#' many), and [na.fail()] refuses them, naming the variable and the rows.
#' An `offset()` term is refused.  Covariates that are linear combinations
#' of each other (perfectly collinear, so their coefficients are not
#' identified) are refused, naming the aliased columns.
#' With matrices, `x` is used as it is (`NULL` for the intercept alone) and
#' a missing covariate is an error.
#'
#' A missing outcome (`NA` in one cell of the outcomes) is a missing cell,
#' not a missing row: by default (`na.outcomes = "marginalize"`) each
#' observation contributes the probability of what was observed, the model
#' summed exactly over the outcomes that were not, log P(y_O | x) (under
#' missingness at random this is the full-information maximum likelihood;
#' the score is E(t | y_O) - E(t) and the standard errors come from the
#' observed (Louis) information).  `na.action` then sees only missing
#' covariates and weights and the rows whose outcomes are all missing;
#' `print` and `summary` say how many outcome cells were missing in how
#' many rows.  `na.outcomes = "omit"` is complete-case analysis: a missing
#' outcome makes the row missing, for `na.action` to drop or refuse.  Far
#' from the maximum the observed-data log-likelihood need not be concave;
#' where its information is not positive definite Newton's step uses the
#' complete-data information instead (the step halving keeps the ascent),
#' as does the first step from the default start, and the fit says so when
#' that happened at the estimate.
#' Form "C" needs the intercept as column 1: its per-outcome intercepts take
#' that column's place.
#'
#' The parameters are named after the outcomes and covariates: for form "A"
#' the covariate names (e.g. `x1`); for form "B" `outcome:covariate` (e.g.
#' `y1:x1`); for form "C" `y1:(Intercept)`, ... and the covariate names of
#' the slopes; and for the interactions of every form `y1:y2`, `y1:y3`, ...
#'
#' The model is a canonical exponential family, so its score and its
#' information (observed = expected) are exact and cheap; the
#' log-likelihood is concave.  The iterations run on the design with every
#' covariate column but the intercept centred and scaled to standard
#' deviation 1 (undone for the estimates, the information, the covariance
#' and every figure reported), so the location and units of a covariate do
#' not matter.  `method = "Newton"` (the default) starts at `start`,
#' halves a step only when the log-likelihood falls by more than its
#' rounding error (2^-40 of its size), and stops when half the squared
#' Newton decrement g' I^-1 g (the squared distance of the estimate from
#' the optimum in standard errors, whatever the number of observations or
#' the scale of the weights) is below `control$tol` (1e-10), or when it is
#' below 1e-6 and a full step no longer reduces it (the rounding level of
#' the score), or after `control$maxit` (100)
#' iterations.  The information costs little more than the score (every
#' moment comes from one transform of the pattern probabilities), so Newton
#' is used at every number of outcomes: a quasi-Newton method needs many
#' more score evaluations.  Observations with identical covariate rows are
#' evaluated once.  The other methods are those of [optim()] with the exact
#' gradient; unless `control` says otherwise `maxit = 1000`,
#' `reltol = 1e-12` ("BFGS", "CG"); `factr = 1e3`, `pgtol = 0`
#' ("L-BFGS-B"); `maxit = 10000`, `reltol = 1e-12` ("Nelder-Mead").  The
#' standard errors come from the inverse of the exact information at the
#' estimate.  The log-likelihood of a fit without weights is the library's
#' own (minus [qv_loglik()]'s negative log-likelihood routine at the
#' estimate) while that routine's one pass over the n x 2^m pattern scores
#' is cheap (at most 2^20 of them); with weights, or beyond that size, it
#' is the engine's sum over the distinct rows, which equals it to rounding.
#' The fit's `loglik_source` says which ("library" or "engine").
#' When the gradient at the estimate of an [optim()] method shows that it
#' stopped more than 0.01 standard errors from the optimum (as
#' "Nelder-Mead" can), the fit warns.
#'
#' `weights` are frequency weights: a row of weight 3 counts as three
#' identical rows, a row of weight 0 as no row at all, so data tabulated as
#' counts of each outcome pattern per covariate group give the fit of the
#' raw rows.  `nobs()` is then the sum of the weights.
#'
#' When the maximum lies at infinity in some direction (separation, as in
#' logistic regression, or a fit to too few distinct rows, such as a single
#' one) the fit warns, naming the parameters that run away; `print`,
#' `summary` and `glance` say that the fit is not to be trusted, and its
#' element `separation` holds those names.  It is judged on the scaled
#' design: a parameter beyond 10 in size there (a factor of e^10 in the odds
#' per standard deviation of a covariate) together with an observed outcome
#' pattern of fitted probability numerically 1 (within 1e-10), a
#' numerically singular information, or a standard error beyond 10 on that
#' scale.  A shifted or rescaled covariate gives the same verdict as the
#' standardised one.
#'
#' @param formula A two-sided formula, outcomes on the left, e.g.
#'   `cbind(y1, y2) ~ x1 + x2`.  Leave it out to give `y` and `x`.
#' @param data A data frame holding the variables of `formula`.
#' @param form Model form, "A", "B" or "C".
#' @param y,x Outcome matrix (n x m, 0/1) and covariate matrix (n x p), when
#'   no formula is given.
#' @param weights Observation weights: `NULL` (all 1), or a vector of n
#'   non-negative numbers (for a formula, the name of a column of `data`
#'   such as `weights = Freq` will do, as in [glm()]); observation i counts
#'   as `weights[i]` observations.
#' @param na.action What to do with rows of the formula's variables that
#'   hold a missing value: a function such as [na.omit()], [na.exclude()] or
#'   [na.fail()], or its name; by default `getOption("na.action")`.  Only
#'   for the formula interface.
#' @param start Start of the optimisation, a vector of the length of the
#'   parameter vector, named as the parameters or in their order; `NULL`
#'   starts, as [glm()] does, from the observed proportions: the intercepts
#'   at the logits of the outcomes' means (at the covariates' means), every
#'   other parameter at 0.
#' @param method "Newton" (Newton-Raphson), or a method of [optim()]:
#'   "BFGS", "Nelder-Mead", "CG" or "L-BFGS-B"; or "pseudo" for the
#'   pseudo-likelihood fit of [qv_pseudo-class] (any number of outcomes).
#' @param control Newton-Raphson: a list of `maxit` and `tol`; otherwise a
#'   list of [optim()] control settings (not `fnscale`).
#' @param subset The rows to use, as for [glm()]: a logical vector (looked
#'   up in `data` first, so `subset = age > 8` will do) or row positions,
#'   which may repeat (a bootstrap sample, as `sandwich::vcovBS()` draws).
#' @param na.outcomes "marginalize" (the default): a missing outcome is
#'   summed over, every observation with an observed outcome counts;
#'   "omit": complete-case analysis, a row with a missing outcome is a
#'   missing row for `na.action`.  `method = "pseudo"` sums over no missing
#'   outcome: it refuses them unless `na.outcomes = "omit"`.
#' @param assoc Associations that depend on covariates: a one-sided formula
#'   such as `~ age`, evaluated on the same data (factors, interactions and
#'   `poly()` as in any model formula), so that each interaction becomes
#'   theta_jk(x) = gamma_jk0 + gamma_jk' w with w the row of its model
#'   matrix; `NULL` or `~ 1` (constant interactions) is the model above.
#'   The interactions' parameters are then one block per column of that
#'   model matrix, each in pair order, named `y1:y2` for the intercept and
#'   `y1:y2:age` for the column `age`.  The model stays a canonical
#'   exponential family.  With matrices `y` and `x`, the formula's
#'   variables are looked up in its environment, or `assoc` is a numeric
#'   matrix with a row per observation.  [predict()] (new data through the
#'   association formula's terms), [fitted()], [residuals()],
#'   [simulate()], [anova()] and [update()] (`assoc = ~ . + x2`) take such
#'   fits.  For `new_qv_fit()`: the association design (`w`, its model
#'   matrix on the rows used, `wnames`, `formula`, `terms`, `xlevels`,
#'   `contrasts`), `NULL` for constant associations.
#' @return An object of class "qv_fit" with methods `print`, `summary`,
#'   `coef`, `vcov`, `logLik` (so [AIC()] and [BIC()] work), `confint`
#'   (profile-likelihood intervals, Wald on request: [confint.qv_fit()]),
#'   `profile`, `nobs`, `deviance`, `df.residual`, `extractAIC` (so
#'   [drop1()], [add1()] and [step()] work: [qv_fit-glm]), `anova`,
#'   `fitted`, `residuals`, `predict`, `simulate` and `update`.  Its
#'   elements: `coefficients`, `vcov`,
#'   `hessian` (the information at the estimate), `loglik`, `loglik_source`
#'   (where `loglik` comes from: "library" or "engine"), `nobs` (the sum
#'   of the weights), `form`, `ynames`, `xnames`, `y`, `x` (the rows used),
#'   `weights` (one per row of `y`), `call`, `method`, `iterations`,
#'   `gradient_norm` (the Euclidean norm of the score at the estimate),
#'   `optim` (what [optim()] returned, or the same fields for
#'   Newton-Raphson), `na.action` (the rows dropped, as [na.omit()] marks
#'   them; `NULL` if none), and for a formula fit `terms` (of the right-hand
#'   side), `xlevels` and `contrasts` (of its factors), which are `NULL` for
#'   a fit from matrices; `separation` (the names of the parameters
#'   that run away when the maximum lies at infinity, `NULL` otherwise);
#'   `missing_outcomes` (list of `cells`, `rows`,
#'   `how`: the missing outcome cells and partly observed rows among the
#'   rows used, and `na.outcomes`) and, for Newton-Raphson,
#'   `newton_fallbacks` (`NULL` without missing outcomes; else the number
#'   of steps that used the complete-data information, and whether the
#'   last did); and `assoc`, the association design (`NULL` for
#'   constant associations).
#' @seealso [qv_loglik()]; `qv_sample()` for Bayesian fitting.
#' @examples
#' fit <- qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke,
#'               data = wheeze, form = "A")
#' fit
#' summary(fit)
#' AIC(fit)
#' confint(fit)
#'
#' # the same fit from matrices
#' y <- as.matrix(wheeze[, c("wheeze7", "wheeze8", "wheeze9", "wheeze10")])
#' fit2 <- qv_fit(y = y, x = cbind(1, smoke = wheeze$smoke), form = "A")
#' all.equal(coef(fit), coef(fit2))
#' @export
qv_fit <- function(formula, data = NULL, form = "A", y = NULL, x = NULL, weights = NULL,
                   na.action, start = NULL, method = "Newton", control = list(),
                   subset = NULL, na.outcomes = c("marginalize", "omit"), assoc = NULL) {
  call <- match.call()
  form <- check_form(form)
  na.outcomes <- check_na_outcomes(na.outcomes)
  has_formula <- !missing(formula)
  if (identical(method, "pseudo")) {
    if (!is.null(assoc) && !is.null(assoc_arg(assoc, has_formula))) {
      qv_abort("assoc", paste("gives associations that depend on covariates, which",
                              "method = \"pseudo\" does not fit: leave it NULL"))
    }
    return(pseudo_fit(if (has_formula) formula else NULL, data, form, y, x, substitute(weights),
                      if (missing(na.action)) NULL else na.action, start, control, call,
                      parent.frame(), na.outcomes = na.outcomes, subset = substitute(subset)))
  }
  d <- design_data(if (has_formula) formula else NULL, data, y, x,
                   weights = substitute(weights),
                   na.action = if (missing(na.action)) NULL else na.action,
                   env = parent.frame(), subset = substitute(subset), na.outcomes = na.outcomes,
                   engine = TRUE, assoc = assoc_arg(assoc, has_formula))
  m <- ncol(d$y)
  p <- ncol(d$x)
  w <- d$weights
  weighted <- any(w != 1)
  xlab <- if (has_formula) "formula" else "x"
  check_form_x(form, d$x, xlab = xlab)
  check_rank(d$x, d$xnames, w, xlab)
  k <- form_dim(form, m, p, assoc_count(d))
  if (k < 1L) {
    qv_abort(xlab, "gives a model without parameters: add a covariate or a second outcome")
  }
  pn <- check_param_names(param_names(form, d$ynames, d$xnames, d$assoc$wnames), xlab)
  given_start <- !is.null(start)
  if (given_start) start <- check_beta(start, form, m, p, "start", pn, assoc_count(d))
  method <- check_method(method)
  control <- check_control(control, method)

  ylab <- if (has_formula) "formula" else "y"
  sc <- design_scaling(form, d$x, w, m, d$assoc$w, apply = anyNA(d$y))
  # the scaled design lives on in its groups alone
  ed <- fit_engine_data(form, d, w, sc, ylab)
  es <- ed$scaled
  e <- ed$given
  ed <- NULL
  sc$x <- sc$aw <- NULL
  start_s <- if (given_start) solve(sc$map, start) else marginal_start(form, d$y, w, sc, k)
  evaluate <- newton_evaluator(es, from_start = !given_start)
  # Newton's first evaluation, or the value alone for optim()
  first <- if (method == "Newton") evaluate(start_s, 2L) else engine_eval(es, start_s, 0L)
  if (!is.finite(first$value)) {
    qv_abort("start", sprintf(paste("gives a negative log-likelihood of %s: choose a",
                                    "start with moderate values"), format(-first$value)))
  }
  opt <- if (method == "Newton") newton_search(evaluate, start_s, control, first)
         else optim_search(es, start_s, method, control)
  if (opt$convergence != 0L) {
    warning(sprintf("%s did not converge (code %d%s); the estimates may be poor",
                    if (method == "Newton") "Newton-Raphson" else "optim",
                    opt$convergence, convergence_reason(opt)), call. = FALSE)
  }
  # Newton's last evaluation is at the estimate; with missing outcomes it
  # may hold the complete-data information in place of the observed one
  final_s <- if (method == "Newton" && is.null(es$partial)) opt$last
             else engine_eval(es, opt$par, 2L)
  opt$last <- NULL
  vc_s <- hessian_inverse(final_s$information)
  if (method != "Newton") check_optimum(es, opt, vc_s, method)
  fallbacks <- if (method == "Newton") newton_fallbacks(evaluate)
  es <- evaluate <- NULL
  separated <- check_separation(opt$par, final_s$information, vc_s, pn, form, d, w, sc$map)
  beta <- drop(sc$map %*% opt$par)
  # The value on the design as given, the log-likelihood qv_loglik() gives
  # at beta; the information and the score at beta carried over from the
  # scaled design's evaluation at the same point (beta = map beta_s).
  final <- engine_eval(e, beta, 0L)
  given <- map_derivatives(sc, final_s$information, final_s$gradient)
  hess <- (given$information + t(given$information)) / 2
  gradient <- given$gradient
  vc <- map_covariance(sc, vc_s)
  vc <- (vc + t(vc)) / 2
  loglik_source <- if (weighted || anyNA(d$y) || !is.null(d$assoc) ||
                       nrow(d$y) * 2^m > library_loglik_max) "engine"
                   else "library"
  loglik <- if (loglik_source == "engine") final$value else -native_negll(form, beta, d)
  opt$par <- stats::setNames(beta, pn)
  opt$value <- -final$value
  dimnames(hess) <- list(pn, pn)
  dimnames(vc) <- list(pn, pn)
  d$y <- structure(d$y, dimnames = list(NULL, d$ynames))
  d$x <- structure(d$x, dimnames = list(NULL, d$xnames))
  fit <- new_qv_fit(coefficients = opt$par, vcov = vc, hessian = hess, loglik = loglik,
                    nobs = sum(w), form = form,
                    ynames = d$ynames, xnames = d$xnames, y = d$y, x = d$x, call = call,
                    optim = opt, weights = w, method = method, iterations = opt$iterations,
                    gradient_norm = sqrt(sum(gradient^2)), na.action = d$na.action,
                    terms = d$terms, xlevels = d$xlevels, contrasts = d$contrasts,
                    separation = separated, loglik_source = loglik_source,
                    assoc = d$assoc)
  fit$missing_outcomes <- missing_outcomes(d$y, na.outcomes)
  if (method == "Newton") fit$newton_fallbacks <- fallbacks
  fit
}

#' Centring and scaling of a design for the iterations
#'
#' `design_scaling(form, x, w, m, aw = NULL, apply = TRUE)` returns list(x,
#' aw, map, moved, centre, scale, intercept, acentre, ascale): the covariate
#' matrix (NULL unless `apply`) with every column but
#' the intercept (a column of ones) centred at its weighted mean and
#' divided by its weighted standard deviation (without an intercept
#' column, divided by its weighted root mean square and not centred), the
#' association design `aw` (n x r, for associations that depend on
#' covariates; NULL for constant ones, or unless `apply`) scaled the same
#' way (its centres and scales acentre and ascale), and the k x k
#' matrix `map` that carries a parameter vector of the scaled design to
#' that of `x` and `aw`: beta = map %*% beta_s gives the same linear
#' predictors and interactions (`moved`: the parameters whose row or column
#' of `map` is not the identity's).  Newton's iterations, the separation check
#' and the covariance run on the scaled design, whose information is well
#' conditioned whatever the location and scale of the covariates.
#' @noRd
design_scaling <- function(form, x, w, m, aw = NULL, apply = TRUE) {
  p <- ncol(x)
  use <- w > 0
  xs <- scale_columns(x, use, w, if (form == "C") 1L else NULL, apply)
  # outcome j's coefficients of the p terms, at the places form_layout()
  # gives them, carry the same block (shared coefficients get it once per
  # outcome, the same values)
  lay <- form_layout(form, m, p)
  r <- if (is.null(aw)) 0L else ncol(aw)
  map <- diag(form_dim(form, m, p, r))
  for (j in seq_len(m)) map[lay$coef[j, ], lay$coef[j, ]] <- xs$block
  out <- list(x = xs$x, aw = NULL, map = map, centre = xs$centre, scale = xs$scale,
              intercept = xs$intercept, acentre = double(0), ascale = double(0))
  if (r > 0L) {
    # the association parameters: one block of the pairs per column of aw,
    # so pair q's coefficients of the r columns carry the block of aw
    ws <- scale_columns(aw, use, w, NULL, apply)
    npairs <- length(lay$theta)
    for (q in seq_len(npairs)) {
      at <- lay$theta[q] + (seq_len(r) - 1L) * npairs
      out$map[at, at] <- ws$block
    }
    out$aw <- ws$x
    out$acentre <- ws$centre
    out$ascale <- ws$scale
  }
  # the parameters whose row or column of the map differs from the identity's
  changed <- out$map != diag(nrow(out$map))
  out$moved <- which(rowSums(changed) > 0 | colSums(changed) > 0)
  out
}

# map %*% v %*% t(map) for the `map` of design_scaling() sc: the identity
# but on the parameters of the columns that were centred or scaled
# (sc$moved), so the product of the k x k matrices reduces to that of
# those parameters' block (at m = 16 a block of 48 of the 168 parameters).
# A zero of the map adds nothing to a sum, so this is the full product
# without the terms of the map's zeros.
map_covariance <- function(sc, v) {
  moved <- sc$moved
  if (length(moved) == 0L) return(v)
  a <- sc$map[moved, moved, drop = FALSE]
  v[moved, ] <- a %*% v[moved, , drop = FALSE]
  v[, moved] <- v[, moved, drop = FALSE] %*% t(a)
  v
}

# The information h and the score g of the scaled design's parameters
# carried to those of the design: l(beta) = l_s(map^-1 beta), so its
# second derivatives are t(map^-1) h map^-1 and its first t(map^-1) g.
# map^-1 is the identity but on the block of the moved parameters, where
# it is the inverse of map's block.  Returns list(information, gradient).
map_derivatives <- function(sc, h, g) {
  moved <- sc$moved
  if (length(moved) == 0L) return(list(information = h, gradient = g))
  b <- solve(sc$map[moved, moved, drop = FALSE])
  h[moved, ] <- crossprod(b, h[moved, , drop = FALSE])
  h[, moved] <- h[, moved, drop = FALSE] %*% b
  g[moved] <- crossprod(b, g[moved])
  list(information = h, gradient = g)
}

# The columns of x centred at their weighted means (over the rows `use`)
# and divided by their weighted standard deviations, but for the intercept
# column i0 (the first column of ones, or the one given); without one,
# divided by their root mean squares, uncentred.  A constant column is
# left as it is.  Returns list(x, block, centre, scale, intercept), block
# the p x p map of the scaled design's coefficients to those of x; x NULL
# unless `apply`.
scale_columns <- function(x, use, w, i0 = NULL, apply = TRUE) {
  p <- ncol(x)
  # the rows used, without a copy of the weights or a column by a mask of
  # every row when every row is used
  every <- all(use)
  column <- function(j) if (every) x[, j] else x[use, j]
  wu <- if (every) w / sum(w) else w[use] / sum(w[use])
  if (is.null(i0)) {
    i0 <- NA_integer_
    for (j in seq_len(p)) {
      if (all(column(j) == 1)) {
        i0 <- j
        break
      }
    }
  }
  centre <- double(p)
  scale <- rep(1, p)
  for (j in seq_len(p)) {
    if (!is.na(i0) && j == i0) next
    v <- column(j)
    if (!is.na(i0)) centre[j] <- sum(wu * v)
    s <- sqrt(sum(wu * (v - centre[j])^2))
    if (is.finite(s) && s > 0) scale[j] <- s else centre[j] <- 0
  }
  # (x - centre) / scale by column, as sweep() would, touching only the
  # columns that change (no n x p arrays of the centres and the scales)
  xs <- if (apply) scale_values(x, centre, scale)
  block <- diag(1 / scale, p)
  if (!is.na(i0)) block[i0, -i0] <- -centre[-i0] / scale[-i0]
  list(x = xs, block = block, centre = centre, scale = scale, intercept = i0)
}

# (x - centre) / scale by column, as sweep() would, touching only the
# columns that change (no n x p arrays of the centres and the scales).
scale_values <- function(x, centre, scale) {
  for (j in which(centre != 0 | scale != 1)) x[, j] <- scaled_value(x[, j], centre[j], scale[j])
  x
}

# A covariate value on the scaled design: the one expression for the rows
# (scale_values) and for the groups' rows (fit_engine_data), so that both
# get the same bits.
scaled_value <- function(v, centre, scale) (v - centre) / scale

# The engine's data of the design as given (`given`) and of its centred
# and scaled copy (`scaled`, the design of the iterations) for checked d
# and the design_scaling() sc of d.  With complete outcomes the distinct
# covariate rows are grouped once: the scaled data are the same groups in
# the same order, each group's row (covariates, then association values)
# scaled by scaled_value() as scale_values() scales the rows it stands
# for.  With missing outcomes (sc from design_scaling(apply = TRUE)) each
# design is grouped on its own.
fit_engine_data <- function(form, d, w, sc, name) {
  given <- engine_data(form, d, w, name = name)
  if (!is.null(given$partial)) {
    ds <- d
    ds$x <- sc$x
    if (!is.null(d$assoc)) ds$assoc$w <- sc$aw
    return(list(given = given, scaled = engine_data(form, ds, w, name = name)))
  }
  scaled <- given
  # the groups' rows one after another: value j of every row at j, j +
  # width, ...
  centre <- c(sc$centre, sc$acentre)
  scale <- c(sc$scale, sc$ascale)
  width <- length(centre)
  gx <- given$groups$x
  for (j in which(centre != 0 | scale != 1)) {
    at <- seq.int(j, length(gx), by = width)
    gx[at] <- scaled_value(gx[at], centre[j], scale[j])
  }
  scaled$groups$x <- gx
  list(given = given, scaled = scaled)
}

# The start of the iterations on the scaled design when none is given, as
# glm starts from the observed proportions: the intercepts (at the
# covariates' means) at the logits of the outcomes' weighted means, one per
# outcome in forms B and C, that of all outcomes together in form A, and
# every other parameter 0; all 0 without an intercept column.  From 0 a
# rare outcome (a mean of 1e-5, say) costs Newton a dozen iterations on
# the intercept alone.  With missing outcomes, outcome j's mean is over the
# rows where it is observed: its weighted sum over those cells, and the
# weight total of those rows.
marginal_start <- function(form, y, w, sc, k) {
  start <- double(k)
  i0 <- sc$intercept
  if (is.na(i0)) return(start)
  m <- ncol(y)
  if (!anyNA(y)) {
    totals <- rep(sum(w), m)
    # colSums(y * w) without an n x m copy of the outcomes: of y itself when
    # every weight is 1 (the same sums, whole numbers held exactly), a
    # column at a time otherwise (whose copies, some 12 bytes a row each,
    # wait for the next garbage collection: 70 MB at 10^6 rows and m = 6)
    sums <- if (all(w == 1)) colSums(y)
            else vapply(seq_len(m), function(j) sum(y[, j] * w), 0)
  } else {
    seen <- !is.na(y)
    totals <- colSums(seen * w)
    sums <- colSums(ifelse(seen, y, 0) * w)
  }
  logit <- function(s, total) stats::qlogis((s + 0.5) / (total + 1))
  lay <- form_layout(form, m, length(sc$scale))
  if (i0 <= lay$own) start[lay$coef[, i0]] <- logit(sums, totals)
  else start[lay$coef[1L, i0]] <- logit(sum(sums) / m, sum(totals) / m)
  start
}

# Most pattern scores (rows x 2^m) for which a fit's log-likelihood is the
# library's own pass, some 6 ms at 6 ns a score on one thread; beyond it
# that pass would be a large share of a fit on several threads (at m = 12
# and 2000 rows, 50 ms against 18 ms for all the fit's evaluations on 15),
# and the engine's value is reported.
library_loglik_max <- 2^20

# Newton-Raphson on the exact score and information from `start`, given by
# evaluate(beta, what) as engine_eval gives them (a concave objective).
#
# Stopping rule: the squared Newton decrement lambda^2 = g' I^-1 g is the
# squared distance of the estimate from the optimum of the local quadratic
# measured in standard errors (I^-1 is the covariance), so it does not grow
# with the number of observations or the scale of the weights; the search
# stops when lambda^2 / 2 (the gain the next step predicts) is below
# control$tol, then takes one more full step.  It also stops, converged,
# when lambda^2 / 2 is below 1e-6 (a thousandth of a standard error) and a
# full step no longer reduces it: the score has reached its rounding level.
#
# Step acceptance: a step is kept when the log-likelihood does not fall by
# more than its rounding error, taken as 2^-40 |l| (some 4000 ulps of the
# sum); otherwise it is halved.  A comparison without that allowance is
# decided by rounding noise once the gain falls below eps |l|, which at
# 10^6 observations or weights of 10^8 is long before the optimum.
#
# An information that is not positive definite (a flat direction, e.g.
# under separation) gets a ridge just large enough for a step.  `first` is
# evaluate(start, 2L) when the caller has it.  Returns optim's fields (par,
# value = the negative log-likelihood, counts, convergence, message), the
# iterations, and `last`, the evaluation at par.
newton_search <- function(evaluate, start, control, first = NULL) {
  beta <- start
  r <- if (is.null(first)) evaluate(beta, 2L) else first
  evals <- 1L
  converged <- FALSE
  iter <- 0L
  message <- NULL
  last <- Inf
  while (iter < control$maxit) {
    step <- newton_step(r$information, r$gradient)
    decrement <- sum(r$gradient * step)
    if (is.finite(decrement) && (decrement / 2 <= control$tol ||
                                 decrement / 2 <= 1e-6 && decrement >= last)) {
      converged <- TRUE
      # One more full step, kept when it shrinks the score: Newton's
      # quadratic convergence squares the remaining error of the estimate.
      rc <- evaluate(beta + step, 2L)
      evals <- evals + 1L
      if (is.finite(rc$value) && sum(rc$gradient^2) < sum(r$gradient^2)) {
        beta <- beta + step
        r <- rc
      }
      break
    }
    last <- decrement
    iter <- iter + 1L
    slack <- 2^-40 * abs(r$value)
    t <- 1
    repeat {
      cand <- beta + t * step
      rc <- evaluate(cand, 2L)
      evals <- evals + 1L
      if (is.finite(rc$value) && rc$value >= r$value - slack) break
      t <- t / 2
      if (t < 2^-40) break
    }
    if (t < 2^-40) {
      message <- "no step increases the log-likelihood"
      break
    }
    beta <- cand
    r <- rc
  }
  list(par = beta, value = -r$value, counts = c("function" = evals, gradient = iter + 1L),
       convergence = if (converged) 0L else if (is.null(message)) 1L else 52L,
       message = message, iterations = iter, last = r)
}

# I^-1 g by Cholesky, I = U'U: U' z = g, then U step = z (the first solve
# by U itself, transposed, with no copy of U'); with a ridge on the
# diagonal when I is not positive definite.
newton_step <- function(info, g) {
  ridge <- 0
  scale <- max(abs(diag(info)), 1e-8)
  repeat {
    a <- if (ridge == 0) info else info + diag(ridge, nrow(info))
    fac <- tryCatch(chol(a), error = function(err) NULL)
    if (!is.null(fac)) return(backsolve(fac, backsolve(fac, g, transpose = TRUE)))
    ridge <- if (ridge == 0) 1e-10 * scale else 10 * ridge
  }
}

# optim's methods on the engine's negative log-likelihood with its exact
# gradient.
optim_search <- function(e, start, method, control) {
  fn <- function(b) {
    v <- -engine_eval(e, b, 0L)$value
    if (is.finite(v)) v else .Machine$double.xmax
  }
  gr <- function(b) -engine_eval(e, b, 1L)$gradient
  opt <- if (method == "Nelder-Mead") stats::optim(start, fn, method = method, control = control)
         else stats::optim(start, fn, gr, method = method, control = control)
  opt$iterations <- unname(if (is.na(opt$counts[["gradient"]])) opt$counts[["function"]]
                           else opt$counts[["gradient"]])
  opt
}

#' @describeIn qv_fit Constructor of the class from its parts (no checks
#'   beyond their types); used by `qv_fit()`.
#' @param coefficients,vcov,hessian,loglik,nobs,ynames,xnames,call,optim,iterations,gradient_norm,terms,xlevels,contrasts,separation,loglik_source
#'   The parts of a "qv_fit" object, as listed under Value.
#' @export
new_qv_fit <- function(coefficients, vcov, hessian, loglik, nobs, form, ynames, xnames,
                       y, x, call, optim, weights = NULL, method = "Newton",
                       iterations = NA_integer_, gradient_norm = NA_real_, na.action = NULL,
                       terms = NULL, xlevels = NULL, contrasts = NULL, separation = NULL,
                       loglik_source = "library", assoc = NULL) {
  stopifnot(is.double(coefficients), is.matrix(vcov), is.matrix(hessian),
            is.double(loglik), length(loglik) == 1L, form %in% c("A", "B", "C"),
            is.character(ynames), is.character(xnames))
  if (is.null(weights)) weights <- rep(1, NROW(y))
  structure(list(coefficients = coefficients, vcov = vcov, hessian = hessian,
                 loglik = loglik, nobs = as.double(nobs),
                 form = form, ynames = ynames, xnames = xnames, y = y, x = x,
                 weights = as.double(weights), call = call, optim = optim, method = method,
                 iterations = as.integer(iterations), gradient_norm = gradient_norm,
                 na.action = na.action, terms = terms, xlevels = xlevels, contrasts = contrasts,
                 separation = separation, loglik_source = loglik_source, assoc = assoc),
            class = "qv_fit")
}

# Refuses a covariate matrix whose columns are linearly dependent (over the
# observations of positive weight), naming the columns that are linear
# combinations of the others: their coefficients are not identified.  The
# test is glm's: LINPACK's pivoted Householder QR (dqrdc2) of the weighted
# rows, a column counting as aliased when its remaining norm falls below
# 1e-11 of its own (glm.fit's min(1e-7, epsilon / 1000)), so the test does
# not depend on the scale of a column.
check_rank <- function(x, xnames, weights, lab) {
  p <- ncol(x)
  if (p == 0L) return(invisible(x))
  # qr(xw, tol = 1e-11)'s rank and pivot, xw the rows of positive weight
  # times the square roots of their weights, on one copy of them
  q <- .ext_call(design_rank, x, as.double(weights), 1e-11)
  rank <- q[1L]
  if (rank < p) {
    aliased <- xnames[q[-1L][seq.int(rank + 1L, p)]]
    qv_abort(lab, sprintf(paste("gives a covariate matrix of rank %d with %s: %s %s a linear",
                                "combination of the other columns (perfectly collinear",
                                "covariates), so %s not identified; drop %s"),
                          rank, count_of(p, "column"),
                          paste0("'", aliased, "'", collapse = ", "),
                          if (length(aliased) == 1L) "is" else "are",
                          if (length(aliased) == 1L) "its coefficient is"
                          else "their coefficients are",
                          if (length(aliased) == 1L) "it" else "them"))
  }
  invisible(x)
}

# Warns when an optim() method stopped short of the optimum.  With the
# exact gradient g and the inverse information V at the estimate, the
# Newton step V g measured in the metric of V, sqrt(g' V g), is how many
# standard errors the estimate lies from the optimum of the local
# quadratic; beyond 0.01 the fit is flagged.  A fit that optim already
# reports as not converged is not examined.
check_optimum <- function(e, opt, vc, method) {
  se <- sqrt(diag(vc))
  if (opt$convergence != 0L || anyNA(se) || any(se <= 0)) return(invisible(NA_real_))
  g <- engine_eval(e, opt$par, 1L)$gradient
  dist <- sqrt(max(0, sum(g * (vc %*% g))))
  if (is.finite(dist) && dist > 0.01) {
    warning(sprintf(paste("optim (method \"%s\") stopped about %s standard errors from the",
                          "optimum, by the gradient there, though it reports convergence:",
                          "the estimates are not the maximum likelihood estimates; refit",
                          "from start = coef(fit) with method = \"Newton\""),
                    method, format(dist, digits = 2L)),
            call. = FALSE)
  }
  invisible(dist)
}

# Warns when the maximum lies at infinity (separation, as in logistic
# regression), and returns the names of the parameters that run away
# (NULL when none do).  Everything is judged on the centred and scaled
# design (design_scaling()), so a shift or a change of units of a covariate
# changes nothing.  A scaled parameter beyond 10 in size is a candidate (a
# change of e^10 in the odds per standard deviation of a covariate); the
# fit is flagged when, besides, (1) some observation's outcome pattern has
# fitted probability numerically 1 (within 1e-10), (2) the information is
# numerically singular (reciprocal condition below 1e-10), the maximum's
# flat direction, or (3) a candidate's standard error exceeds 10 as well,
# which no finite maximum of such a size leaves: the likelihood is nearly
# flat along it, as in a fit to a single row.  The parameters named are the
# candidates that ran away in the sense of (3), or all candidates.  Rows
# with a missing outcome are not examined in (1).
check_separation <- function(beta_s, info_s, vc_s, pn, form, d, w, map) {
  big <- abs(beta_s) > 10
  if (!any(big)) return(NULL)
  se_s <- sqrt(pmax(diag(vc_s), 0))
  loose <- big & (is.na(se_s) | se_s > 10)
  flat <- all(is.finite(info_s)) &&
    tryCatch(rcond(info_s) < 1e-10, error = function(err) TRUE)
  beta <- drop(map %*% beta_s)
  # the rows of positive weight whose outcomes are all observed, each
  # distinct row (covariates and association values included) once
  aw <- d$assoc$w
  rows <- which(w > 0 & stats::complete.cases(d$y))
  rows <- rows[!duplicated(cbind(d$y, d$x, aw)[rows, , drop = FALSE])]
  # the observed patterns' log-probabilities, from the engine
  one <- drop(model_rows(form, ncol(d$y), d$x[rows, , drop = FALSE], beta, "log_likelihood",
                         y = d$y[rows, , drop = FALSE],
                         w = if (is.null(aw)) NULL else aw[rows, , drop = FALSE])) > -1e-10
  if (!any(one) && !flat && !any(loose)) return(NULL)
  runaway <- pn[if (any(loose)) loose else big]
  seen <- if (any(one)) {
    sprintf(paste("fitted probability of the observed outcomes numerically 1 for %d of",
                  "the %d distinct rows"), sum(one), length(rows))
  } else if (flat) {
    "the information numerically singular"
  } else {
    "standard errors beyond 10 on the scale of the covariates' standard deviations"
  }
  warning(sprintf(paste("the estimates of %s run away (%s): the maximum lies at infinity",
                        "(separation), so the estimates and standard errors are not to",
                        "be trusted"),
                  paste0("'", runaway, "'", collapse = ", "), seen), call. = FALSE)
  runaway
}

check_method <- function(method) {
  ok <- c("Newton", "BFGS", "Nelder-Mead", "CG", "L-BFGS-B")
  if (!is.character(method) || length(method) != 1L || !(method %in% ok)) {
    shown <- if (is.character(method) && length(method) == 1L) paste0("\"", method, "\"")
             else describe_kind(method)
    qv_abort("method", paste0("must be one of ", paste0("\"", ok, "\"", collapse = ", "),
                              ", not ", shown))
  }
  method
}

check_control <- function(control, method) {
  if (!is.list(control) || length(control) > 0L &&
      (is.null(names(control)) || !all(nzchar(names(control))))) {
    qv_abort("control", "must be a list of named optim() settings")
  }
  if ("fnscale" %in% names(control)) {
    qv_abort("control", "must not set 'fnscale': qv_fit always minimises the negative log-likelihood")
  }
  if (method == "Newton") {
    bad <- setdiff(names(control), c("maxit", "tol"))
    if (length(bad) > 0L) {
      qv_abort("control", paste0("has settings that Newton-Raphson does not take (",
                                 paste(bad, collapse = ", "), "): it takes maxit and tol"))
    }
    out <- utils::modifyList(list(maxit = 100L, tol = 1e-10), control)
    out$maxit <- check_count(out$maxit, "control$maxit", min = 1)
    if (!is.numeric(out$tol) || length(out$tol) != 1L || !is.finite(out$tol) || out$tol <= 0) {
      qv_abort("control", "has 'tol' that is not one positive number")
    }
    return(out)
  }
  defaults <- switch(method,
                     "L-BFGS-B" = list(maxit = 1000L, factr = 1e3, pgtol = 0),
                     "Nelder-Mead" = list(maxit = 10000L, reltol = 1e-12),
                     list(maxit = 1000L, reltol = 1e-12))
  utils::modifyList(defaults, control)
}

convergence_reason <- function(opt) {
  reason <- switch(as.character(opt$convergence),
                   "1" = "iteration limit reached: increase control$maxit",
                   "52" = , "51" = opt$message,
                   "10" = "degenerate Nelder-Mead simplex",
                   NULL)
  if (is.null(reason)) "" else paste0(": ", reason)
}

hessian_inverse <- function(hess) {
  k <- nrow(hess)
  sym <- (hess + t(hess)) / 2
  fac <- tryCatch(chol(sym), error = function(e) NULL)
  if (is.null(fac)) {
    warning(paste("the Hessian at the estimate is not positive definite, so there are",
                  "no standard errors: the maximum may lie at infinity (for example",
                  "under separation) or the fit has not converged"), call. = FALSE)
    return(matrix(NA_real_, k, k))
  }
  chol2inv(fac)
}

#' @export
format.qv_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  m <- length(x$ynames)
  c(sprintf("Joint model for %d binary outcome%s, form \"%s\" (%s), maximum likelihood",
            m, if (m == 1L) "" else "s", x$form, form_description(x$form)),
    paste("Call:", paste(deparse(x$call), collapse = "\n")),
    sprintf("%s observations, %d parameters", format_count(x$nobs),
            length(x$coefficients)),
    dropped_line(x$na.action),
    missing_line(x),
    fallback_line(x),
    "",
    "Coefficients:",
    utils::capture.output(print.default(format(x$coefficients, digits = digits),
                                        print.gap = 2L, quote = FALSE)),
    "",
    sprintf("Log-likelihood: %s (df = %d)   AIC: %s",
            format(x$loglik, digits = digits + 2L), length(x$coefficients),
            format(-2 * x$loglik + 2 * length(x$coefficients), digits = digits + 2L)),
    if (x$optim$convergence != 0L) sprintf("%s did not converge (code %d)",
                                           fit_method_label(x$method),
                                           x$optim$convergence),
    if (length(x$separation) > 0L) sprintf(paste("Separation: the estimates of %s run away;",
                                                 "the fit is not to be trusted"),
                                           paste0("'", x$separation, "'", collapse = ", ")))
}

# The line of print and summary saying how many rows na.action dropped;
# nothing when none were.
dropped_line <- function(na.action) {
  if (is.null(na.action) || length(na.action) == 0L) return(character(0))
  sprintf("(%s dropped for missing values by na.action)",
          count_of(length(na.action), "row"))
}

fit_method_label <- function(method) {
  if (is.null(method) || identical(method, "Newton")) "Newton-Raphson"
  else paste0("optim (", method, ")")
}

form_description <- function(form) {
  switch(form,
         A = "coefficients shared by all outcomes",
         B = "own coefficients per outcome",
         C = "own intercept per outcome, shared slopes")
}

#' @export
print.qv_fit <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' @export
summary.qv_fit <- function(object, ...) {
  est <- object$coefficients
  se <- sqrt(diag(object$vcov))
  z <- est / se
  table <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  structure(list(call = object$call, form = object$form, coefficients = table,
                 loglik = object$loglik, df = length(est), nobs = object$nobs,
                 na.action = object$na.action,
                 missing_lines = c(missing_line(object), fallback_line(object)),
                 aic = stats::AIC(object), bic = stats::BIC(object),
                 convergence = object$optim$convergence, counts = object$optim$counts,
                 method = object$method, iterations = object$iterations,
                 gradient_norm = object$gradient_norm, separation = object$separation),
            class = "summary.qv_fit")
}

#' @export
print.summary.qv_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Joint model for binary outcomes, form \"%s\" (%s), maximum likelihood\n",
              x$form, form_description(x$form)))
  cat("Call:", paste(deparse(x$call), collapse = "\n"), "\n\n")
  stats::printCoefmat(x$coefficients, digits = digits, na.print = "NA", ...)
  cat(sprintf("\nLog-likelihood: %s on %d parameters, %s observations\n",
              format(x$loglik, digits = digits + 2L), x$df, format_count(x$nobs)))
  dropped <- dropped_line(x$na.action)
  if (length(dropped) > 0L) cat(dropped, "\n", sep = "")
  if (length(x$missing_lines) > 0L) cat(x$missing_lines, sep = "\n")
  cat(sprintf("AIC: %s   BIC: %s\n", format(x$aic, digits = digits + 2L),
              format(x$bic, digits = digits + 2L)))
  cat(sprintf("%s: %s after %d iterations (%d function evaluations), gradient norm %s\n",
              fit_method_label(x$method),
              if (x$convergence == 0L) "converged" else
                sprintf("did not converge (code %d)", x$convergence),
              x$iterations, x$counts[["function"]], format(x$gradient_norm, digits = 3)))
  if (length(x$separation) > 0L) {
    cat(sprintf(paste("The maximum lies at infinity (separation): the estimates of %s run",
                      "away, and no estimate or standard error is to be trusted.\n"),
                paste0("'", x$separation, "'", collapse = ", ")))
  }
  invisible(x)
}

#' @export
coef.qv_fit <- function(object, ...) object$coefficients

#' @export
vcov.qv_fit <- function(object, ...) object$vcov

#' @export
logLik.qv_fit <- function(object, ...) {
  structure(object$loglik, df = length(object$coefficients), nobs = object$nobs,
            class = "logLik")
}

#' @export
nobs.qv_fit <- function(object, ...) object$nobs
