#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# install_test.sh BUILD_DIR PROGRAM.c CMAKE CC SCRATCH [SANITIZERS]
set -eu
build=$1 program=$2 cmake=$3 cc=$4 scratch=$5 sanitize=${6:-}
# A sanitizer build of the library needs its runtime in the program too.
extra=""
[ -n "$sanitize" ] && extra="-fsanitize=$sanitize"
rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log"

pc=$(find "$prefix" -name zelQUARNE_Sensor.pc | head -n 1)
[ -n "$pc" ] || { echo "no zelQUARNE_Sensor.pc installed"; exit 1; }
for f in include/zelQUARNE_Sensor.h sbin/zelFPService sbin/zelFPService.sig bin/zelcapture; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
libdir=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=libdir zelQUARNE_Sensor)
[ -e "$libdir/libzelQUARNE_Sensor.so" ] || { echo "pkg-config libdir $libdir has no library"; exit 1; }

# Through pkg-config.
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs zelQUARNE_Sensor)
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror $extra -o "$scratch/uses_library" "$program" $flags
LD_LIBRARY_PATH="$libdir" "$scratch/uses_library"

# Through the CMake package.
mkdir -p "$scratch/cmake_app"
cp "$program" "$scratch/cmake_app/uses_library.c"
cat >"$scratch/cmake_app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(uses_library C)
find_package(zelQUARNE_Sensor 1 REQUIRED)
add_executable(uses_library uses_library.c)
target_link_libraries(uses_library PRIVATE zelQUARNE_Sensor::zelQUARNE_Sensor)
CMAKE
"$cmake" -S "$scratch/cmake_app" -B "$scratch/cmake_app/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >"$scratch/cmake_app.log"
"$cmake" --build "$scratch/cmake_app/build" >>"$scratch/cmake_app.log"
"$scratch/cmake_app/build/uses_library"
echo "installed library builds and runs through pkg-config and the CMake package"
