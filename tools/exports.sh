#!/bin/sh
# Writes the library's export list in the form a linker takes, from the one
# list kept by hand: the names in the global section of tools/quorvel.map
# (the GNU/ELF version script, used as it is).
#
#   sh tools/exports.sh macos   MAP   names with Mach-O's leading underscore,
#                                     one a line (-exported_symbols_list)
#   sh tools/exports.sh windows MAP   a module-definition file (.def): the
#                                     names under EXPORTS, the seed block
#                                     marked DATA
#   sh tools/exports.sh names   MAP   the bare names, one a line
#
# The seed block is the one data symbol: the version script says so in the
# comment on its line ("data"), so a .def file's import library gives its
# users the block's address instead of a call thunk.
set -e
form=$1
map=$2
if [ -z "$form" ] || [ -z "$map" ] || [ ! -r "$map" ]; then
  echo "usage: sh exports.sh macos|windows|names tools/quorvel.map" >&2
  exit 2
fi
# "name;" or "name; /* data */" between "global:" and "local:".
names=$(sed -n '/global:/,/local:/s/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);.*$/\1/p' "$map")
data=$(sed -n '/global:/,/local:/s/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);[[:space:]]*\/\*[[:space:]]*data[[:space:]]*\*\/.*$/\1/p' "$map")
if [ -z "$names" ]; then
  echo "exports.sh: no names in the global section of $map" >&2
  exit 1
fi
case $form in
  names) printf '%s\n' $names ;;
  macos) printf '_%s\n' $names ;;
  windows)
    echo "EXPORTS"
    for n in $names; do
      case " $(echo $data) " in
        *" $n "*) echo "    $n DATA" ;;
        *) echo "    $n" ;;
      esac
    done ;;
  *) echo "exports.sh: unknown form '$form' (macos, windows or names)" >&2; exit 2 ;;
esac
