# Installs the package's two shared objects: quorvel.so, the library, and
# quorvel_ext.so, the package's own native code (registered .Call entry
# points: the derivative engine, and the glue that reaches the library's
# Real-valued routines and its seed block).  Run by R CMD INSTALL in src/ with R_PACKAGE_DIR, R_ARCH
# and SHLIB_EXT set.
libs <- paste0(c("quorvel", "quorvel_ext"), SHLIB_EXT)
missing <- libs[!file.exists(libs)]
if (length(missing))
  stop("shared objects not built: ", paste(missing, collapse = ", "), call. = FALSE)
dest <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(dest, recursive = TRUE, showWarnings = FALSE)
ok <- file.copy(libs, dest, overwrite = TRUE)
if (!all(ok)) stop("could not install ", paste(libs[!ok], collapse = ", "), call. = FALSE)
if (file.exists("symbols.rds")) file.copy("symbols.rds", dest, overwrite = TRUE)
