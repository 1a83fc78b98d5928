#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The main job: capture a fingerprint from a simulated sensor into an image file.
#
#   scripts/capture.sh [--software] [PRINT]
#                                   PRINT: a fingerprint image to swipe (PNG, PGM, or any
#                                   picture ImageMagick reads), at its stored resolution
#                                   (a PGM at $ZEL_CAPTURE_DPI, default 500); without it a
#                                   print is synthesised.
#
# Installs what the machine lacks, builds, starts the signed service it built (in a private
# object namespace and registry of its own, so it never meets an installed service) with a
# simulated Kx7 sensor unit, makes a simulated swipe of the print as a raw capture file,
# queues it on the unit, runs zelcapture on the service's sensor, and stops the service again.
# With --software the software sensor plays the file instead. The fingerprint stays in
# capture-out/ (or in $ZEL_CAPTURE_OUT). ZEL_CAPTURE_SEED picks the synthesised print,
# ZEL_CAPTURE_PROFILE the swipe (zelswipe --list-profiles).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sensor=kx7
if [ "${1:-}" = "--software" ]; then
  sensor=software
  shift
fi
print=${1:-}
out=${ZEL_CAPTURE_OUT:-"$root/capture-out"}
seed=${ZEL_CAPTURE_SEED:-$(( $(date +%s) % 100000 ))}
profile=${ZEL_CAPTURE_PROFILE:-normal}
build=${ZEL_BUILD_DIR:-"$root/build/release"}

if [ -n "$print" ] && [ ! -r "$print" ]; then
  echo "capture.sh: cannot read the print $print" >&2
  exit 1
fi
[ -n "$print" ] && print=$(cd "$(dirname "$print")" && pwd)/$(basename "$print")

"$root/scripts/install-deps.sh"
echo "building into $build (a few minutes the first time) ..."
"$root/scripts/build.sh" "$build" >"${TMPDIR:-/tmp}/zel-capture-build.log" 2>&1 || {
  tail -n 30 "${TMPDIR:-/tmp}/zel-capture-build.log" >&2
  echo "capture.sh: the build failed (log: ${TMPDIR:-/tmp}/zel-capture-build.log)" >&2
  exit 1
}

service="$build/service/zelFPService"
swipe="$build/tools/zelswipe/zelswipe"
capture="$build/tools/zelcapture/zelcapture"
missing=0
for tool in "$service" "$service.sig" "$swipe" "$capture"; do
  if [ ! -e "$tool" ]; then
    echo "capture.sh: not built yet: ${tool#"$root"/}" >&2
    missing=1
  fi
done
[ "$missing" -eq 0 ] || exit 1

# A private world for this run: named objects, registry hives, data and runtime folders.
work=$(mktemp -d "${TMPDIR:-/tmp}/zel-capture.XXXXXX")
export ZEL_OBJECT_NAMESPACE="zelcapture-$$"
export ZEL_REGISTRY_MACHINE="$work/machine.reg"
export ZEL_REGISTRY_USER="$work/user.reg"
export XDG_RUNTIME_DIR="$work/run"
export XDG_DATA_HOME="$work/data"
export XDG_CONFIG_HOME="$work/config"
# The service's objects in a folder only this run's service creates in.
export ZEL_SERVICE_OBJECT_DIR="$work/objects"
# The service was signed at build time with the build's development key.
export ZEL_TRUSTED_KEY="$build/signing/dev_trusted_key.pem"
mkdir -p "$XDG_RUNTIME_DIR" "$ZEL_SERVICE_OBJECT_DIR" "$out"
chmod 700 "$XDG_RUNTIME_DIR" "$ZEL_SERVICE_OBJECT_DIR"

service_pid=""
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    "$service" ctl stop >/dev/null 2>&1 || kill "$service_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$service_pid" 2>/dev/null || true
    echo "stopped zelFPService"
  fi
  rm -f /dev/shm/"$ZEL_OBJECT_NAMESPACE".* 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The swipe: a simulated raw capture of the print, and what a perfect capture would give.
if [ -n "$print" ]; then
  # zelswipe reads PGM and PNG itself, a PNG with its stored resolution; other pictures become a
  # PNG that keeps theirs. A PGM carries none: ZEL_CAPTURE_DPI gives it (default 500).
  case "$print" in
    *.pgm|*.PGM|*.png|*.PNG) picture="$print" ;;
    *)
      picture="$work/print.png"
      convert "$print" -colorspace Gray -depth 8 "png:$picture"
      ;;
  esac
  dpi=()
  [ -n "${ZEL_CAPTURE_DPI:-}" ] && dpi=(--dpi "$ZEL_CAPTURE_DPI")
  echo "swiping $print (profile $profile)"
  "$swipe" --image "$picture" "${dpi[@]}" --profile "$profile" -o "$work/swipe.zel" \
    --truth "$out/truth.pgm" >/dev/null
else
  echo "swiping a synthesised fingerprint (seed $seed, profile $profile)"
  "$swipe" --synth "$seed" --profile "$profile" -o "$work/swipe.zel" --truth "$out/truth.pgm" \
    --print "$out/print.pgm" >/dev/null
fi

if ! "$service" register >"$work/register.log" 2>&1; then
  cat "$work/register.log" >&2
  echo "capture.sh: zelFPService could not be registered" >&2
  exit 1
fi
# One simulated Kx7 unit in slot 0: the sensor the capture goes through.
"$service" --units 0:kx7 >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do
  "$service" ctl ping >/dev/null 2>&1 && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.log" >&2; echo "capture.sh: zelFPService did not start" >&2; exit 1; }
  sleep 0.1
done
echo "started zelFPService (pid $service_pid)"

# Two captures of the same swipe: the fingerprint pictures, then the raw capture file.
status=0
if [ "$sensor" = kx7 ]; then
  # The unit streams a queued swipe's raw lines to the first bulk read that asks for a print.
  for _ in 1 2; do
    if ! "$service" ctl swipe 0 "$work/swipe.zel" >"$work/swipe.log" 2>&1; then
      cat "$work/swipe.log" >&2
      echo "capture.sh: the swipe could not be queued on the sensor" >&2
      exit 1
    fi
  done
  echo "capturing from the simulated Kx7 sensor of zelFPService"
  "$capture" --service --timeout 20 -o "$out/fingerprint" || status=$?
  "$capture" --service --raw --quiet --timeout 20 -o "$out/fingerprint" || true
else
  echo "capturing from the software sensor"
  ZEL_SOFTWARE_SENSOR_FILE="$work/swipe.zel" "$capture" --software --timeout 20 -o "$out/fingerprint" || status=$?
  ZEL_SOFTWARE_SENSOR_FILE="$work/swipe.zel" "$capture" --software --raw --quiet --timeout 20 \
    -o "$out/fingerprint" || true
fi

if [ "$status" -eq 0 ] || [ "$status" -eq 6 ]; then
  echo
  echo "The fingerprint image is $out/fingerprint.png (also $out/fingerprint.bmp);"
  echo "the raw capture is $out/fingerprint.zel and the ground truth $out/truth.pgm."
fi
exit "$status"
