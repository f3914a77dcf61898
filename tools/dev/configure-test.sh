#!/usr/bin/env bash
# Runs the package's configure (and configure.win's --windows mode) in a
# scratch copy of the package once for every branch its probes can take on
# this machine, each with the compiler driver a user's Makevars would name
# (R_MAKEVARS_USER), and checks what it writes and says:
#
#   gnu          the default tool chain: the version script
#   no-export    a linker that refuses the version script and the
#                exported-symbols list: no export control, said plainly, and
#                the package still installs (its library then exports what
#                -fvisibility=hidden leaves: still exactly the 24 names)
#   macos-list   a linker that refuses the version script but takes an
#                exported-symbols list (the wrapper hands GNU ld the list as
#                a version script): src/quorvel.exp, the 24 names with
#                Mach-O's underscore
#   contraction  a compiler that refuses -ffp-contract=off: configure stops,
#                unless QUORVEL_ALLOW_CONTRACTION=yes, which it warns about
#   windows      --windows with mingw-w64's g++: src/Makevars.win and the
#                module-definition file, and both DLLs built from them by a
#                model of R's Windows make rules (below); with the ELF tool
#                chain, which takes no .def file, no export control
#
# Ends with "configure-test: N passed, M failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
names=$(sh "$root/tools/exports.sh" names "$root/tools/quorvel.map")

# --- compiler drivers standing in for other tool chains -----------------
mkdir -p "$work/bin"
cat > "$work/bin/refuse-lists" <<'EOF'
#!/bin/sh
# g++ whose linker takes neither a version script nor a symbols list.
for a in "$@"; do
  case $a in *--version-script*|*-exported_symbols_list*)
    echo "ld: unknown option: $a" >&2; exit 1 ;;
  esac
done
exec g++ "$@"
EOF
cat > "$work/bin/list-linker" <<'EOF'
#!/bin/sh
# g++ whose linker refuses the version script but takes
# -Wl,-exported_symbols_list,FILE (Mach-O names, leading underscore), which
# it passes on to GNU ld as the equivalent version script.
n=0
for a in "$@"; do
  case $a in
    *--version-script*) echo "ld: unknown option: $a" >&2; exit 1 ;;
    -Wl,-exported_symbols_list,*)
      list=${a#-Wl,-exported_symbols_list,}
      [ -r "$list" ] || { echo "ld: can't open $list" >&2; exit 1; }
      n=$((n + 1)); map="${TMPDIR:-/tmp}/list-linker.$$.$n.map"
      { echo "{ global:"; sed -n 's/^_\(.*\)$/  \1;/p' "$list"; echo "local: *; };"; } > "$map"
      set -- "$@" "-Wl,--version-script=$map" ;;
    *) set -- "$@" "$a" ;;
  esac
  shift
done
g++ "$@"; rc=$?
rm -f "${TMPDIR:-/tmp}/list-linker.$$."*.map
exit $rc
EOF
cat > "$work/bin/no-contract-flag" <<'EOF'
#!/bin/sh
# g++ that does not know -ffp-contract=off.
for a in "$@"; do
  case $a in -ffp-contract=*) echo "error: unknown argument: $a" >&2; exit 1 ;; esac
done
exec g++ "$@"
EOF
chmod +x "$work/bin"/*

# A scratch copy of what configure reads and writes.
fresh() {
  rm -rf "$work/pkg" && mkdir -p "$work/pkg/tools"
  cp -R "$root/configure" "$root/configure.win" "$root/src" "$work/pkg/"
  cp "$root/tools/quorvel.map" "$root/tools/quorvel_ext.map" "$root/tools/exports.sh" "$work/pkg/tools/"
  rm -f "$work/pkg/src/Makevars" "$work/pkg/src/Makevars.win" "$work/pkg/src"/*.o "$work/pkg/src"/*/*.o "$work/pkg/src"/*/*/*.o "$work/pkg/src"/*.so
}
# run NAME MAKEVARS-LINES [ARGS...]: configure with those user Makevars;
# leaves its output in $out and its status in $rc.
run() {
  local mv="$work/$1.mk"; printf '%b' "$2" > "$mv"; shift 2
  fresh
  out=$(cd "$work/pkg" && R_MAKEVARS_USER="$mv" sh ./configure "$@" 2>&1); rc=$?
}
check() {  # check BRANCH DESCRIPTION COMMAND...
  local branch=$1 what=$2; shift 2
  if "$@"; then passed=$((passed + 1)); echo "ok   $branch: $what"
  else failed=$((failed + 1)); echo "FAIL $branch: $what"; echo "$out" | sed 's/^/     | /'; fi
}
says() { grep -qF -- "$1" <<<"$out"; }
makevars_has() { grep -qF -- "$2" "$work/pkg/src/$1"; }
# PKG_LIBS's export flags (-gz and the OpenMP flags, which every build adds
# after them, left out).
libs_line() {
  sed -n 's/^PKG_LIBS = *//p' "$work/pkg/src/$1" | sed 's/ *\$(SHLIB_OPENMP_CXXFLAGS)$//; s/ *-gz$//'
}
# The installed library's defined dynamic symbols are exactly the 24.
installs_with_24() {
  local mv=$1 lib="$work/lib.$RANDOM"
  mkdir -p "$lib"
  (cd "$work" && rm -rf inst && mkdir inst \
     && tar -C "$root" --exclude=./build --exclude=./.git --exclude=./out -cf - . | tar -C inst -xf - \
     && (cd inst && sh ./cleanup) \
     && R_MAKEVARS_USER="$mv" MAKEFLAGS="-j${JOBS:-4}" R CMD INSTALL --library="$lib" inst \
       >"$work/install.log" 2>&1) || { tail -20 "$work/install.log"; return 1; }
  local got; got=$(nm -D --defined-only "$lib/quorvel/libs/quorvel.so" | awk '{print $NF}' | sort)
  [ "$got" = "$(sort <<<"$names")" ]
}

# A model of how R on Windows builds the package from src/Makevars.win: the
# variables of R's Makeconf that a package build reads and the link rule of
# R's winshlib.mk (the library linked with src/<name>-win.def when it
# exists, and against R.dll), written out here, mingw-w64 as the tool chain,
# this machine's R headers, and an import library for a stand-in R.dll that
# exports what the objects call of R's (R_*, Rf_*, upper-case accessors, the
# generator's GetRNGstate, PutRNGstate and unif_rand, LINPACK's dqrdc2;
# __imp_ references as data) and the two host routines.  Not R's own files:
# it shows that Makevars.win composes as intended.
windows_model_build() {
  local m="$work/winr" src="$work/pkg/src" d others=0
  mkdir -p "$m/bin/x64" && cp -R "$root/inst" "$work/pkg/"
  cat > "$m/Makeconf" <<EOF
R_HOME = $m
R_ARCH_BIN = /x64
CC = x86_64-w64-mingw32-gcc-posix
CXX17 = x86_64-w64-mingw32-g++-posix
CXX17STD = -std=gnu++17
CFLAGS = -O2
CXX17FLAGS = -O2
LIBR = -L"\$(R_HOME)/bin\$(R_ARCH_BIN)" -lR
SHLIB_EXT = .dll
SHLIB_CXXLD = \$(CXX17) \$(CXX17STD)
SHLIB_LD = \$(SHLIB_CXXLD)
DLLFLAGS = -static-libgcc
ALL_CPPFLAGS = \$(PKG_CPPFLAGS) -I"$(R RHOME)/include" -I/usr/share/R/include -DNDEBUG
.SUFFIXES: .c .cpp .o
.c.o:
	\$(CC) \$(ALL_CPPFLAGS) \$(PKG_CFLAGS) \$(CFLAGS) -c \$< -o \$@
.cpp.o:
	\$(CXX17) \$(CXX17STD) \$(ALL_CPPFLAGS) \$(PKG_CXXFLAGS) \$(CXX17FLAGS) -c \$< -o \$@
EOF
  cat > "$m/winshlib.mk" <<'EOF'
all: $(SHLIB)
BASE = $(shell basename $(SHLIB) .dll)
ALL_LIBS = $(PKG_LIBS) $(SHLIB_LIBADD) $(LIBR)
$(SHLIB): $(OBJECTS)
	if test -e "$(BASE)-win.def"; then \
	  $(SHLIB_LD) -shared $(DLLFLAGS) -o $@ $(BASE)-win.def $(OBJECTS) $(ALL_LIBS); \
	else \
	  $(SHLIB_LD) -shared $(DLLFLAGS) -o $@ $(OBJECTS) $(ALL_LIBS); \
	fi
EOF
  local mk=(make -f Makevars.win -f "$m/Makeconf" -f "$m/winshlib.mk" SHLIB=quorvel.dll)
  # Compile everything (the links fail without R.dll), make R.dll's import
  # library from what the objects need, then link.
  (cd "$src" && "${mk[@]}" -k -j"${JOBS:-4}" >"$work/winr.log" 2>&1) || true
  # A variable the objects reach both through its import pointer (__imp_)
  # and directly is exported once, as DATA: a name listed twice gives an
  # import library that crashes the linker.
  { echo "LIBRARY R.dll"; echo "EXPORTS"
    find "$src" -name '*.o' -exec x86_64-w64-mingw32-nm -u {} + | awk '{print $NF}' | sort -u \
      | sed -n -e 's/^__imp_\(R_[A-Za-z0-9_]*\)$/    \1 DATA/p' -e '/^__imp_/d' \
               -e 's/^\(R_[A-Za-z0-9_]*\|Rf_[A-Za-z0-9_]*\|[A-Z][A-Z0-9_]*\|GetRNGstate\|PutRNGstate\|unif_rand\|dqrdc2_\|intpr_\|rchkusr_\)$/    \1/p' \
      | awk '{ if ($2 == "DATA" || !($1 in kind)) kind[$1] = $0 } END { for (n in kind) print kind[n] }' \
      | sort
  } > "$m/R.def"
  x86_64-w64-mingw32-dlltool -d "$m/R.def" -l "$m/bin/x64/libR.dll.a" \
    && (cd "$src" && "${mk[@]}" -j"${JOBS:-4}" >>"$work/winr.log" 2>&1) \
    || { tail -20 "$work/winr.log"; return 1; }
  if [ "$(dll_exports "$src/quorvel.dll" | sort)" != "$(sort <<<"$names")" ]; then
    echo "quorvel.dll exports: $(dll_exports "$src/quorvel.dll" | tr '\n' ' ')"; return 1
  fi
  if [ "$(r_imports "$src/quorvel.dll")" != "intpr_ rchkusr_" ]; then
    echo "quorvel.dll imports from R.dll: $(r_imports "$src/quorvel.dll")"; return 1
  fi
  for d in "$src"/*.dll; do
    [ "$d" = "$src/quorvel.dll" ] && continue
    others=$((others + 1))
    if [ "$(dll_exports "$d")" != "R_init_$(basename "$d" .dll)" ]; then
      echo "$(basename "$d") exports: $(dll_exports "$d" | tr '\n' ' ')"; return 1
    fi
  done
  [ "$others" -ge 1 ]
}
# Names in a DLL's export table; the names a DLL imports from R.dll.
dll_exports() {
  x86_64-w64-mingw32-objdump -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p'
}
r_imports() {
  x86_64-w64-mingw32-objdump -p "$1" \
    | awk '/DLL Name:/ { dll = $3; next } /^[[:space:]]*$/ { dll = "" } dll == "R.dll" && NF == 3 { print $3 }' \
    | sort | tr '\n' ' ' | sed 's/ $//'
}

# --- gnu ----------------------------------------------------------------
run gnu ""
check gnu "configure succeeds and says the version script is taken" \
  eval '[ $rc = 0 ] && says "checking whether the linker takes a version script... yes" && says "the library exports the names of tools/quorvel.map (version script)"'
check gnu "src/Makevars links with tools/quorvel.map" \
  eval '[ "$(libs_line Makevars)" = "-Wl,--version-script=../tools/quorvel.map" ]'
check gnu "src/Makevars keeps -ffp-contract=off and links the package's own object with SHLIB_LINK and its export list" \
  eval 'makevars_has Makevars "PKG_CXXFLAGS = -ffp-contract=off" && makevars_has Makevars "	\$(SHLIB_LINK) -o \$@ \$(EXT_OBJECTS) -Wl,--version-script=../tools/quorvel_ext.map"'
check gnu "src/Makevars names the package's own object quorvel_ext.so" \
  eval 'makevars_has Makevars "EXT_SHLIB = quorvel_ext.so"'
check gnu "configure compresses the debug information of both shared objects (-gz)" \
  eval 'says "compresses debug information (-gz)... yes" && makevars_has Makevars "-fvisibility-inlines-hidden -gz" && makevars_has Makevars "-pthread -gz"'

# --- no-export ----------------------------------------------------------
nomv="CXX17 = $work/bin/refuse-lists\nSHLIB_CXX17LD = $work/bin/refuse-lists -std=gnu++17\n"
run no-export "$nomv"
check no-export "configure succeeds and says there is no export control" \
  eval '[ $rc = 0 ] && says "version script... no" && says "exported-symbols list... no" && says "configure: no export control"'
check no-export "src/Makevars links with no export flags, writes no list" \
  eval '[ -z "$(libs_line Makevars)" ] && [ ! -e "$work/pkg/src/quorvel.exp" ]'
check no-export "the package installs, its library exporting exactly the 24 names" \
  installs_with_24 "$work/no-export.mk"

# --- macos-list ---------------------------------------------------------
listmv="CXX17 = $work/bin/list-linker\nSHLIB_CXX17LD = $work/bin/list-linker -std=gnu++17\n"
run macos-list "$listmv"
check macos-list "configure says the exported-symbols list is taken" \
  eval '[ $rc = 0 ] && says "version script... no" && says "exported-symbols list... yes" && says "the library exports the names of tools/quorvel.map (src/quorvel.exp)"'
check macos-list "src/Makevars links with -exported_symbols_list" \
  eval '[ "$(libs_line Makevars)" = "-Wl,-exported_symbols_list,quorvel.exp" ]'
check macos-list "src/quorvel.exp holds the 24 names with a leading underscore" \
  eval '[ "$(cat "$work/pkg/src/quorvel.exp")" = "$(sed "s/^/_/" <<<"$names")" ] && [ $(wc -l < "$work/pkg/src/quorvel.exp") = 24 ]'
check macos-list "the package installs through the list, its library exporting exactly the 24 names" \
  installs_with_24 "$work/macos-list.mk"

# --- contraction --------------------------------------------------------
ncmv="CXX17 = $work/bin/no-contract-flag\n"
run contraction "$ncmv"
check contraction "configure stops with an error naming QUORVEL_ALLOW_CONTRACTION" \
  eval '[ $rc != 0 ] && says "accepts -ffp-contract=off... no" && says "configure: error:" && says "QUORVEL_ALLOW_CONTRACTION=yes" && [ ! -e "$work/pkg/src/Makevars" ]'
out=$(cd "$work/pkg" && R_MAKEVARS_USER="$work/contraction.mk" QUORVEL_ALLOW_CONTRACTION=yes sh ./configure 2>&1); rc=$?
check contraction "QUORVEL_ALLOW_CONTRACTION=yes: configure warns and goes on without the flag" \
  eval '[ $rc = 0 ] && says "configure: WARNING: building without -ffp-contract=off" && makevars_has Makevars "PKG_CXXFLAGS = " && ! makevars_has Makevars "-ffp-contract=off"'

# --- windows ------------------------------------------------------------
if command -v x86_64-w64-mingw32-g++ >/dev/null; then
  winmv="CXX17 = x86_64-w64-mingw32-g++\nCXX17FLAGS = -O2\nCXX17PICFLAGS =\nSHLIB_CXX17LDFLAGS = -shared\nLDFLAGS =\nSHLIB_EXT = .dll\n"
  run windows "$winmv" --windows
  check windows "configure --windows says the module-definition file is taken" \
    eval '[ $rc = 0 ] && says "module-definition file... yes" && says "the library exports the names of tools/quorvel.map (src/quorvel-win.def)" && says "wrote src/Makevars.win" && [ ! -e "$work/pkg/src/Makevars" ]'
  check windows "src/quorvel-win.def is the converted list, the seed block marked DATA" \
    eval 'cmp -s "$work/pkg/src/quorvel-win.def" <(sh "$root/tools/exports.sh" windows "$root/tools/quorvel.map") && grep -qx "    rrunif_ DATA" "$work/pkg/src/quorvel-win.def" && [ $(grep -c "_" "$work/pkg/src/quorvel-win.def") = 24 ]'
  check windows "src/Makevars.win links the library against R.dll" \
    eval '[ "$(libs_line Makevars.win)" = "\$(LIBR)" ]'
  check windows "a model of R's Windows build: quorvel.dll with the 24 exports and the host routines from R.dll, the package's own DLL exporting only its init routine" \
    windows_model_build
fi
run windows-elf "" --windows
check windows-elf "configure --windows with a linker that takes no .def file: no export control" \
  eval '[ $rc = 0 ] && says "module-definition file... no" && says "configure: no export control" && [ ! -e "$work/pkg/src/quorvel-win.def" ]'

echo "configure-test: $passed passed, $failed failed"
[ "$failed" = 0 ]
