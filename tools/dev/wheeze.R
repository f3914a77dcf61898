# Builds data/wheeze.rda, the children's wheeze study with one row per
# child, from the long form shipped as data set `ohio` by Debian's
# r-cran-geepack (one row per child and age, ages coded -2 .. 1 for 7 .. 10).
# Run from the repository root:  Rscript tools/dev/wheeze.R
data("ohio", package = "geepack", envir = environment())
stopifnot(nrow(ohio) == 4L * 537L, all(table(ohio$id) == 4L),
          all(ohio$resp %in% 0:1), all(ohio$smoke %in% 0:1))
ohio <- ohio[order(ohio$id, ohio$age), ]
ids <- unique(ohio$id)
at_age <- function(a) ohio$resp[ohio$age == a][match(ids, ohio$id[ohio$age == a])]
smoke <- tapply(ohio$smoke, ohio$id, unique)
stopifnot(is.numeric(smoke), length(smoke) == length(ids))  # one value per child
wheeze <- data.frame(id = as.integer(ids),
                     smoke = as.integer(smoke[as.character(ids)]),
                     wheeze7 = as.integer(at_age(-2)), wheeze8 = as.integer(at_age(-1)),
                     wheeze9 = as.integer(at_age(0)), wheeze10 = as.integer(at_age(1)))
stopifnot(!anyNA(wheeze), nrow(wheeze) == 537L)
save(wheeze, file = "data/wheeze.rda", compress = "xz", version = 2)
