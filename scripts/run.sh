#!/usr/bin/env bash
# Sets up, builds and runs the program: scripts/run.sh FROM TO SUBJECT HOST[:PORT] TEXT
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" >&2
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DRAVENPOST_TESTS=OFF -DRAVENPOST_BENCH=OFF -DRAVENPOST_WERROR=OFF >/dev/null
cmake --build "$root/build/release" --target ravenpost >/dev/null
exec "$root/build/release/ravenpost" "$@"
