# `make check`: R CMD build, then R CMD check --as-cran on the tarball, both
# in a temporary directory (the logs are kept in build/check/).  Prints the
# summary (every NOTE, WARNING and ERROR with its detail, then the status
# line) and fails on any ERROR or WARNING.
#
# The machine has no network and no LaTeX, so the checks that need either
# are switched off: the CRAN incoming checks (remote look-ups of the package
# name and the URLs), the time-stamp check (asks a time server), and the
# manual (--no-manual: R skips the PDF manual, which needs LaTeX, and with
# it the validation of the HTML pages; the Rd files are still parsed and
# checked, and every example is run).
#
# One NOTE is expected and explained: quorvel.so registers no native
# routines.  That is deliberate: registration needs an init routine run at
# load, which would be a 25th exported symbol; R finds the 24 routines by
# dynamic lookup, which .Fortran(..., PACKAGE = "quorvel") allows.
#
# Two checks need tools from Debian packages: checkbashisms (devscripts) for
# configure and cleanup, and qpdf (qpdf) for the sizes of PDFs in inst/doc.
# Without checkbashisms that check is switched off instead of failed;
# without qpdf R warns, and the target says why.
R_CHECK_ENV = _R_CHECK_CRAN_INCOMING_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
  _R_CHECK_CRAN_INCOMING_CHECK_URLS_=false _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false \
  _R_CHECK_SYSTEM_CLOCK_=false \
  $(if $(shell command -v checkbashisms 2>/dev/null),,_R_CHECK_BASHISMS_=false)

.PHONY: check
check:
	@set -e; root=$$(pwd); work=$$(mktemp -d); trap 'rm -rf "$$work"' EXIT; \
	command -v qpdf >/dev/null || echo "note: without qpdf (apt-get install qpdf) --as-cran warns that the vignette PDFs cannot be checked"; \
	logs="$$root/build/check"; rm -rf "$$logs"; mkdir -p "$$logs"; \
	cd "$$work"; \
	echo "R CMD build $$root"; \
	R CMD build "$$root" > "$$logs/build.log" 2>&1 || { cat "$$logs/build.log"; exit 1; }; \
	tarball=$$(ls quorvel_*.tar.gz); \
	echo "R CMD check --as-cran --no-manual $$tarball"; \
	env $(R_CHECK_ENV) R CMD check --as-cran --no-manual "$$tarball" > "$$logs/check.log" 2>&1 \
	  || true; \
	cp quorvel.Rcheck/00check.log "$$logs/" 2>/dev/null || true; \
	for f in quorvel.Rcheck/tests/*.Rout.fail; do [ -f "$$f" ] && cp "$$f" "$$logs/"; done; \
	awk '/^\* / { show = ($$0 ~ /\.\.\. *(NOTE|WARNING|ERROR)/) } show { print }' \
	  "$$logs/check.log"; \
	status=$$(grep '^Status:' "$$logs/check.log" || echo "Status: no status line (check failed to run)"); \
	echo "$$status"; \
	echo "logs: build/check/"; \
	case "$$status" in *ERROR*|*WARNING*|*"no status"*) exit 1 ;; esac
