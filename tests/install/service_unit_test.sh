#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# service_unit_test.sh BUILD_DIR CMAKE SCRATCH SBINDIR MAX_EXPOSURE
# Installs into a scratch prefix and checks the installed systemd unit: it starts the service
# from the configured sbin folder, systemd-analyze finds nothing wrong with it, and its
# exposure rating is at most MAX_EXPOSURE (tenths: 30 is 3.0).
set -eu
build=$1 cmake=$2 scratch=$3 sbindir=$4 threshold=$5
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 0; }
rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"
"$cmake" --install "$build" --prefix "$prefix" --component service >"$scratch/install.log"
unit="$prefix/lib/systemd/system/zelFPService.service"
sysusers="$prefix/lib/sysusers.d/zelFPService.conf"
for f in "$unit" "$sysusers" "$prefix/sbin/zelFPService"; do
  [ -e "$f" ] || { echo "not installed: ${f#"$prefix"/}"; exit 1; }
done
grep -q "^ExecStart=$sbindir/zelFPService " "$unit" || { echo "ExecStart is not $sbindir/zelFPService:"; grep ExecStart "$unit"; exit 1; }
grep -q "^Type=notify$" "$unit" || { echo "the unit is not Type=notify"; exit 1; }
user=$(sed -n 's/^User=//p' "$unit")
group=$(sed -n 's/^Group=//p' "$unit")
grep -q "^u $user " "$sysusers" && grep -q "^g $group " "$sysusers" ||
  { echo "the sysusers.d file does not make $user and $group"; exit 1; }
grep -q "^Environment=ZEL_OBJECT_GROUP=$group$" "$unit" || { echo "the objects are not shared with $group"; exit 1; }

# The configured folder is not this scratch prefix: the checked copy starts the installed file.
mkdir -p "$scratch/check"
sed "s|^ExecStart=$sbindir/|ExecStart=$prefix/sbin/|" "$unit" >"$scratch/check/zelFPService.service"
MANPATH="$prefix/share/man:" systemd-analyze verify "$scratch/check/zelFPService.service" >"$scratch/verify.log" 2>&1 ||
  { cat "$scratch/verify.log"; echo "systemd-analyze verify refuses the unit"; exit 1; }
if [ -s "$scratch/verify.log" ]; then cat "$scratch/verify.log"; echo "systemd-analyze verify warns"; exit 1; fi
if ! systemd-analyze security --offline=yes --threshold="$threshold" "$scratch/check/zelFPService.service" >"$scratch/security.log" 2>&1; then
  tail -n 40 "$scratch/security.log"; echo "the unit's exposure is above $threshold tenths"; exit 1
fi
tail -n 1 "$scratch/security.log"
