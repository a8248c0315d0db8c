#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a plain optimised build,
# an AddressSanitizer + UndefinedBehaviorSanitizer build, and a ThreadSanitizer
# build of the threading tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

passed=0; failed=0
run_ctest() {
  local dir=$1; shift
  local log
  log=$(mktemp)
  local rc=0
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@" 2>&1 | tee "$log" || rc=$?
  [ "${PIPESTATUS[0]}" -eq 0 ] || rc=1
  local line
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
echo "== optimised build"
bash scripts/build.sh build/release RelWithDebInfo ""
run_ctest build/release || status=1

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
bash scripts/build.sh build/asan Debug "address;undefined"
run_ctest build/asan || status=1

echo "== ThreadSanitizer build (threads, locks, pools)"
bash scripts/build.sh build/tsan Debug thread runtime_tests
run_ctest build/tsan -R '^runtime_tests$' || status=1

echo "all builds: $passed passed, $failed failed"
exit $status
