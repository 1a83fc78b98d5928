#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# sysusers_test.sh BUILD_DIR CMAKE SCRATCH
# Installs the service into a scratch prefix and runs its sysusers.d file through
# systemd-sysusers against an empty root: it must make the unit's user as a system account that
# cannot log in, and the unit's group with that user in it; a second run changes nothing.
set -eu
build=$1 cmake=$2 scratch=$3
command -v systemd-sysusers >/dev/null || { echo "SKIP: systemd-sysusers is not installed"; exit 0; }
rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"
"$cmake" --install "$build" --prefix "$prefix" --component service >"$scratch/install.log"
unit="$prefix/lib/systemd/system/zelFPService.service"
sysusers="$prefix/lib/sysusers.d/zelFPService.conf"
user=$(sed -n 's/^User=//p' "$unit")
group=$(sed -n 's/^Group=//p' "$unit")
[ -n "$user" ] && [ -n "$group" ] || { echo "the unit names no User= or Group="; exit 1; }

root="$scratch/root"
mkdir -p "$root/etc"
: >"$root/etc/passwd"
: >"$root/etc/group"
systemd-sysusers --root="$root" "$sysusers" >"$scratch/sysusers.log" 2>&1 ||
  { cat "$scratch/sysusers.log"; echo "systemd-sysusers refuses $sysusers"; exit 1; }

# The highest system id of this systemd build (999 on Debian).
uid_max=$(pkg-config --variable=system_uid_max systemd 2>/dev/null || true)
gid_max=$(pkg-config --variable=system_gid_max systemd 2>/dev/null || true)
uid_max=${uid_max:-999} gid_max=${gid_max:-999}

entry=$(grep "^$user:" "$root/etc/passwd") || { cat "$root/etc/passwd"; echo "no account $user"; exit 1; }
uid=$(echo "$entry" | cut -d: -f3)
shell=$(echo "$entry" | cut -d: -f7)
[ "$uid" -ge 1 ] && [ "$uid" -le "$uid_max" ] || { echo "$user has uid $uid, outside the system range 1-$uid_max"; exit 1; }
case "$shell" in
  */nologin) ;;
  *) echo "$user has the login shell $shell"; exit 1 ;;
esac
gentry=$(grep "^$group:" "$root/etc/group") || { cat "$root/etc/group"; echo "no group $group"; exit 1; }
gid=$(echo "$gentry" | cut -d: -f3)
members=$(echo "$gentry" | cut -d: -f4)
[ "$gid" -ge 1 ] && [ "$gid" -le "$gid_max" ] || { echo "$group has gid $gid, outside the system range 1-$gid_max"; exit 1; }
echo ",$members," | grep -q ",$user," || { echo "$user is not a member of $group ($gentry)"; exit 1; }

# Boots and package upgrades run it again: nothing may change.
cp "$root/etc/passwd" "$scratch/passwd.first"
cp "$root/etc/group" "$scratch/group.first"
systemd-sysusers --root="$root" "$sysusers" >"$scratch/sysusers2.log" 2>&1 ||
  { cat "$scratch/sysusers2.log"; echo "the second systemd-sysusers run fails"; exit 1; }
cmp -s "$root/etc/passwd" "$scratch/passwd.first" && cmp -s "$root/etc/group" "$scratch/group.first" ||
  { echo "a second systemd-sysusers run changed the accounts"; exit 1; }
echo "$entry"
echo "$gentry"
