#!/usr/bin/env bash
# A tablet that vanishes mid-stream (its Wi-Fi gone) must not stay the current connection: in a
# network namespace of its own, the paired orvane-send streams to a camera app, then nft drops
# every packet to and from the host's port, so the host hears nothing more, not even a reset.
# TCP keepalive and the user timeout must make the host log the disconnection within about 15 s.
#
# usage: vanished_peer.sh BIN_DIR SOURCE_DIR
# Exits 77 (skipped) where no network namespace can be made or nft is missing.
set -euo pipefail
[ -n "${ORVANE_RESILIENCE_TRACE:-}" ] && set -x
if ! command -v nft > /dev/null && [ ! -x /usr/sbin/nft ]; then
    echo "vanished_peer: nft (nftables) is not installed: skipped"
    exit 77
fi
. "$(dirname "$0")/../support/host_session.sh"
session_begin vanished_peer 180 --netns -- "$@"
PATH=$PATH:/usr/sbin

start_pipewire
start_host
start_sender tablet --pattern --size 1280x720 --status "カメラ：ON"
wait_for 30 "the tablet's connection" logged "iPadが接続"
start_consumer reader
wait_for 60 "pictures in the camera app" pictures_more_than reader 30
say "the tablet streams to a camera app"

disconnects=$(count_logged "iPadが切断")
nft -f - << RULES
table inet vanished {
    chain input {
        type filter hook input priority 0; policy accept;
        tcp dport $port drop
        tcp sport $port drop
    }
}
RULES
dropped_at=$(now)
wait_for 40 "the host to log the disconnection" logged_more_than "iPadが切断" "$disconnects"
took=$(since "$dropped_at")
say "the host logged the disconnection $took s after the tablet's packets stopped"
# About 15 s: keepalive after 6 s idle, 3 probes 3 s apart, and the user timeout of 15 s.
awk -v t="$took" 'BEGIN { exit !(t <= 25) }' || fail "the disconnection took $took s, not about 15"
kill -0 "$host_pid" 2> /dev/null || fail "the host died"
say "ok"
