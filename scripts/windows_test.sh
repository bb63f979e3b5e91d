#!/usr/bin/env bash
# Builds the Windows program and its tests with mingw-w64 and runs them under wine64 against
# the real servers of scripts/servers.sh; then the Linux tests that run the Windows program
# beside the Linux one (from build/plain, which scripts/test.sh builds).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup.sh test
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVENPOST_WERROR=ON -DRAVENPOST_TESTS=ON -DRAVENPOST_BENCH=OFF
cmake --build build/windows

servers="$root/build/servers-windows"
wine="$root/build/wine"
trap 'scripts/servers.sh stop "$servers"; scripts/wine.sh stop "$wine"' EXIT
scripts/servers.sh start "$servers"
# shellcheck disable=SC1091
source "$servers/env"
# shellcheck disable=SC1091
source scripts/wine.sh start "$wine"
export RAVENPOST_WINDOWS_PROGRAM="$root/build/windows/ravenpost.exe"

failed=0
echo "== tests: Windows build, under wine"
ctest --test-dir build/windows --output-on-failure -j2 || failed=1
if [[ -x build/plain/ravenpost_tests ]]; then
  echo "== the Windows program beside the Linux one"
  build/plain/ravenpost_tests --gtest_filter='WindowsProgram.*' || failed=1
fi
exit $failed
