#!/usr/bin/env bash
# Builds the Windows program and its tests with mingw-w64 and runs them under wine64 against
# the real servers of scripts/servers.sh; then the Linux tests that run the Windows program
# beside the Linux one (from build/plain, which scripts/test.sh builds). Run from
# scripts/test.sh it uses the servers already started there (their variables are set);
# run alone it starts its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup.sh test
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVENPOST_WERROR=ON -DRAVENPOST_TESTS=ON -DRAVENPOST_BENCH=OFF
cmake --build build/windows

servers=""
wine="$root/build/wine"
cleanup() {
  [[ -n "$servers" ]] && scripts/servers.sh stop "$servers"
  scripts/wine.sh stop "$wine"
}
trap cleanup EXIT
if [[ -z "${RAVENPOST_E2E:-}" ]]; then
  servers="$root/build/servers-windows"
  scripts/servers.sh start "$servers"
  # shellcheck disable=SC1091
  source "$servers/env"
fi
# shellcheck disable=SC1091
source scripts/wine.sh start "$wine"
export RAVENPOST_WINDOWS_PROGRAM="$root/build/windows/ravenpost.exe"

failed=0
echo "== tests: Windows build, under wine"
# wine now and then fails to start a program at all (a test that ends in hundredths of a
# second with no output): such a test gets one more run. A real fault fails both.
ctest --test-dir build/windows --output-on-failure -j2 --repeat until-pass:2 || failed=1
echo "== the Windows program beside the Linux one"
if [[ -x build/plain/ravenpost_tests ]]; then
  build/plain/ravenpost_tests --gtest_filter='WindowsProgram.*' || failed=1
else
  echo "no build/plain/ravenpost_tests: build the Linux tests first (scripts/test.sh does)" >&2
  failed=1
fi
exit $failed
