#!/usr/bin/env bash
# A flood of idle connections against the sender page's port must not keep a phone's browser out.
# In a network namespace of its own, with a 20 ms round trip on its loopback (tc netem, where the
# kernel has it), the host runs at a limit of 1024 descriptors (soft and hard) and serves the page
# on its usual port, 47824. 200 neighbour addresses (127.0.0.2 onwards) and one host with a whole
# IPv6 /64 hold idle TCP connections open to that port, each opened again as soon as the host
# closes it. Through that flood a page client (HTTPS, the WebSocket, the answer to the host's
# challenge, then the host's demand) connects 10 times from 127.0.0.1; each time it must get in,
# and the times are printed with their 90th percentile. The /64 counts as one neighbour. Then one
# address floods at full speed, and the page gets in through that too. Afterwards the host holds no
# more descriptors than before.
#
# usage: page_flood.sh BIN_DIR SOURCE_DIR FLOOD_PROGRAM PIPEWIRE_READER PAGE_CLIENT
# Exits 77 (skipped) where no network namespace can be made.
set -euo pipefail
[ -n "${ORVANE_RESILIENCE_TRACE:-}" ] && set -x
. "$(dirname "$0")/../support/host_session.sh"
session_begin page_flood 300 --netns -- "$@"
flood_program=$3
page_client=$5

page_port=47824
sources=200
per_source=10
ipv6_prefix=fd00:78::
ipv6_connections=400
rate=5000
tries=10
# The most pending connections one address (or /64) may hold.
per_address_cap=8

if tc qdisc add dev lo root netem delay 10ms 2> /dev/null; then
    round_trip="20 ms (tc netem)"
else
    round_trip="the loopback's own (this kernel has no netem)"
fi
ip -6 route add local "$ipv6_prefix/64" dev lo || fail "cannot route $ipv6_prefix/64 to the loopback"

start_pipewire
start_host bash -c 'ulimit -n 1024 && exec "$@"' limited
wait_for 30 "the page's listener on $page_port" sh -c "ss -Hltn 'sport = :$page_port' | grep -q ."
[ "$(awk '/Max open files/ { print $4 }' "/proc/$host_pid/limits")" = 1024 ] || fail "the host's limit is not 1024"

# The page's link as the second QR code carries it, for the token of the stored key; this client
# goes through the loopback address.
keyfile=$XDG_DATA_HOME/orvane/secrets/com.mostrel.pellix.pairing/receiver
token=$(printf 'orvane sender page token' |
    openssl dgst -sha256 -mac HMAC -macopt "hexkey:$(od -An -tx1 -v "$keyfile" | tr -d ' \n')" -binary |
    head -c 16 | base64 | tr '+/' '-_' | tr -d '=')
page_link="https://127.0.0.1:$page_port/#$token"

# One try of the phone: true when the page client got the host's demand within 5 s; sets took
# (its own figure: milliseconds from its start to the demand) and attempts (1 unless the host
# dropped or refused its connection on the way).
try() { # name
    local connects line
    connects=$(count_logged "ブラウザが接続")
    took=""
    attempts=""
    "$page_client" --host 127.0.0.1 --port "$page_port" --seconds 5 <<< "$page_link" > "$out/$1.log" 2>&1 || return 1
    line=$(grep '^orvane_page_client: connected ' "$out/$1.log" | head -n 1)
    took=$(echo "$line" | sed -n 's/^.* connected \([0-9]*\) ms after start.*$/\1/p')
    attempts=$(echo "$line" | sed -n 's/^.*, at attempt \([0-9]*\)$/\1/p')
    [ -n "$took" ] && [ -n "$attempts" ] || return 1
    came_true_within 10 logged_more_than "ブラウザが接続" "$connects" || fail "the page got in but the host did not log it"
}
try first || fail "the page client could not get in without a flood: $(tail -n 1 "$out/first.log")"
say "without a flood the page got in after $took ms"
settle() { # pid, descriptors it should come down to
    [ "$(descriptors "$1")" -le "$2" ]
}
wait_for 10 "the page's connection to end" settle "$host_pid" "$(descriptors "$host_pid")"
host_before=$(descriptors "$host_pid")

"$flood_program" --port "$page_port" --connections $((sources * per_source)) --sources "$sources" \
    --ipv6 "$ipv6_prefix" --ipv6-connections "$ipv6_connections" --rate "$rate" --status "$out/flood.status" \
    > "$out/flood.log" 2>&1 &
flood_pid=$!
pids+=($flood_pid)
flood_status() { cat "$out/flood.status" 2> /dev/null; }
# Connections to the page's port that the host has accepted and holds, of all or only of the /64
# (those still in its accept queue belong to no process yet).
host_holds() { # [filter]
    ss -Htnp state established "( sport = :$page_port )" 2> /dev/null | grep -F "${1:-}" |
        grep -c "pid=$host_pid," || true
}
table_filled() { [ "$(host_holds)" -ge "$1" ]; }
wait_for 60 "the flood to fill the host's table" table_filled 300
say "flood ($round_trip round trip): $(flood_status)"
host_peak=$(descriptors "$host_pid")

ipv6_accepted() { host_holds "[${ipv6_prefix%::}:"; }
ipv6_held=$(ipv6_accepted)
through=0
retried=0
times=()
for i in $(seq 1 "$tries"); do
    if try "try-$i"; then
        through=$((through + 1))
        times+=("$took")
        [ "$attempts" -eq 1 ] || retried=$((retried + 1))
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
say "$through of $tries tries of the page got in (ms: ${times[*]}); p90 $p90 ms"
[ "$through" -eq "$tries" ] || fail "only $through of $tries tries got in within 5 s"
# The phone's address holds one pending connection, fewer than any busy neighbour: a fair table
# never gives its place away, so it gets in at its first attempt, however fast the flood churns.
[ "$retried" -eq 0 ] || fail "$retried of $tries tries lost their first connection to the flood"
say "the host held at most $ipv6_held connections of the /64 at once (of $ipv6_connections it kept opening)"
[ "$ipv6_held" -le "$per_address_cap" ] ||
    fail "the host held $ipv6_held connections of the /64 at once, more than the $per_address_cap of one address"

# One address at full speed: everything past its cap is closed at accept.
"$flood_program" --port "$page_port" --connections 400 --sources 1 --status "$out/flood-one.status" \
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
say "$one_through of $one_tries tries got in through it (ms: ${one_times[*]})"
[ "$one_through" -eq "$one_tries" ] || fail "only $one_through of $one_tries tries got in through one address's flood"

# Idle connections are closed after 10 s (the page's whole time to prove itself); by then every
# descriptor the flood cost must be back.
came_true_within 40 settle "$host_pid" "$host_before" || true
host_after=$(descriptors "$host_pid")
say "descriptors: orvane $host_before before, $host_peak flooded, $host_after after"
[ "$host_after" -le "$host_before" ] || fail "orvane holds $host_after descriptors after the flood, $host_before before"
say "ok"
