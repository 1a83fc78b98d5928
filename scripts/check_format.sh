#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# check_format.sh: every C and C++ source in the repository is laid out as .clang-format says,
# except the files in scripts/format_pending.txt, written before the layout was checked. That
# list only shrinks: format a file (clang-format -i FILE) and take it off. A new file is never
# put on it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "check_format.sh: clang-format is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
pending=scripts/format_pending.txt
# Prints the files among its arguments that clang-format would change.
unformatted() {
  printf '%s\n' "$@" | xargs -r -P "$(nproc)" -n 16 sh -c \
    'for f; do "$0" --style=file --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' "$format" | sort
}
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.h' | grep -vxF -f "$pending")
mapfile -t bad < <(unformatted "${files[@]}")
if [ ${#bad[@]} -gt 0 ]; then
  for f in "${bad[@]}"; do
    echo "$f is not laid out as .clang-format says (clang-format -i $f):"
    "$format" --style=file --dry-run "$f" 2>&1 | head -n 12
  done
  exit 1
fi
# A listed file that is formatted by now comes off the list.
mapfile -t listed < <(grep -v '^$' "$pending" | while read -r f; do [ -f "$f" ] && echo "$f"; done)
mapfile -t still < <(unformatted "${listed[@]}")
done_now=$(comm -23 <(printf '%s\n' "${listed[@]}" | sort) <(printf '%s\n' "${still[@]}"))
if [ -n "$done_now" ]; then
  echo "formatted now, to be taken off $pending:"
  echo "$done_now"
  exit 1
fi
