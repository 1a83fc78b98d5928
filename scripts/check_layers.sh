#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Include edges between the top-level folders. A file may include headers of its own folder and
# of the folders its row of the table names; any other include is reported on one line naming
# the file, and the script fails. The build enforces the same per library (each target sees the
# headers of what it links only); this catches what a build does not compile, and says why.
set -euo pipefail
cd "$(dirname "$0")/.."

# folder         may include from
table='
include
src/platform
src/utility      src/platform
src/protocol     src/platform src/utility
src/image        src/platform src/utility
src/simulator    src/platform src/utility src/image
src/sensor       include src/platform src/utility src/protocol src/image
src/navigation   include src/platform src/utility src/protocol
src/api          include src/platform src/utility src/protocol src/image src/simulator src/sensor src/navigation
service          src/platform src/utility src/protocol src/image src/simulator
tools            include src/image src/simulator
fuzz             include src/platform src/utility src/protocol src/image src/simulator src/sensor src/navigation src/api
bench            include src/platform src/utility src/protocol src/image src/simulator src/sensor src/navigation src/api service
tests            include src/platform src/utility src/protocol src/image src/simulator src/sensor src/navigation src/api service tools
'

# A new area needs its row before anything can be checked against it.
for area in src/*/; do
  area=${area%/}
  if ! grep -qE "^$area( |$)" <<<"$table"; then
    echo "$area: a folder of src/ without a row in the table of scripts/check_layers.sh"
    exit 1
  fi
done

grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' include src service tools fuzz bench tests \
    --include='*.h' --include='*.cc' --include='*.c' |
  awk -v table="$table" '
    BEGIN {
      n = split(table, rows, "\n")
      for (i = 1; i <= n; i++) {
        m = split(rows[i], f, " ")
        if (m == 0) continue
        known[f[1]] = 1
        for (j = 2; j <= m; j++) allowed[f[1] " " f[j]] = 1
      }
    }
    {
      file = $0; sub(/:.*/, "", file)
      split(file, parts, "/")
      from = (parts[1] == "src") ? "src/" parts[2] : parts[1]
      path = $0; sub(/^[^"]*"/, "", path); sub(/".*/, "", path)
      top = path; sub(/\/.*/, "", top)
      if (path == "zelQUARNE_Sensor.h") to = "include"
      else if (top == path) next                       # a header beside the file
      else if (("src/" top) in known) to = "src/" top
      else if (top == "service") to = "service"
      else if (top == "support") to = (from == "bench") ? "bench" : "tests"  # the shared test or bench support
      else next                                        # a fixture folder of the tests
      if (to == from || (from " " to) in allowed) next
      split($0, loc, ":")
      printf "%s:%s: includes \"%s\": %s may not use %s\n", loc[1], loc[2], path, from, to
      bad = 1
    }
    END { exit bad }'
