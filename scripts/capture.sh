#!/usr/bin/env bash
# The main job: capture a fingerprint from a simulated sensor into an image file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build/release"
echo "capture is not built yet: the capture path (service, software sensor, zelcapture) is still to come"
