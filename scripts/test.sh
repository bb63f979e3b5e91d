#!/usr/bin/env bash
# Sets up, builds and runs every test: a normal build with warnings as errors and a build
# with AddressSanitizer and UndefinedBehaviorSanitizer, both against the same real peers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup.sh test

for variant in plain sanitize; do
  sanitize=OFF
  [[ $variant == sanitize ]] && sanitize=ON
  cmake -S . -B "build/$variant" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRAVENPOST_WERROR=ON -DRAVENPOST_SANITIZE=$sanitize
  cmake --build "build/$variant"
done

servers="$root/build/servers"
trap 'scripts/servers.sh stop "$servers"' EXIT
scripts/servers.sh start "$servers"
# shellcheck disable=SC1091
source "$servers/env"

for variant in plain sanitize; do
  echo "== tests: $variant build"
  ctest --test-dir "build/$variant" --output-on-failure -j2
done
