#!/usr/bin/env bash
# Runs Windows programs under wine64 with a prefix of the project's own and one wineserver
# that stays up between the programs (each start then costs well under a second):
#   source scripts/wine.sh start DIR   makes the prefix in DIR if needed, starts the server,
#                                      and exports WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES and
#                                      RAVENPOST_WINE (the wine64 to run programs with)
#   scripts/wine.sh stop DIR           ends that prefix's wineserver
# No display is needed: without one, nothing is drawn and message boxes are not shown.
wine_main() {
  local cmd="$1" dir
  dir="$(mkdir -p "$2" && cd "$2" && pwd)"
  export WINEPREFIX="$dir"
  export WINEDEBUG=-all
  # No .NET or HTML engine to install into a new prefix: neither is used.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  local wine64
  wine64="$(command -v wine64 || echo /usr/lib/wine/wine64)"
  case "$cmd" in
  start)
    if [[ ! -x "$wine64" ]]; then
      echo "wine: no wine64 (scripts/setup.sh windows installs it)" >&2
      return 1
    fi
    export RAVENPOST_WINE="$wine64"
    wineserver -p
    # The first run in a new prefix sets it up; done here, so that no test pays for it.
    "$wine64" wineboot --init >/dev/null 2>&1 || true
    ;;
  stop) wineserver -k 2>/dev/null || true ;;
  *) echo "usage: scripts/wine.sh start|stop DIR" >&2; return 2 ;;
  esac
}
wine_main "$@"
