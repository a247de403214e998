#!/usr/bin/env bash
# A flood of idle connections must not keep the paired tablet out, nor cost descriptors. In a
# network namespace of its own, the host runs at the usual limit of 1024 descriptors (soft and
# hard, so it cannot raise it) and 1100 idle TCP connections from 16 neighbour addresses are
# held open to its port, each opened again as soon as the host closes it. Through that flood the
# paired orvane-send connects, try after try. Afterwards the host and orvane-camera hold no more
# descriptors than before.
#
# usage: connection_flood.sh BIN_DIR SOURCE_DIR FLOOD_PROGRAM [PIPEWIRE_READER]
# Exits 77 (skipped) where no network namespace can be made.
set -euo pipefail
[ -n "${ORVANE_RESILIENCE_TRACE:-}" ] && set -x
. "$(dirname "$0")/../support/host_session.sh"
session_begin connection_flood 300 --netns -- "$@"
flood_program=$3

connections=1100
tries=11

start_pipewire
start_host bash -c 'ulimit -n 1024 && exec "$@"' limited
camera=$(camera_pid)
[ -n "$camera" ] || fail "no orvane-camera of this session runs"
[ "$(awk '/Max open files/ { print $4 }' "/proc/$host_pid/limits")" = 1024 ] || fail "the host's limit is not 1024"

# The first connection shows the pairing works; the descriptors are counted once it has ended.
# A connect that finds the host's accept queue full is answered by SYN retransmissions (after 1,
# 3, 7, 15 s): 20 s leaves room for four of them.
try() { # name: true when orvane-send got through its handshake within 20 s; sets took
    local started ok=0
    started=$(now)
    start_sender "$1"
    local sender=$sender_pid
    came_true_within 20 grep -qs "orvane-send: connected" "$out/$1.log" && ok=1
    took=$(since "$started")
    kill "$sender" 2> /dev/null || true
    wait "$sender" 2> /dev/null || true
    [ "$ok" = 1 ]
}
connects=$(count_logged "iPadが接続")
disconnects=$(count_logged "iPadが切断")
try first || fail "orvane-send could not connect without a flood"
wait_for 10 "the host to log the connection" logged_more_than "iPadが接続" "$connects"
wait_for 10 "the host to log the disconnection" logged_more_than "iPadが切断" "$disconnects"
settle() { # pid, descriptors it should come down to
    [ "$(descriptors "$1")" -le "$2" ]
}
host_before=$(descriptors "$host_pid")
camera_before=$(descriptors "$camera")

"$flood_program" --port "$port" --connections "$connections" --sources 16 --status "$out/flood.status" \
    > "$out/flood.log" 2>&1 &
flood_pid=$!
pids+=($flood_pid)
flood_status() { cat "$out/flood.status" 2> /dev/null; }
flood_count() { flood_status | tr ' ' '\n' | awk -F= -v k="$1" '$1 == k { print $2 }'; }
flood_open() { [ "${1:-0}" -le "$(flood_count open 2> /dev/null || echo 0)" ]; }
wait_for 60 "$connections flood connections open at once" flood_open "$connections"
say "flood: $(flood_status)"
host_peak=$(descriptors "$host_pid")

through=0
times=
for i in $(seq 1 "$tries"); do
    connects=$(count_logged "iPadが接続")
    if try "try-$i"; then
        through=$((through + 1))
        times="$times $took"
        came_true_within 10 logged_more_than "iPadが接続" "$connects" || fail "orvane-send connected but the host did not log it"
    fi
    kill -0 "$host_pid" 2> /dev/null || fail "the host died under the flood"
done
say "flood: $(flood_status); the host held $host_peak descriptors while flooded"
say "$through of $tries tries of the paired orvane-send got through the flood of $connections connections (in$times s)"

kill "$flood_pid"
wait "$flood_pid" 2> /dev/null || true
say "flood at its end: $(flood_status)"
[ "$through" -eq "$tries" ] || fail "only $through of $tries tries got through the flood"

# Accepted peers that never finish their handshake are closed after 10 s; by then every
# descriptor the flood cost must be back.
came_true_within 30 settle "$host_pid" "$host_before" || true
came_true_within 10 settle "$camera" "$camera_before" || true
host_after=$(descriptors "$host_pid")
camera_after=$(descriptors "$camera")
say "descriptors: orvane $host_before before, $host_peak flooded, $host_after after; orvane-camera $camera_before before, $camera_after after"
[ "$host_after" -le "$host_before" ] || fail "orvane holds $host_after descriptors after the flood, $host_before before"
[ "$camera_after" -le "$camera_before" ] || fail "orvane-camera holds $camera_after descriptors after the flood, $camera_before before"
say "ok"
