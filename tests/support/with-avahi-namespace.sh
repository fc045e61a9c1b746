#!/usr/bin/env bash
# with-avahi-namespace.sh COMMAND [ARG...]
#
# Runs COMMAND inside a network namespace of its own that holds a D-Bus system bus and an Avahi
# daemon of its own, and removes all of it afterwards, however COMMAND ends. The namespace has its
# loopback and one veth pair whose two ends both stay inside: the daemon serves one end only, so
# what it announces and asks goes out on that link and comes back, and no packet leaves the
# namespace. COMMAND finds the bus in DBUS_SYSTEM_BUS_ADDRESS and the daemon's address on the link
# in WIRROW_AVAHI_ADDRESS.
#
# Needs root (network namespaces). Without root, or when a step fails, COMMAND still runs, with
# WIRROW_AVAHI_MISSING saying why: its tests skip, saying so, or fail where CI runs as root.
# Exits with COMMAND's status.
set -u

if [ "$(id -u)" != 0 ]; then
  export WIRROW_AVAHI_MISSING="the Avahi namespace needs root (network namespaces)"
  exec "$@"
fi
for tool in ip dbus-daemon avahi-daemon unshare; do
  if ! command -v "$tool" >/dev/null; then
    export WIRROW_AVAHI_MISSING="$tool is not installed (scripts/install-deps)"
    exec "$@"
  fi
done

ns="wirrow-find-$$"
work=$(mktemp -d /tmp/wirrow-avahi-XXXXXX)
chmod 755 "$work"
# Both ends of the link live in the namespace; the address is the namespace's own.
link=wfa$$
peer=wfb$$
address=10.231.7.1
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

fail_setup() {
  local why=$1
  shift
  echo "with-avahi-namespace: $why" >&2
  [ -f "$work/avahi.log" ] && sed 's/^/  avahi: /' "$work/avahi.log" >&2
  export WIRROW_AVAHI_MISSING="$why"
  "$@"
}

setup() {
  ip netns add "$ns" || return 1
  ip -n "$ns" link set lo up || return 1
  ip -n "$ns" link add "$link" type veth peer name "$peer" || return 1
  ip -n "$ns" address add "$address/24" dev "$link" || return 1
  ip -n "$ns" link set "$link" up || return 1
  ip -n "$ns" link set "$peer" up || return 1

  # A system bus of the test's own: a socket in the work folder, anyone may own and call anything.
  cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  ip netns exec "$ns" dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >"$work/bus.log" 2>&1 &
  pids+=($!)
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"
  for _ in $(seq 1 100); do [ -S "$work/system_bus_socket" ] && break; sleep 0.1; done
  [ -S "$work/system_bus_socket" ] || return 2

  # The daemon serves the one end of the link, IPv4 only, publishes nothing of its own and asks
  # no wide-area server. Its pid file and socket go to a /run of its own (a mount namespace),
  # so that it never meets the machine's daemon or another test's.
  cat >"$work/avahi.conf" <<EOF
[server]
host-name=wirrow-find-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=$link
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
[reflector]
enable-reflector=no
EOF
  ip netns exec "$ns" unshare --mount --propagation private sh -c \
    'mount -t tmpfs tmpfs /run && exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits' \
    sh "$work/avahi.conf" >"$work/avahi.log" 2>&1 &
  pids+=($!)
  # Running once its own name is settled on the link.
  for _ in $(seq 1 100); do grep -q "Server startup complete" "$work/avahi.log" && return 0; sleep 0.1; done
  return 3
}

if ! setup; then
  fail_setup "the namespace's D-Bus bus or Avahi daemon did not start" "$@"
  exit $?
fi
export WIRROW_AVAHI_ADDRESS="$address"
ip netns exec "$ns" "$@"
