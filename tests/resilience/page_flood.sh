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
. "$(dirname "$0")/../support/flood_session.sh"
flood_prepare fd00:78::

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
no_page_connection() { [ "$(host_holds "$page_port")" -eq 0 ]; }
wait_for 10 "the page's connection to end" no_page_connection
# The host's lasting descriptors are all open once it has found the camera: counted earlier, the
# baseline would miss the camera's connection and count it against the flood.
wait_for 30 "the host to find the camera" logged_more_than "カメラ拡張：有効" 0
host_before=$(descriptors "$host_pid")

flood_run "$flood_program" "$page_port" "the page"
# The phone's address holds one pending connection, fewer than any busy neighbour: a fair table
# never gives its place away, so it gets in at its first attempt, however fast the flood churns.
[ "$retried" -eq 0 ] || fail "$retried of $flood_tries tries lost their first connection to the flood"
flood_from_one_address "$flood_program" "$page_port"

# Idle connections are closed after 10 s (the page's whole time to prove itself); by then every
# descriptor the flood cost must be back.
came_true_within 40 settle "$host_pid" "$host_before" || true
host_after=$(descriptors "$host_pid")
say "descriptors: orvane $host_before before, $host_peak flooded, $host_after after"
[ "$host_after" -le "$host_before" ] || fail "orvane holds $host_after descriptors after the flood, $host_before before"
say "ok"
