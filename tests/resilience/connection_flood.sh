#!/usr/bin/env bash
# A flood of idle connections must not keep the paired tablet out, nor cost descriptors. In a
# network namespace of its own, with a 20 ms round trip on its loopback (tc netem, where the
# kernel has it), the host runs at the usual limit of 1024 descriptors (soft and hard, so it
# cannot raise it). 200 neighbour addresses (127.0.0.2 onwards) and one host with a whole IPv6 /64
# (each connection from an address of its own) hold idle TCP connections open to its port, each
# opened again as soon as the host closes it. Through that flood the paired orvane-send connects
# 10 times; each time it must get in, and the times are printed with their 90th percentile. The
# /64 counts as one neighbour: it never holds more idle connections than one address may. Then
# one address floods at full speed, and the tablet gets in through that too.
# Afterwards the host and orvane-camera hold no more descriptors than before.
#
# usage: connection_flood.sh BIN_DIR SOURCE_DIR FLOOD_PROGRAM [PIPEWIRE_READER]
# Exits 77 (skipped) where no network namespace can be made.
set -euo pipefail
[ -n "${ORVANE_RESILIENCE_TRACE:-}" ] && set -x
. "$(dirname "$0")/../support/host_session.sh"
session_begin connection_flood 300 --netns -- "$@"
flood_program=$3
. "$(dirname "$0")/../support/flood_session.sh"
flood_prepare fd00:77::

start_pipewire
start_host bash -c 'ulimit -n 1024 && exec "$@"' limited
camera=$(camera_pid)
[ -n "$camera" ] || fail "no orvane-camera of this session runs"
[ "$(awk '/Max open files/ { print $4 }' "/proc/$host_pid/limits")" = 1024 ] || fail "the host's limit is not 1024"

# One try of the paired tablet: true when orvane-send got through its handshake within 5 s, a
# few of its 1 s retries; sets took (its own figure: milliseconds from its start to connected).
try() { # name
    local ok=0 connects
    connects=$(count_logged "iPadが接続")
    start_sender "$1"
    local sender=$sender_pid
    came_true_within 5 grep -qs "orvane-send: connected" "$out/$1.log" && ok=1
    took=$(sed -n 's/^orvane-send: connected \([0-9]*\) ms after start$/\1/p' "$out/$1.log" | head -n 1)
    kill "$sender" 2> /dev/null || true
    wait "$sender" 2> /dev/null || true
    [ "$ok" = 1 ] && [ -n "$took" ] || return 1
    came_true_within 10 logged_more_than "iPadが接続" "$connects" || fail "orvane-send connected but the host did not log it"
}
connects=$(count_logged "iPadが接続")
disconnects=$(count_logged "iPadが切断")
try first || fail "orvane-send could not connect without a flood"
say "without a flood the tablet got in after $took ms"
# The same user on the same computer needs no link at all: the key comes from the key store.
"$bin/orvane-send" --local --port "$port" --pattern > "$out/local.log" 2>&1 &
local_sender=$!
pids+=($local_sender)
came_true_within 10 grep -qs "orvane-send: connected" "$out/local.log" || fail "orvane-send --local did not connect"
kill "$local_sender"
wait "$local_sender" 2> /dev/null || true
wait_for 10 "the host to log the connection" logged_more_than "iPadが接続" "$connects"
wait_for 10 "the host to log the disconnection" logged_more_than "iPadが切断" "$disconnects"
host_before=$(descriptors "$host_pid")
camera_before=$(descriptors "$camera")

flood_run "$flood_program" "$port" "the paired orvane-send"
# The aim is 1 s at p90 (printed above); the bound here leaves a loaded machine room and still
# catches a tablet that waits behind the flood (4 s at p90 before admission was fair).
[ "$p90" -le 2500 ] || fail "the tablet's p90 is $p90 ms under the flood"
flood_from_one_address "$flood_program" "$port"

# Accepted peers that never send a byte are closed after 2 s; by then every descriptor the
# flood cost must be back.
came_true_within 30 settle "$host_pid" "$host_before" || true
came_true_within 10 settle "$camera" "$camera_before" || true
host_after=$(descriptors "$host_pid")
camera_after=$(descriptors "$camera")
say "descriptors: orvane $host_before before, $host_peak flooded, $host_after after; orvane-camera $camera_before before, $camera_after after"
[ "$host_after" -le "$host_before" ] || fail "orvane holds $host_after descriptors after the flood, $host_before before"
[ "$camera_after" -le "$camera_before" ] || fail "orvane-camera holds $camera_after descriptors after the flood, $camera_before before"
say "ok"
