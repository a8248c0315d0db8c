#!/usr/bin/env bash
# fuzz.sh [seconds]: builds the libFuzzer targets with clang (the product libraries in unity
# units unless ZYM_UNITY=OFF) in build/fuzz and runs each one for a bounded time (default 30 s) on its seed corpus
# (fuzz/corpus/<name>); new inputs go to build/fuzz/fuzz/corpus-<name>. Exits non-zero when
# a target finds a crash; the input that caused it is left in
# build/fuzz/fuzz/artifacts-<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-30}}
dir=build/fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DZYM_FUZZ=ON -DZYM_TESTS=OFF -DZYM_BENCH=OFF -DZYM_WERROR="${ZYM_WERROR:-ON}" \
  -DZYM_UNITY="${ZYM_UNITY:-ON}" >/dev/null
# Targets: fuzz/fuzz_<name>.cpp (seeds in fuzz/corpus/<name>) and
# tools/<tool>/fuzz_<name>.cpp or mp4/fuzz_<name>.cpp (seeds in the folder's fuzz_corpus,
# dictionary fuzz_<name>.dict).
targets=(); sources=()
for f in fuzz/fuzz_*.cpp tools/*/fuzz_*.cpp mp4/fuzz_*.cpp; do
  [ -f "$f" ] || continue
  targets+=("$(basename "$f" .cpp)"); sources+=("$f")
done
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
# The targets run side by side, as many at a time as there are cores; each one's output
# goes to its own log, printed when it ends.
jobs=$(nproc)
run_one() {
  local t=$1 src=$2 name=${1#fuzz_} folder
  folder=$(dirname "$src")
  local work="$dir/fuzz/corpus-$name" artifacts="$dir/fuzz/artifacts-$name/"
  mkdir -p "$work" "$artifacts"
  local extra=()
  [ -d "fuzz/corpus/$name" ] && extra+=("fuzz/corpus/$name")
  # A folder's target takes fuzz_corpus_<name> when it has one, else the folder's fuzz_corpus.
  if [ "$folder" != fuzz ] && [ -d "$folder/fuzz_corpus_$name" ]; then
    extra+=("$folder/fuzz_corpus_$name")
  elif [ "$folder" != fuzz ] && [ -d "$folder/fuzz_corpus" ]; then
    extra+=("$folder/fuzz_corpus")
  fi
  [ -f "$folder/$t.dict" ] && extra=(-dict="$folder/$t.dict" "${extra[@]}")
  "$dir/$folder/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts" -print_final_stats=1 "$work" "${extra[@]}" \
      >"$dir/fuzz/$t.log" 2>&1
}
status=0
pids=(); names=()
finish() { # waits for the oldest running target and prints its log
  local t=${names[0]} rc=0
  wait "${pids[0]}" || rc=$?
  echo "== $t for ${seconds} s"
  tail -n 25 "$dir/fuzz/$t.log"
  if [ $rc -ne 0 ]; then
    echo "$t: crash; the input is in $dir/fuzz/artifacts-${t#fuzz_}/" >&2
    status=1
  fi
  pids=("${pids[@]:1}"); names=("${names[@]:1}")
}
for i in "${!targets[@]}"; do
  [ ${#pids[@]} -ge "$jobs" ] && finish
  run_one "${targets[$i]}" "${sources[$i]}" &
  pids+=($!); names+=("${targets[$i]}")
done
while [ ${#pids[@]} -gt 0 ]; do finish; done
exit $status
