#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# installed_service_test.sh BUILD_DIR CMAKE SCRATCH SOURCE_DIR
# Installs into a scratch prefix, strips the installed programs as distribution packaging does,
# and captures a simulated swipe through the installed service, trusted by the installed key.
# As root, the service then runs under an account of its own and a client of its group lists it.
set -eu
build=$1 cmake=$2 scratch=$3 source=$4
for tool in strip objcopy; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done
rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log"

service="$prefix/sbin/zelFPService"
key="$prefix/etc/zelQUARNE/trusted_key.pem"
for f in "$service" "$service.sig" "$key" "$prefix/bin/zelcapture" "$prefix/bin/zelswipe"; do
  [ -e "$f" ] || { echo "not installed: ${f#"$prefix"/}"; exit 1; }
done
libdir=$(dirname "$(find "$prefix" -name 'libzelQUARNE_Sensor.so.*' | head -n 1)")

# Nothing installed names the machine it was built on (before stripping: debug data included).
for f in "$service" "$prefix/bin/zelcapture" "$libdir"/libzelQUARNE_Sensor.so.*; do
  if grep -q -F -e "$source/" -e "$build/" "$f"; then
    echo "${f#"$prefix"/} contains a build path"; exit 1
  fi
done

# What packaging does: the debug data split off behind a debug link, then the symbols stripped.
objcopy --only-keep-debug "$service" "$scratch/zelFPService.debug"
objcopy --strip-debug --add-gnu-debuglink="$scratch/zelFPService.debug" "$service"
strip --strip-unneeded "$service" "$prefix/bin/zelcapture" "$prefix/bin/zelswipe" "$libdir"/libzelQUARNE_Sensor.so.*
if cmp -s "$service" "$build/service/zelFPService"; then
  echo "stripping left the service unchanged"; exit 1
fi

# A private world: object namespace, registry hives, folders. Trust is the installed key only.
work="$scratch/world"
mkdir -p "$work/run" "$work/objects"
chmod 700 "$work/run" "$work/objects"
export ZEL_OBJECT_NAMESPACE="zelinstall-$$"
export ZEL_REGISTRY_MACHINE="$work/machine.reg" ZEL_REGISTRY_USER="$work/user.reg"
export XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
export ZEL_SERVICE_OBJECT_DIR="$work/objects" ZEL_TRUSTED_KEY="$key"
export LD_LIBRARY_PATH="$libdir"

service_pid=""
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    "$service" ctl stop >/dev/null 2>&1 || kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -f /dev/shm/zelinstall-$$.* /dev/shm/zelaccounts-$$.* 2>/dev/null || true
}
trap cleanup EXIT

# start_service LOG COMMAND...: runs COMMAND (a service) in the background, its output into LOG,
# and returns once it says it serves: its line "zelFPService: running (pid N), control socket
# PATH" comes once the control socket is open. Fails when it ends without saying so.
start_service() {
  out=$1
  shift
  rm -f "$scratch/service.out" "$scratch/service.ready"
  mkfifo "$scratch/service.out" "$scratch/service.ready"
  "$@" >"$scratch/service.out" 2>&1 &
  service_pid=$!
  # Copies its lines into LOG; says "serving" on the second pipe at that line, and closes the
  # pipe unsaid at the end of its output. (The shell reads a pipe a line at a time; awk would
  # wait for a full buffer.)
  (
    exec 4>"$scratch/service.ready"
    while IFS= read -r line; do
      printf '%s\n' "$line" >>"$out"
      case $line in
        "zelFPService: running (pid "*)
          echo serving >&4
          exec 4>&-
          ;;
      esac
    done
  ) <"$scratch/service.out" &
  said=""
  read -r said <"$scratch/service.ready" || true
  [ "$said" = serving ]
}

"$prefix/bin/zelswipe" --synth 21 -o "$work/swipe.zel" >/dev/null
"$service" register >"$work/register.log" 2>&1 || { cat "$work/register.log"; exit 1; }
start_service "$work/service.log" "$service" --units 0:kx7 ||
  { cat "$work/service.log"; echo "the installed service did not start"; exit 1; }
"$service" ctl swipe 0 "$work/swipe.zel" >"$work/swipe.log" 2>&1 || { cat "$work/swipe.log"; exit 1; }
status=0
"$prefix/bin/zelcapture" --service --timeout 20 --quiet -o "$work/fingerprint" >"$work/capture.log" 2>&1 || status=$?
# 6: captured, with a quality warning; still a fingerprint through the service.
if [ "$status" -ne 0 ] && [ "$status" -ne 6 ]; then
  cat "$work/capture.log"; echo "capture through the stripped installed service failed ($status)"; exit 1
fi
[ -s "$work/fingerprint.png" ] || { echo "no fingerprint written"; exit 1; }
# The same running service under a key that did not sign it is refused: trust came from the key.
"$build/src/platform/system/zel_sign" genkey "$work/other.pem" "$work/other.pub"
chmod 644 "$work/other.pub"
if ZEL_TRUSTED_KEY="$work/other.pub" "$prefix/bin/zelcapture" --list >"$work/untrusted.log" 2>&1; then
  cat "$work/untrusted.log"; echo "the service was trusted under a key that did not sign it"; exit 1
fi
"$prefix/bin/zelcapture" --list >"$work/list.log" 2>&1 || { cat "$work/list.log"; echo "zelcapture --list fails under the installed key"; exit 1; }
echo "captured through the stripped installed service, trusted by the installed key"

# As installed: the service under an account of its own, registered under it, sharing its
# objects with the clients' group; a client in that group, told no account, trusts it.
[ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null ||
  { echo "note: not root (or no setpriv): the service is not run under an account of its own"; exit 0; }
svc_uid=4711 client_uid=4712 clients_gid=4713
as_client() { setpriv --reuid=$client_uid --regid=$client_uid --groups=$clients_gid "$@"; }
as_client test -x "$prefix/bin/zelcapture" ||
  { echo "note: the scratch prefix is not open to other accounts: the service is not run under an account of its own"; exit 0; }
"$service" ctl stop >/dev/null 2>&1 || true
wait "$service_pid" 2>/dev/null || true
service_pid=""
accounts="$scratch/accounts"
mkdir -p "$accounts/objects" "$accounts/service" "$accounts/client"
chown $svc_uid:$clients_gid "$accounts/objects"
chmod 750 "$accounts/objects"
chown $svc_uid:$svc_uid "$accounts/service"
chown $client_uid:$client_uid "$accounts/client"
chmod 700 "$accounts/service" "$accounts/client"
export ZEL_OBJECT_NAMESPACE="zelaccounts-$$" ZEL_SERVICE_OBJECT_DIR="$accounts/objects"
export ZEL_REGISTRY_MACHINE="$accounts/machine.reg"
unset ZEL_SERVICE_ACCOUNT
"$service" register --account $svc_uid >"$accounts/register.log" 2>&1 || { cat "$accounts/register.log"; exit 1; }
chmod 644 "$accounts/machine.reg"
home="$accounts/service"
start_service "$accounts/service.log" env XDG_RUNTIME_DIR="$home" XDG_DATA_HOME="$home/data" \
  XDG_CONFIG_HOME="$home/config" ZEL_REGISTRY_USER="$home/user.reg" ZEL_OBJECT_GROUP=$clients_gid \
  setpriv --reuid=$svc_uid --regid=$svc_uid --groups=$clients_gid "$service" --units 0:kx7 ||
  { cat "$accounts/service.log"; echo "the service did not start under its own account"; exit 1; }
home="$accounts/client"
if ! XDG_RUNTIME_DIR="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" ZEL_REGISTRY_USER="$home/user.reg" \
  as_client "$prefix/bin/zelcapture" --list --service >"$accounts/list.log" 2>&1; then
  cat "$accounts/list.log"; echo "a client in the group does not reach the service registered under its own account"; exit 1
fi
grep -q "^1 sensor found" "$accounts/list.log" || { cat "$accounts/list.log"; echo "the client does not see the service's sensor"; exit 1; }
"$service" ctl --control "$accounts/service/zelFPService.control" stop >/dev/null 2>&1 || true
wait "$service_pid" 2>/dev/null || true
service_pid=""
echo "a client of the group, told no account, lists the sensor of the service under its own account"
