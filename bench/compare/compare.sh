#!/bin/sh
# compare.sh - the library of an earlier commit against the working tree (or
# a second commit), side by side in one run.
#
# Usage: bench/compare/compare.sh BASE [NEW]
#   BASE, NEW  commits; NEW defaults to the working tree as it is (tracked
#              and untracked files that git does not ignore)
# Environment:
#   OUT      where the trees, builds and tables go (default out/compare)
#   ROUNDS   rounds of the native alternation (default 31); the R one runs
#            R_ROUNDS (default 15)
#   CPU      pin the timed runs to this processor (taskset), steadier on a
#            shared machine
#   JOBS     parallel compile jobs of R CMD INSTALL (default 4)
#
# Each tree is installed as the R package with R CMD INSTALL, so both
# quorvel.so are compiled with R's own flags and the package's configure,
# exactly as a user gets them.  Then, all against the two quorvel.so:
#   native.txt    alternate.cpp: every routine that runs the model, and those
#                 sharing its code, timed alternately in one process
#   callgrind.txt instructions executed by one call of each routine in each
#                 build (valgrind's callgrind, if installed): repeatable
#                 where times are not
#   r.txt         alternate.R: clog{a,b,c}_ through .Fortran, alternately in
#                 one R session
set -eu
[ $# -ge 1 ] || { echo "usage: $0 BASE [NEW]" >&2; exit 2; }
base=$1
new=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
top=$(git -C "$here" rev-parse --show-toplevel)
OUT=${OUT:-$top/out/compare}
ROUNDS=${ROUNDS:-31}
R_ROUNDS=${R_ROUNDS:-15}
JOBS=${JOBS:-4}
pin=${CPU:+taskset -c $CPU}

rm -rf "$OUT/base" "$OUT/new"
mkdir -p "$OUT/base/src" "$OUT/base/lib" "$OUT/new/src" "$OUT/new/lib"
git -C "$top" archive "$base" | tar -x -C "$OUT/base/src"
if [ -n "$new" ]; then
  git -C "$top" archive "$new" | tar -x -C "$OUT/new/src"
  new_label=$(git -C "$top" rev-parse --short "$new")
else
  (cd "$top" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) \
    | tar -x -C "$OUT/new/src"
  new_label="working tree at $(git -C "$top" rev-parse --short HEAD)"
fi
base_label=$(git -C "$top" rev-parse --short "$base")

for b in base new; do
  MAKEFLAGS=-j$JOBS R CMD INSTALL --no-test-load --library="$OUT/$b/lib" "$OUT/$b/src" \
    >"$OUT/$b/install.log" 2>&1 || { cat "$OUT/$b/install.log"; exit 1; }
  [ -f "$OUT/$b/lib/quorvel/libs/quorvel.so" ] || { echo "$b: no quorvel.so built" >&2; exit 1; }
done
base_so=$OUT/base/lib/quorvel/libs/quorvel.so
new_so=$OUT/new/lib/quorvel/libs/quorvel.so

driver=$OUT/alternate
$(R CMD config CXX17) $(R CMD config CXX17STD) -O2 -rdynamic -I"$top/inst/include" \
  -o "$driver" "$here/alternate.cpp" -ldl

{
  echo "base: $base_label; new: $new_label; $(uname -m), $(R CMD config CXX17) $(R CMD config CXX17FLAGS)"
  echo "load before the run: $(cat /proc/loadavg)"
} >"$OUT/header.txt"
cat "$OUT/header.txt"

# Each stage writes its table, then shows it; a stage that fails (outputs
# that differ between the builds included) makes the script fail at the end.
status=0
echo "== native, alternating, thread CPU time, $ROUNDS rounds"
$pin "$driver" "$base_so" "$new_so" "$ROUNDS" >"$OUT/native.txt" || status=1
cat "$OUT/native.txt"

if command -v valgrind >/dev/null 2>&1; then
  echo "== instructions per call (callgrind)"
  printf '%-24s %14s %14s %9s\n' routine base new new/base >"$OUT/callgrind.txt"
  for c in $("$driver" --list); do
    fn=${c%%/*}
    for b in base new; do
      valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect="$fn" \
        "$driver" "$OUT/$b/lib/quorvel/libs/quorvel.so" --once "$c" 2>&1 \
        | sed -n 's/.*Collected : *//p' >"$OUT/ir.$b"
    done
    ib=$(cat "$OUT/ir.base"); in=$(cat "$OUT/ir.new")
    if [ -n "$ib" ] && [ -n "$in" ]; then
      awk -v c="$c" -v b="$ib" -v n="$in" \
        'BEGIN { printf "%-24s %14d %14d %9.4f\n", c, b, n, n / b }' >>"$OUT/callgrind.txt"
    else
      echo "$c: callgrind counted nothing" >>"$OUT/callgrind.txt"; status=1
    fi
  done
  rm -f "$OUT/ir.base" "$OUT/ir.new"
  cat "$OUT/callgrind.txt"
fi

echo "== through .Fortran from R, alternating, $R_ROUNDS rounds"
$pin Rscript "$here/alternate.R" "$base_so" "$new_so" "$R_ROUNDS" >"$OUT/r.txt" 2>&1 || status=1
cat "$OUT/r.txt"
exit $status
