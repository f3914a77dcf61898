#!/usr/bin/env bash
# Installs what building and testing quorvel needs on Debian, only what is
# missing: R with its development files, the C++ tool chain, GoogleTest,
# Google Benchmark and the R packages the tests, the demo and the
# benchmarks use (Debian's r-cran-* packages).
set -euo pipefail

pkgs=(
  r-base-dev cmake g++ make clang libgtest-dev googletest libbenchmark-dev binutils
  r-cran-testthat r-cran-mvtnorm r-cran-coda r-cran-mcmcpack r-cran-mcmc
  r-cran-geepack r-cran-future r-cran-future.apply r-cran-roxygen2 r-cran-bench
  r-cran-knitr r-cran-rmarkdown r-cran-vgam pandoc qpdf devscripts
  r-cran-posterior
  libclang-rt-14-dev valgrind g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: everything needed is installed"
  exit 0
fi
echo "setup: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
