#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# tsan.sh [ctest args...]: builds the race-detector configuration in build/tsan (only the test
# binaries declared with LABELS concurrency, target zel_concurrency_tests, and the programs they
# start) and runs the tests labelled "concurrency" under it.
# ZEL_TSAN_BUILD_DIR picks another build folder; extra arguments go to ctest
# (e.g. -R Lifecycle, --repeat until-fail:3). ZEL_WERROR=ON makes warnings errors, as in CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${ZEL_TSAN_BUILD_DIR:-"$root/build/tsan"}
cores=$(nproc)

# -O1 with line tables only: half the compile time of -O2 -g, and reports still name file and line.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=thread \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DZEL_BUILD_TESTS=ON -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_WERROR="${ZEL_WERROR:-OFF}" >/dev/null
cmake --build "$dir" --target zel_concurrency_tests -j"$cores"

# A report ends the test that made it; the second stack of a lock-order report shows where the
# other order was taken.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
cd "$dir"
# Most of these tests wait on each other's threads and processes rather than compute, so twice
# as many run at once as there are cores.
ctest -L concurrency -j"$((cores * 2))" --output-on-failure "$@"
