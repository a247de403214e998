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

sources=200
per_source=10
ipv6_prefix=fd00:77::
ipv6_connections=400
# Connects a second in all: more than the 2000-5000 that kept the tablet out before, and what a
# shared 2-core machine can both make and take.
rate=5000
tries=10
# The most pending handshakes one address (or /64) may hold.
per_address_cap=8

# 10 ms each way on the loopback: every packet of the namespace crosses it once.
if tc qdisc add dev lo root netem delay 10ms 2> /dev/null; then
    round_trip="20 ms (tc netem)"
else
    round_trip="the loopback's own (this kernel has no netem)"
fi
# The /64 is this host's own, so any address in it can be a connection's source.
ip -6 route add local "$ipv6_prefix/64" dev lo || fail "cannot route $ipv6_prefix/64 to the loopback"

start_pipewire
start_host bash -c 'ulimit -n 1024 && exec "$@"' limited
camera=$(camera_pid)
[ -n "$camera" ] || fail "no orvane-camera of this session runs"
[ "$(awk '/Max open files/ { print $4 }' "/proc/$host_pid/limits")" = 1024 ] || fail "the host's limit is not 1024"

# One try of the paired tablet: true when orvane-send got through its handshake within 5 s, a
# few of its 1 s retries; sets took (its own figure: milliseconds from its start to connected).
try() { # name
    local ok=0
    start_sender "$1"
    local sender=$sender_pid
    came_true_within 5 grep -qs "orvane-send: connected" "$out/$1.log" && ok=1
    took=$(sed -n 's/^orvane-send: connected \([0-9]*\) ms after start$/\1/p' "$out/$1.log" | head -n 1)
    kill "$sender" 2> /dev/null || true
    wait "$sender" 2> /dev/null || true
    [ "$ok" = 1 ] && [ -n "$took" ]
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
settle() { # pid, descriptors it should come down to
    [ "$(descriptors "$1")" -le "$2" ]
}
host_before=$(descriptors "$host_pid")
camera_before=$(descriptors "$camera")

"$flood_program" --port "$port" --connections $((sources * per_source)) --sources "$sources" \
    --ipv6 "$ipv6_prefix" --ipv6-connections "$ipv6_connections" --rate "$rate" --status "$out/flood.status" \
    > "$out/flood.log" 2>&1 &
flood_pid=$!
pids+=($flood_pid)
flood_status() { cat "$out/flood.status" 2> /dev/null; }
flood_count() { flood_status | tr ' ' '\n' | awk -F= -v k="$1" '$1 == k { print $2 }'; }
flood_holds() { [ "${1:-0}" -le "$(flood_count open 2> /dev/null || echo 0)" ]; }
# The host's table is as full as the flood can make it once the flood has this many open at once.
# At 1024 descriptors the tablet's table holds 384 (it shares the descriptors with the page's
# listener). With 200 sources at one or two places each, a newcomer from a source with fewer
# takes the place of one with more, so the flood turns its connections over faster than it
# keeps any of them for a second.
wait_for 60 "the flood to hold idle connections" flood_holds 300
say "flood ($round_trip round trip): $(flood_status)"
host_peak=$(descriptors "$host_pid")

# Connections from the /64 that the host has accepted and holds (those still in its accept queue
# belong to no process yet).
ipv6_accepted() {
    ss -Htnp state established "( sport = :$port )" 2> /dev/null | grep -F "[${ipv6_prefix%::}:" |
        grep -c "pid=$host_pid," || true
}
ipv6_held=$(ipv6_accepted)
through=0
times=()
for i in $(seq 1 "$tries"); do
    connects=$(count_logged "iPadが接続")
    if try "try-$i"; then
        through=$((through + 1))
        times+=("$took")
        came_true_within 10 logged_more_than "iPadが接続" "$connects" || fail "orvane-send connected but the host did not log it"
    else
        times+=(">5000")
    fi
    kill -0 "$host_pid" 2> /dev/null || fail "the host died under the flood"
    ipv6_held=$(( $(ipv6_accepted) > ipv6_held ? $(ipv6_accepted) : ipv6_held ))
done
host_peak=$(( $(descriptors "$host_pid") > host_peak ? $(descriptors "$host_pid") : host_peak ))
status_at_end=$(flood_status)
kill "$flood_pid"
wait "$flood_pid" 2> /dev/null || true
say "flood at its end: $status_at_end; the host held up to $host_peak descriptors"
p90=$(printf '%s\n' "${times[@]}" | sed 's/^>//' | sort -n | sed -n "$(( (tries * 9 + 9) / 10 ))p")
say "$through of $tries tries of the paired orvane-send got in (ms: ${times[*]}); p90 $p90 ms"
[ "$through" -eq "$tries" ] || fail "only $through of $tries tries got in within 5 s"
# The aim is 1 s at p90 (printed above); the bound here leaves a loaded machine room and still
# catches a tablet that waits behind the flood (4 s at p90 before admission was fair).
[ "$p90" -le 2500 ] || fail "the tablet's p90 is $p90 ms under the flood"
say "the host held at most $ipv6_held connections of the /64 at once (of $ipv6_connections it kept opening)"
[ "$ipv6_held" -le "$per_address_cap" ] ||
    fail "the host held $ipv6_held connections of the /64 at once, more than the $per_address_cap of one address"

# One address at full speed: everything past its cap is closed at accept, fast enough that the
# host's accept queue never holds the tablet's connect back for long.
"$flood_program" --port "$port" --connections 400 --sources 1 --status "$out/flood-one.status" \
    > "$out/flood-one.log" 2>&1 &
flood_pid=$!
pids+=($flood_pid)
one_opened() { [ "$(awk '{ for (i = 1; i <= NF; ++i) if ($i ~ /^opened=/) { sub(/^opened=/, "", $i); print $i } }' \
    "$out/flood-one.status" 2> /dev/null || echo 0)" -ge 5000 ]; }
wait_for 60 "the flood from one address to get going" one_opened
one_through=0
one_times=()
one_tries=5
for i in $(seq 1 "$one_tries"); do
    if try "one-$i"; then
        one_through=$((one_through + 1))
        one_times+=("$took")
    else
        one_times+=(">5000")
    fi
done
say "one address at full speed: $(cat "$out/flood-one.status")"
kill "$flood_pid"
wait "$flood_pid" 2> /dev/null || true
one_p90=$(printf '%s\n' "${one_times[@]}" | sed 's/^>//' | sort -n | tail -n 1)
say "$one_through of $one_tries tries got in through it (ms: ${one_times[*]}); the slowest $one_p90 ms"
[ "$one_through" -eq "$one_tries" ] || fail "only $one_through of $one_tries tries got in through one address's flood"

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
