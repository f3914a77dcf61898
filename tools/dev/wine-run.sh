#!/bin/sh
# Runs a Windows program under Debian's wine64 (/usr/lib/wine/wine64, not on
# PATH): a private wine prefix (QUORVEL_WINEPREFIX, created on first use),
# wine's own diagnostics off.  `wine-run.sh --wait` waits until that
# prefix's wine server has ended, so that the prefix can be removed.
set -e
for w in "${QUORVEL_WINE:-}" /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null || true)" \
         "$(command -v wine 2>/dev/null || true)"; do
  if [ -n "$w" ] && [ -x "$w" ]; then wine=$w; break; fi
done
if [ -z "${wine:-}" ]; then
  echo "wine-run: no wine64 found (apt-get install wine64)" >&2
  exit 127
fi
: "${QUORVEL_WINEPREFIX:=${TMPDIR:-/tmp}/quorvel-wine-$(id -u)}"
export WINEPREFIX="$QUORVEL_WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ "${1:-}" = --wait ]; then
  for s in "$(dirname "$wine")/wineserver64" "$(dirname "$wine")/wineserver"; do
    if [ -x "$s" ]; then exec "$s" -w; fi
  done
  exit 0
fi
exec "$wine" "$@"
