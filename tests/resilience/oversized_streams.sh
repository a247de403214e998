#!/usr/bin/env bash
# One sender's messages must neither take the host's memory for good nor stall it. With an app
# reading the camera, through the tablet's TLS port (`openssl s_client` with the pairing key) and
# through the sender page's WebSocket, a paired sender sends, after a real stream's parameter
# sets, each of
#   - parameter sets of one sequence set and 100,000 picture sets,
#   - an 8192 x 4352 4:4:4 sequence set with 16 reference pictures,
#   - a picture of 1.5 million NAL units,
# then a status text. The status must reach the log within 5 s; the host's RSS must then be at
# most 256 MB above what it was before, and within 10 s at most 64 MB above. Each refusal is one
# log line naming its cause. Then 20 s of WebSocket upgrades refused for their Origin, from one
# address, may add at most 200 lines to the log, and its first line stays.
#
# usage: oversized_streams.sh BIN_DIR SOURCE_DIR CRAFTED_STREAM PAGE_CLIENT
set -euo pipefail
[ -n "${ORVANE_RESILIENCE_TRACE:-}" ] && set -x
. "$(dirname "$0")/../support/host_session.sh"
session_begin oversized_streams 300 -- "$@"
crafted=$3
page_client=$4

page_port=$(free_port)
export ORVANE_TEST_PAGE_PORT=$page_port
start_pipewire
start_host
wait_for 30 "the page's listener on $page_port" sh -c "ss -Hltn 'sport = :$page_port' | grep -q ."
key=${link##*key=}
token=$(printf 'orvane sender page token' |
    openssl dgst -sha256 -mac HMAC -macopt "hexkey:$key" -binary |
    head -c 16 | base64 | tr '+/' '-_' | tr -d '=')
page_link="https://127.0.0.1:$page_port/#$token"
first_line=$(head -n 1 "$log")

# An app watches the camera throughout, so that the senders are asked for pictures.
start_consumer app
wait_for 30 "the app to get pictures" pictures_more_than app 0

rss_mb() { awk '/^VmRSS:/ { print int($2 / 1024) }' "/proc/$host_pid/status"; }
rss_at_most() { [ "$(rss_mb)" -le "$1" ]; }

# After the attack has been sent: the status behind it within 5 s, the memory bounds, and the
# refusal's line. Prints the figures.
judge() { # who, name, status line, refusal line, RSS before (MB)
    local who=$1 name=$2 status=$3 refusal=$4 before=$5 peak settled
    came_true_within 5 logged "$status" || fail "$who, $name: the status behind it was not handled within 5 s"
    peak=$(rss_mb)
    [ "$peak" -le $((before + 256)) ] || fail "$who, $name: the host holds $peak MB, $before MB before"
    came_true_within 10 rss_at_most $((before + 64)) ||
        fail "$who, $name: the host still holds $(rss_mb) MB after 10 s, $before MB before"
    settled=$(rss_mb)
    [ "$(count_logged "$refusal")" -ge 1 ] || fail "$who, $name: no line says \"$refusal\""
    say "$who, $name: RSS $before MB before, $peak MB at the status behind it, $settled MB settled"
}

attacks=(
    "100000 picture sets|params-flood 100000|映像を受け付けません：パラメータセットが多すぎます（PPS 256 個を超える）"
    "8192x4352 4:4:4 with 16 references|params-shape 8192 4352 3 16|映像を受け付けません：映像が大きすぎます（8192x4352、上限 4096x2304）"
    "1.5 million NAL units|nal-flood 1500000|映像を捨てました：NALユニットが多すぎます（上限 4096 個）"
)

# The tablet: s_client carries what the script writes into its FIFO, and prints what the host
# sends; the host's meeting demand ([0 0 0 2][3][1]) says the pictures will be decoded.
got_meeting() { od -An -tx1 -v "$1" | tr -d ' \n' | grep -q 000000020301; }
n=0
for attack in "${attacks[@]}"; do
    IFS='|' read -r name messages refusal <<< "$attack"
    n=$((n + 1))
    connects=$(count_logged "iPadが接続")
    mkfifo "$out/tablet$n.in"
    openssl s_client -quiet -tls1_2 -cipher PSK-AES128-GCM-SHA256 -psk_identity pelix -psk "$key" \
        -connect "127.0.0.1:$port" < "$out/tablet$n.in" > "$out/tablet$n.out" 2> "$out/tablet$n.err" &
    client=$!
    pids+=($client)
    exec 3> "$out/tablet$n.in"
    wait_for 10 "the tablet to connect" logged_more_than "iPadが接続" "$connects"
    wait_for 10 "the meeting demand" got_meeting "$out/tablet$n.out"
    before=$(rss_mb)
    # shellcheck disable=SC2086
    "$crafted" params-small $messages status "後ろの状態 tablet $n" >&3
    judge tablet "$name" "iPad：後ろの状態 tablet $n" "$refusal" "$before"
    kill -0 "$client" 2> /dev/null || fail "tablet, $name: the host dropped the connection"
    exec 3>&-
    kill "$client" 2> /dev/null || true
    wait "$client" 2> /dev/null || true
done

# The page: the same messages over its WebSocket.
n=0
for attack in "${attacks[@]}"; do
    IFS='|' read -r name messages refusal <<< "$attack"
    n=$((n + 1))
    # shellcheck disable=SC2086
    "$crafted" params-small $messages status "後ろの状態 page $n" > "$out/page$n.messages"
    refusals=$(count_logged "$refusal")
    before=$(rss_mb)
    "$page_client" --host 127.0.0.1 --port "$page_port" --seconds 40 --send "$out/page$n.messages" \
        <<< "$page_link" > "$out/page$n.log" 2>&1 &
    client=$!
    pids+=($client)
    wait_for 30 "the page client to send" grep -q "^orvane_page_client: sent " "$out/page$n.log"
    judge page "$name" "ブラウザ：後ろの状態 page $n" "$refusal" "$before"
    logged_more_than "$refusal" "$refusals" || fail "page, $name: the refusal was not logged again"
    kill -0 "$client" 2> /dev/null || fail "page, $name: the host dropped the page"
    kill "$client" 2> /dev/null || true
    wait "$client" 2> /dev/null || true
done

# A foreign site's script knocking for 20 s, as fast as it is refused.
lines_before=$(wc -l < "$log")
"$page_client" --host 127.0.0.1 --port "$page_port" --seconds 20 --origin https://evil.example \
    <<< "$page_link" > "$out/foreign.log" 2>&1 || true
tries=$(grep -c "failed" "$out/foreign.log" || true)
added=$(($(wc -l < "$log") - lines_before))
say "20 s of refused upgrades: $tries tries, $added log lines"
[ "$tries" -gt 100 ] || fail "only $tries refused upgrades in 20 s: the flood did not flood"
[ "$added" -le 200 ] || fail "20 s of refused upgrades added $added lines to the log"
[ "$(head -n 1 "$log")" = "$first_line" ] || fail "the log's first line is gone"
say "ok"
