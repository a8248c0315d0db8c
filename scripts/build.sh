#!/usr/bin/env bash
# build.sh <dir> <build type> [sanitizers] [targets...]: configures and builds one tree.
# ZYM_UNITY=ON in the environment compiles the product libraries in unity units.
set -euo pipefail
dir=$1; type=$2; san=${3:-}; shift 3 || shift $#
# Warnings are errors in these trees (ZYM_WERROR=OFF in the environment turns that off).
args=(-S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DZYM_SANITIZE="$san"
      -DZYM_WERROR="${ZYM_WERROR:-ON}" -DZYM_UNITY="${ZYM_UNITY:-OFF}")
# Benchmarks are built only in optimised trees.
[ -n "$san" ] && args+=(-DZYM_BENCH=OFF)
# Sanitized trees: line tables only (reports keep file and line, the build is a quarter
# faster) and light optimisation.
[ -n "$san" ] && args+=(-DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1")
cmake "${args[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$dir" -j"$(nproc)" --target "$@"
else
  cmake --build "$dir" -j"$(nproc)"
fi
