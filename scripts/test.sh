#!/usr/bin/env bash
# Installs what is missing, checks that includes between the folders point downward,
# builds, and runs every test: the optimized tree that scripts/main.sh runs (unit, interop
# and load tests), the whole tree under AddressSanitizer + UndefinedBehaviorSanitizer (unit
# and interop tests), the threading tests under ThreadSanitizer, and a bounded run of each
# libFuzzer target; checks the formatting first. Every tree builds with warnings as errors
# and compiles the product libraries in unity units (as scripts/main.sh does).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# Many tests spend much of their time waiting on timers and peers: two at a time per core
# keeps the cores busy (the load tests still run alone).
test_jobs=$((jobs * 2))
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

passed=0; failed=0
run_ctest() {
  local dir=$1; shift
  local log rc=0 line
  log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure -j"$test_jobs" "$@" 2>&1 | tee "$log" || rc=$?
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n1 || true)
  rm -f "$log"
  if [ -n "$line" ]; then
    local f t
    f=$(sed -E 's/.*, ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + t - f)); failed=$((failed + f))
  else
    failed=$((failed + 1))
  fi
  return $rc
}

status=0
# Each stage's heading carries the minutes and seconds since the start of the run.
stage() { printf '== [%d:%02d] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$1"; }
stage "Layer check (no include from a lower folder into a higher one)"
if bash scripts/check-layers.sh; then
  passed=$((passed + 1))
else
  failed=$((failed + 1)); status=1
fi

# Every C++ source of the tree (build trees left out) as .clang-format says.
stage "Formatting (clang-format)"
format_check() {
  local fmt files=()
  fmt=$(command -v clang-format || command -v clang-format-14)
  mapfile -t files < <(find . \( -path ./build -o -path './build-*' -o -path ./.git \) -prune \
                              -o \( -name '*.cpp' -o -name '*.h' \) -type f -print | sort)
  "$fmt" --dry-run -Werror "${files[@]}" && echo "${#files[@]} files formatted"
}
if format_check; then
  passed=$((passed + 1))
else
  failed=$((failed + 1)); status=1
fi

# The tree, build type and unity setting of scripts/main.sh: the program that ships.
stage "Optimized build (the run command's tree)"
ZYM_UNITY=ON bash scripts/build.sh build/release RelWithDebInfo ""
stage "Optimized tests"
run_ctest build/release || status=1

stage "AddressSanitizer + UndefinedBehaviorSanitizer build"
ZYM_UNITY=ON bash scripts/build.sh build/asan Debug "address;undefined"
# The load tests measure time and memory: they run in the optimized tree only.
stage "AddressSanitizer + UndefinedBehaviorSanitizer tests (unit and interop)"
run_ctest build/asan -LE load || status=1

stage "ThreadSanitizer build (threads, locks, pools, queues, I/O engine, service host)"
tsan_targets=(platform_tests core_tests runtime_tests config_tests net_tests admin_root_tests
              admin_channel_tests admin_processes_tests admin_dispatch_tests admin_front_rtmp_tests
              admin_front_http_tests admin_commands_tests admin_host_tests
              sounder_tests)
ZYM_UNITY=ON bash scripts/build.sh build/tsan Debug thread "${tsan_targets[@]}"
stage "ThreadSanitizer tests"
run_ctest build/tsan -R "^($(IFS='|'; echo "${tsan_targets[*]}"))\$" || status=1

if command -v clang++-14 >/dev/null && [ -f fuzz/CMakeLists.txt ]; then
  stage "libFuzzer targets (bounded runs)"
  if bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); status=1
  fi
fi

stage "done"
echo "all builds: $passed passed, $failed failed"
exit $status
