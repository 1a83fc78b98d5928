#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Fails when the shared library exports any defined symbol whose name does not start with "zel".
lib="$1"
bad=$(nm -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | grep -v '^zel' | grep -v '^_init$' | grep -v '^_fini$')
if [ -n "$bad" ]; then
  echo "symbols exported that are not zel...:"
  echo "$bad"
  exit 1
fi
echo "only zel symbols exported"
