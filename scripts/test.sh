#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Sets up a fresh machine, builds everything and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
dir="$root/build/release"
# ZEL_WERROR=ON makes warnings errors (CI sets it); by default they stay warnings.
"$root/scripts/build.sh" "$dir" -DZEL_WERROR="${ZEL_WERROR:-OFF}"
cd "$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 300
