#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The service executable loads no crypto library: the signature checks are the library's, and
# the service links none of the code that makes them.
exe=$1
dynamic=$(readelf -d "$exe") || { echo "cannot read the dynamic section of $exe"; exit 1; }
if echo "$dynamic" | grep -E 'NEEDED.*\[lib(crypto|ssl)\.so'; then
  echo "$exe links a crypto library"
  exit 1
fi
echo "$dynamic" | grep -q NEEDED || { echo "$exe shows no needed libraries"; exit 1; }
