#!/usr/bin/env bash
# Sets up, builds and runs every test: a normal build with warnings as errors and a build
# with AddressSanitizer and UndefinedBehaviorSanitizer, both against the same real peers; then
# the install test (scripts/install_test.sh): install, consumers, headers, manual page, package;
# then the Windows build and its tests under wine (scripts/windows_test.sh); then each fuzz
# target briefly (scripts/fuzz.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup.sh test

for variant in plain sanitize; do
  sanitize=OFF
  [[ $variant == sanitize ]] && sanitize=ON
  cmake -S . -B "build/$variant" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRAVENPOST_WERROR=ON -DRAVENPOST_SANITIZE=$sanitize -DRAVENPOST_TESTS=ON -DRAVENPOST_BENCH=ON
  cmake --build "build/$variant"
done

servers="$root/build/servers"
trap 'scripts/servers.sh stop "$servers"' EXIT
scripts/servers.sh start "$servers"
# shellcheck disable=SC1091
source "$servers/env"

# Every suite runs even when an earlier one failed; the script fails when any did.
failed=0
for variant in plain sanitize; do
  echo "== tests: $variant build"
  ctest --test-dir "build/$variant" --output-on-failure -j2 || failed=1
done

echo "== install and package"
scripts/install_test.sh "$root/build/install-test" || failed=1

# The Windows build (mingw-w64), its tests under wine, and the Windows program beside the
# Linux one, against the same servers.
echo "== Windows"
scripts/windows_test.sh || failed=1

# A few seconds per target on the corpus in the tree: enough to catch a parser that crashes
# again on an input it once handled. The seed is fixed, so that each run tries the same inputs
# and a red run can be repeated. Longer runs, exploring anew: scripts/fuzz.sh SECONDS.
echo "== fuzz targets"
RAVENPOST_FUZZ_SEED=1 scripts/fuzz.sh 5 || failed=1

exit $failed
