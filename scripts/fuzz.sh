#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*.cpp) with clang in build/fuzz and runs each for a while:
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (SECONDS defaults to 60, per target; TARGET is
#                                              a file name in fuzz/ without .cpp; default all)
# RAVENPOST_FUZZ_SEED fixes libFuzzer's random seed, so that a brief run (the test command's)
# tries the same inputs each time and a red run can be repeated; unset, each run explores anew.
# Each target starts from its corpus in the tree (fuzz/corpus/TARGET/), which it only reads;
# what it learns goes to build/fuzz/corpus/TARGET/ and is reused by the next run. An input
# that crashes or breaks a checked property is kept in build/fuzz/findings/ and fails the
# script; it then belongs in a test of its own (tests/) with the fix.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds="${1:-60}"
shift || true
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" -gt 0 ]] || { echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2; exit 2; }

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

build="$root/build/fuzz"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DRAVENPOST_FUZZ=ON \
  -DRAVENPOST_TESTS=OFF -DRAVENPOST_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}" >/dev/null

findings="$build/findings"
mkdir -p "$findings"
failed=()
for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  mkdir -p "$work"
  log="$build/$target.log"
  # Inputs up to 16 KiB: room for a conversation, small enough for many runs a second.
  seed=()
  [[ -n "${RAVENPOST_FUZZ_SEED:-}" ]] && seed=(-seed="$RAVENPOST_FUZZ_SEED")
  if "$build/fuzz_$target" "${seed[@]}" -max_total_time="$seconds" -timeout=10 -max_len=16384 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
      "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $target passed (${runs:-?} runs in ${seconds}s)"
  else
    echo "fuzz: $target FAILED; its log: $log" >&2
    grep -E 'ERROR|property broken|SUMMARY|Test unit written' "$log" >&2 || tail -n 30 "$log" >&2
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: ${#failed[@]} failed: ${failed[*]} (inputs in $findings)" >&2
  exit 1
fi
