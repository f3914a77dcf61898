# The installed shared objects: quorvel.so exports exactly the library's 24
# names, and the package's own object quorvel_ext neither links against it
# nor defines or imports any of those names.

exported_names <- c(
  "cholesky_", "cloga_", "clogb_", "clogc_", "dlubksb_", "dludcmp_", "dmvn_", "hpd_",
  "invdet_", "logposta_", "logpostb_", "logpostc_", "mha_", "mhb_", "mhc_", "mvnchol_",
  "normalvec_", "permuta_", "ppnda_", "rmvnorm_", "rnorm_", "rrunif_", "runif_", "setrand_"
)

# Path of a DLL of the package as R loaded it.
loaded_dll_path <- function(name) {
  dlls <- getLoadedDLLs()
  if (!name %in% names(dlls)) return(NA_character_)
  dlls[[name]][["path"]]
}

# Dynamic symbols of a shared object: name and nm's type letter.
dynamic_symbols <- function(path, which = "--defined-only") {
  out <- system2("nm", c("-D", which, shQuote(path)), stdout = TRUE, stderr = FALSE)
  fields <- strsplit(trimws(out), "[[:space:]]+")
  data.frame(type = vapply(fields, function(f) f[length(f) - 1L], ""),
             name = sub("@.*$", "", vapply(fields, function(f) f[length(f)], "")),
             stringsAsFactors = FALSE)
}

test_that("quorvel.so exports exactly the 24 names", {
  skip_on_os(c("windows", "mac"))  # ELF only: nm -D; Windows below
  skip_if(!nzchar(Sys.which("nm")), "nm is not available")
  path <- loaded_dll_path("quorvel")
  expect_true(file.exists(path))
  syms <- dynamic_symbols(path)
  expect_setequal(syms$name, exported_names)
  expect_length(syms$name, 24L)
  expect_true(syms$type[syms$name == "rrunif_"] %in% c("B", "D"))
  expect_true(all(syms$type[syms$name != "rrunif_"] == "T"))
})

test_that("the package's own object is separate from the library", {
  skip_on_os(c("windows", "mac"))  # ELF only: nm -D and readelf
  skip_if(!nzchar(Sys.which("nm")), "nm is not available")
  path <- loaded_dll_path("quorvel_ext")
  expect_true(file.exists(path))
  expect_identical(dirname(path), dirname(loaded_dll_path("quorvel")))
  defined <- dynamic_symbols(path)$name
  expect_identical(defined, "R_init_quorvel_ext")
  undefined <- dynamic_symbols(path, "--undefined-only")$name
  expect_length(intersect(undefined, exported_names), 0L)
  if (nzchar(Sys.which("readelf"))) {
    needed <- system2("readelf", c("-d", shQuote(path)), stdout = TRUE)
    expect_false(any(grepl("quorvel", needed[grepl("NEEDED", needed)])))
  }
  # Its routines are registered, and only through the registration.
  info <- getDLLRegisteredRoutines("quorvel_ext")
  expect_setequal(names(info$.Call),
                  c("glue_runif", "glue_rnorm", "glue_ppnda", "glue_get_seeds", "glue_set_seeds",
                    "engine_groups", "engine_loglik", "engine_obs_scores",
                    "engine_available_threads", "engine_workspace", "engine_stop_threads", "engine_rows",
                    "engine_draws", "design_rank",
                    "missing_groups", "missing_loglik", "missing_obs_terms", "missing_means",
                    "pseudo_loglik", "pseudo_info_weights", "pseudo_info_times",
                    "pseudo_obs_scores", "pseudo_conditional", "pseudo_sandwich", "pseudo_gibbs",
                    "library_negll_start", "library_negll_wait",
                    "nuts_state_new", "nuts_state_layout", "nuts_state_valid", "nuts_run",
                    "nuts_log_density"))
  expect_false(getLoadedDLLs()[["quorvel_ext"]][["dynamicLookup"]])
})

# Names in the export table of a Windows DLL, as objdump -p prints it.
dll_exports <- function(path, objdump = Sys.which("objdump")) {
  out <- system2(objdump, c("-p", shQuote(path)), stdout = TRUE, stderr = FALSE)
  start <- grep("^\\[Ordinal/Name Pointer\\] Table", out)
  if (length(start) != 1L) return(character())
  rest <- out[-seq_len(start)]
  rows <- rest[seq_len(match(TRUE, !nzchar(trimws(rest)), nomatch = length(rest) + 1L) - 1L)]
  sub("^[[:space:]]*\\[[[:space:]]*[0-9]+\\][[:space:]]+", "", rows)
}

test_that("quorvel.dll exports exactly the 24 names, quorvel_ext.dll only its init routine", {
  skip_on_os(c("linux", "mac", "solaris"))
  skip_if(!nzchar(Sys.which("objdump")), "objdump is not available")
  expect_setequal(dll_exports(loaded_dll_path("quorvel")), exported_names)
  expect_length(dll_exports(loaded_dll_path("quorvel")), 24L)
  expect_identical(dll_exports(loaded_dll_path("quorvel_ext")), "R_init_quorvel_ext")
})

test_that("unloading the namespace ends the engine's kept threads, and a reload starts them", {
  # In a fresh R: a fit on 3 threads (5 blocks of rows at m = 10) leaves 2
  # kept threads waiting; unloadNamespace() ends them (the shared object
  # stays loaded), a fit after library() starts them again, and dyn.unload
  # ends them too.  The counts are the process's threads.
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status")
  code <- paste(
    "threads <- function() { s <- readLines('/proc/self/status');",
    "as.integer(sub('^Threads:', '', s[grepl('^Threads:', s)])) };",
    "set.seed(1); y <- matrix(rbinom(4000, 1, 0.4), 400, 10); x <- cbind(1, rnorm(400));",
    "fit <- function() { suppressPackageStartupMessages(library(quorvel));",
    "options(quorvel.threads = 3L); qv_fit(y = y, x = x, form = 'B')$loglik };",
    "before <- threads(); l1 <- fit(); n1 <- threads();",
    "unloadNamespace('quorvel'); n2 <- threads(); l2 <- fit(); n3 <- threads();",
    "dyn.unload(getLoadedDLLs()[['quorvel_ext']][['path']]);",
    "cat(before, n1, n2, n3, threads(), l1 == l2, '\\n')")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  got <- strsplit(trimws(out[length(out)]), " ")[[1]]
  n <- as.integer(got[1:5])
  expect_identical(n - n[1], c(0L, 2L, 0L, 2L, 0L))
  expect_identical(got[6], "TRUE")
})
