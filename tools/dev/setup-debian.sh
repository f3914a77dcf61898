#!/usr/bin/env bash
# Installs what quorvel needs on Debian, only what is missing.
#
#   setup-debian.sh demo   what `make demo` needs: R with its development
#                          files and the C++ tool chain to build the package,
#                          the R package it imports (coda) and sandwich, which the demo uses
#   setup-debian.sh        (or `test`) everything building and testing
#                          needs besides: CMake, GoogleTest, Google
#                          Benchmark, clang and its fuzzer run time,
#                          LLVM's OpenMP with its ThreadSanitizer tool (archer),
#                          valgrind, the aarch64 cross compiler and qemu, the
#                          mingw-w64 cross compiler and wine64, and the R
#                          packages the tests, the vignettes and the
#                          benchmarks use (Debian's r-cran-* packages)
set -euo pipefail

mode=${1:-test}
demo_pkgs=(r-base-dev g++ make r-cran-coda r-cran-sandwich)
test_pkgs=(
  cmake clang libgtest-dev googletest libbenchmark-dev binutils
  r-cran-testthat r-cran-mvtnorm r-cran-mcmcpack r-cran-mcmc
  r-cran-geepack r-cran-future r-cran-future.apply r-cran-roxygen2 r-cran-bench
  r-cran-knitr r-cran-rmarkdown r-cran-vgam pandoc qpdf devscripts
  r-cran-sandwich r-cran-broom r-cran-generics r-cran-tibble r-cran-loo r-cran-lmtest
  r-cran-posterior r-cran-glmnet
  libclang-rt-14-dev libomp-14-dev valgrind g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user
  g++-mingw-w64-x86-64 wine64
)
case $mode in
  demo) pkgs=("${demo_pkgs[@]}") ;;
  test) pkgs=("${demo_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: setup-debian.sh [demo|test]" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup ($mode): everything needed is installed"
  exit 0
fi
echo "setup ($mode): installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
