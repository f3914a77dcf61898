#' Children's wheeze study
#'
#' Wheezing at ages 7, 8, 9 and 10 of 537 children of the Ohio (Steubenville)
#' site of the Six Cities study of air pollution and health,
#' with their mothers' smoking at the start of the study: four binary
#' outcomes observed together on each child, one row per child.
#'
#' @format A data frame with 537 rows (children) and 6 columns:
#' \describe{
#'   \item{id}{child identifier, 0 to 536, as in the source.}
#'   \item{smoke}{maternal smoking at the first year of the study:
#'     1 = smoking, 0 = not (187 and 350 children).}
#'   \item{wheeze7, wheeze8, wheeze9, wheeze10}{wheeze status of the child
#'     at age 7, 8, 9 and 10: 1 = wheezing, 0 = not.}
#' }
#' @details
#'   The same data in long form (one row per child and age, age coded -2 to
#'   1 for 7 to 10) are the data set `ohio` of the R package geepack; this
#'   copy was reshaped from the one shipped by Debian's r-cran-geepack, with
#'   nothing dropped or recoded (the script is tools/dev/wheeze.R in the
#'   source repository).  geepack, and so its data set, is distributed under
#'   the GNU GPL, version 3 or later.
#' @source Data set `ohio` of the R package geepack (Halekoh, Højsgaard and
#'   Yan, 2006), as shipped in Debian's r-cran-geepack.
#' @references
#' Ware, J. H., Dockery, D. W., Spiro, A., Speizer, F. E. and Ferris, B. G.
#' (1984). Passive smoking, gas cooking and respiratory health of children
#' living in six cities. *American Review of Respiratory Disease*, 129,
#' 366--374.
#'
#' Fitzmaurice, G. M. and Laird, N. M. (1993). A likelihood-based method
#' for analysing longitudinal binary responses. *Biometrika*, 80, 141--151.
#'
#' Halekoh, U., Højsgaard, S. and Yan, J. (2006). The R package geepack for
#' generalized estimating equations. *Journal of Statistical Software*,
#' 15(2), 1--11.
#' @examples
#' head(wheeze)
#' colMeans(wheeze[, c("wheeze7", "wheeze8", "wheeze9", "wheeze10")])
#' # how many children wheeze at how many of the four ages
#' table(rowSums(wheeze[, 3:6]), wheeze$smoke)
"wheeze"
