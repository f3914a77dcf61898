# Sparse networks: edge selection by L1-penalised nodewise logistic
# regressions (glmnet, a suggested package), the extended BIC along each
# path, the AND or OR rule, and a pseudo-likelihood refit on the edges
# kept; and the plot of a fitted network.

#' Sparse network of binary outcomes by the lasso
#'
#' Selects the interactions of the joint model that are not zero, then
#' fits the model with the others held at zero by maximum pseudo-likelihood
#' (see [qv_pseudo-class]).
#'
#' Each outcome j is regressed on the covariates and the other outcomes by
#' L1-penalised logistic regression along a path of `nlambda` values of the
#' penalty (`glmnet::glmnet()`, `family = "binomial"`, the frequency
#' weights as its weights; the covariates unpenalised).  On each path the
#' penalty is chosen by the extended BIC (Chen and Chen, 2008; Foygel and
#' Drton, 2010)
#' \deqn{EBIC_\gamma = D + s \log n + 2 \gamma s \log(m - 1),}
#' D the deviance, s the number of other outcomes with a non-zero
#' coefficient and n the number of observations (the sum of the weights);
#' its neighbours are those outcomes.  The edge j-k is kept when k is a
#' neighbour of j and j of k (`rule = "AND"`) or when either is (`"OR"`).
#' `gamma = 0` is the ordinary BIC; larger values select fewer edges.
#'
#' The nodewise regressions give each pair two estimates and select with
#' each outcome's penalty; the refit gives each kept pair one interaction,
#' with Godambe standard errors (conditional on the selection, so they do
#' not account for it).
#'
#' @inheritParams qv_fit
#' @param form Model form of the refit, "A", "B" or "C" ("C" by default:
#'   own intercepts, shared slopes).
#' @param rule "AND" or "OR".
#' @param gamma The extended BIC's parameter, >= 0 (0.25).
#' @param nlambda Number of penalty values of each path (100).
#' @param control Settings of the refit, as for `qv_fit(method = "pseudo")`.
#' @return An object of class `c("qv_network", "qv_pseudo")`: the refit,
#'   with element `network`, a list of `edges` (logical, one per pair in
#'   the order of the interactions, named as they are), `neighbours` (the
#'   m x m logical matrix of the nodewise selections, row j the neighbours
#'   of outcome j), `rule`, `gamma` and `lambda` (the penalty chosen for
#'   each outcome).
#' @seealso [qv_network_plot()].
#' @references Chen, J. and Chen, Z. (2008). Extended Bayesian information
#'   criteria for model selection with large model spaces. Biometrika, 95,
#'   759-771.  Foygel, R. and Drton, M. (2010). Extended Bayesian information
#'   criteria for Gaussian graphical models. Advances in Neural Information
#'   Processing Systems 23.  Meinshausen, N. and Buhlmann, P. (2006).
#'   High-dimensional graphs and variable selection with the lasso. Annals
#'   of Statistics, 34, 1436-1462.
#' @examples
#' if (requireNamespace("glmnet", quietly = TRUE)) {
#'   net <- qv_network(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke,
#'                     data = wheeze)
#'   net$network$edges
#'   plot(net)
#' }
#' @export
qv_network <- function(formula, data = NULL, form = "C", y = NULL, x = NULL, weights = NULL,
                       na.action, rule = "AND", gamma = 0.25, nlambda = 100,
                       control = list()) {
  call <- match.call()
  if (!requireNamespace("glmnet", quietly = TRUE)) {
    stop("qv_network() needs the suggested package glmnet for its lasso paths: ",
         "install.packages(\"glmnet\")", call. = FALSE)
  }
  form <- check_form(form)
  rule <- choose_one(rule, c("AND", "OR"), "rule")
  if (!is.numeric(gamma) || length(gamma) != 1L || !is.finite(gamma) || gamma < 0) {
    qv_abort("gamma", "must be one number >= 0")
  }
  nlambda <- check_count(nlambda, "nlambda", min = 2)
  has_formula <- !missing(formula)
  wexpr <- substitute(weights)
  na <- if (missing(na.action)) NULL else na.action
  env <- parent.frame()
  d <- design_data(if (has_formula) formula else NULL, data, y, x, weights = wexpr,
                   na.action = na, env = env, exact = FALSE)
  m <- ncol(d$y)
  if (m < 2L) qv_abort(if (has_formula) "formula" else "y", "must give at least two outcomes")
  sel <- nodewise_lasso(d, gamma, nlambda)
  nb <- sel$neighbours
  both <- if (rule == "AND") nb & t(nb) else nb | t(nb)
  pairs <- outcome_pairs(m)
  edges <- both[t(pairs)]
  k <- form_dim(form, m, ncol(d$x))
  nint <- ncol(pairs)
  free <- c(seq_len(k - nint), k - nint + which(edges))
  fit <- pseudo_fit(if (has_formula) formula else NULL, data, form, y, x, wexpr, na, NULL,
                    control, call, env, free = free)
  names(edges) <- names(fit$coefficients)[k - nint + seq_len(nint)]
  dimnames(nb) <- list(d$ynames, d$ynames)
  fit$network <- list(edges = edges, neighbours = nb, rule = rule, gamma = gamma,
                      lambda = stats::setNames(sel$lambda, d$ynames))
  class(fit) <- c("qv_network", class(fit))
  fit
}

# Each outcome's lasso path on the covariates (unpenalised, the intercept
# column left to glmnet) and the other outcomes, and the penalty of least
# extended BIC: list(neighbours = m x m logical, lambda = m penalties).
nodewise_lasso <- function(d, gamma, nlambda) {
  y <- d$y
  m <- ncol(y)
  w <- d$weights
  n <- sum(w)
  keep <- w > 0
  xc <- d$x[, apply(d$x, 2L, function(col) any(col != col[1L])), drop = FALSE]
  nb <- matrix(FALSE, m, m)
  lambda <- numeric(m)
  for (j in seq_len(m)) {
    z <- cbind(xc, y[, -j, drop = FALSE])[keep, , drop = FALSE]
    pf <- c(rep(0, ncol(xc)), rep(1, m - 1L))
    yj <- y[keep, j]
    path <- glmnet::glmnet(z, yj, family = "binomial", weights = w[keep], nlambda = nlambda,
                           penalty.factor = pf, standardize = TRUE)
    dev <- stats::deviance(path) * n / sum(keep)
    coefs <- as.matrix(path$beta)[ncol(xc) + seq_len(m - 1L), , drop = FALSE]
    s <- colSums(coefs != 0)
    ebic <- dev + s * log(n) + 2 * gamma * s * log(m - 1)
    best <- which.min(ebic)
    nb[j, -j] <- coefs[, best] != 0
    lambda[j] <- path$lambda[best]
  }
  list(neighbours = nb, lambda = lambda)
}

#' @export
format.qv_network <- function(x, ...) {
  e <- x$network$edges
  c(sprintf("Sparse network by the lasso (nodewise, %s rule, extended BIC gamma = %s): %d of %d edges",
            x$network$rule, format(x$network$gamma), sum(e), length(e)),
    NextMethod())
}

#' Plot of a fitted network
#'
#' Draws the outcomes as nodes on a circle and an edge for each interaction
#' theta_jk that is not zero (or, for a fit without selected edges, whose
#' size exceeds `threshold`), its width proportional to |theta_jk| and its
#' colour its sign (`col[1]` positive, `col[2]` negative), with base
#' graphics.  `plot()` of a fit of [qv_fit()], `qv_fit(method = "pseudo")`
#' or [qv_network()] calls it.
#'
#' @param x A fit.
#' @param threshold Edges with |theta| at most this are not drawn.
#' @param col Colours of positive and negative edges.
#' @param labels Node labels; the outcome names by default.
#' @param main Title.
#' @param ... Passed to [graphics::plot.window()].
#' @return Invisibly, a data frame of the edges drawn: `from`, `to`,
#'   `theta`.
#' @examples
#' fit <- qv_fit(cbind(wheeze7, wheeze8, wheeze9, wheeze10) ~ smoke,
#'               data = wheeze, form = "C")
#' qv_network_plot(fit)
#' @export
qv_network_plot <- function(x, threshold = 0, col = c("#1b7837", "#b2182b"),
                            labels = x$ynames, main = NULL, ...) {
  if (!(inherits(x, "qv_fit") || inherits(x, "qv_pseudo"))) {
    qv_abort("x", paste0("must be a fit of qv_fit() or qv_network(), not ", describe_kind(x)))
  }
  if (!is.numeric(threshold) || length(threshold) != 1L || is.na(threshold) || threshold < 0) {
    qv_abort("threshold", "must be one number >= 0")
  }
  m <- length(x$ynames)
  if (length(labels) != m) qv_abort("labels", sprintf("must give %d labels, one per outcome", m))
  pairs <- outcome_pairs(m)
  theta <- interactions_of(x$coefficients, m)
  drawn <- abs(theta) > threshold
  angle <- pi / 2 - 2 * pi * (seq_len(m) - 1) / m
  px <- cos(angle)
  py <- sin(angle)
  graphics::plot.new()
  graphics::plot.window(xlim = c(-1.25, 1.25), ylim = c(-1.25, 1.25), asp = 1, ...)
  if (any(drawn)) {
    big <- max(abs(theta[drawn]))
    a <- pairs[1L, drawn]
    b <- pairs[2L, drawn]
    graphics::segments(px[a], py[a], px[b], py[b],
                       lwd = 0.5 + 4.5 * abs(theta[drawn]) / big,
                       col = ifelse(theta[drawn] > 0, col[1L], col[2L]))
  }
  graphics::points(px, py, pch = 21, bg = "white", cex = 2.5)
  graphics::text(1.15 * px, 1.15 * py, labels, cex = if (m > 30) 0.6 else 0.9)
  if (is.null(main)) main <- sprintf("%d outcomes, %d edges", m, sum(drawn))
  graphics::title(main)
  invisible(data.frame(from = x$ynames[pairs[1L, drawn]], to = x$ynames[pairs[2L, drawn]],
                       theta = unname(theta[drawn])))
}

#' @rdname qv_network_plot
#' @export
plot.qv_pseudo <- function(x, ...) qv_network_plot(x, ...)

#' @rdname qv_network_plot
#' @export
plot.qv_fit <- function(x, ...) qv_network_plot(x, ...)

# Pairs (j, k), j < k, in the library's order (1,2), (1,3), ..., (m-1,m): a
# 2 x m(m-1)/2 integer matrix.
outcome_pairs <- function(m) {
  if (m < 2L) return(matrix(integer(0), 2L, 0L))
  utils::combn(m, 2L)
}
