#!/usr/bin/env bash
# A stuck camera process must cost the host's decoding nothing: while orvane-send streams to a
# camera app, orvane-camera is stopped (SIGSTOP) for 10 s and then continued. The host's meter
# lines ("カメラ映像 N N ... fps", one count per second, ten to a line) must stay near the stream
# rate through the pause, with no stall and no backlog replayed afterwards.
#
# usage: camera_paused.sh BIN_DIR SOURCE_DIR
set -euo pipefail
[ -n "${ORVANE_RESILIENCE_TRACE:-}" ] && set -x
. "$(dirname "$0")/../support/host_session.sh"
session_begin camera_paused 240 -- "$@"

rate=30
pause=10
meter="カメラ映像 "

start_pipewire
start_host
start_sender tablet --pattern --size 1280x720 --fps "$rate" --status "カメラ：ON"
wait_for 30 "the tablet's connection" logged "iPadが接続"
start_consumer reader
wait_for 60 "pictures in the camera app" pictures_more_than reader 30

# A full meter line of the stream running before the pause.
meters=$(count_logged "$meter")
wait_for 30 "a meter line while streaming" logged_more_than "$meter" "$meters"
meters=$(count_logged "$meter")

camera=$(camera_pid)
[ -n "$camera" ] || fail "no orvane-camera of this session runs"
restarts=$(count_logged "カメラ拡張が止まっていました：起動し直します")
kill -STOP "$camera"
say "orvane-camera stopped"
# The pause itself is the stimulus: the host must keep decoding through all of it.
sleep "$pause"
kill -CONT "$camera"
say "orvane-camera continued"
# Two more lines cover the pause and what follows it (a replayed backlog would show there).
wait_for 40 "two meter lines after the pause" logged_more_than "$meter" $((meters + 1))

say "after the pause: $(camera_count) orvane-camera processes, $(pw-cli ls Node 2> /dev/null | grep -c 'node.name = "orvane-camera"') camera nodes, $(($(count_logged "カメラ拡張が止まっていました：起動し直します") - restarts)) restarts logged"
lines=$(grep -F -- "$meter" "$log" | tail -n +"$meters" | head -n 3)
counts=$(tail -n 2 <<< "$lines" | sed 's/.*カメラ映像 \([0-9 ]*\)fps.*/\1/' | tr '\n' ' ')
# A line comes every ten seconds of the meter; a longer gap means its ticks were held up, and
# the seconds they missed are in no line at all.
gaps=$(cut -d' ' -f1 <<< "$lines" | while read -r stamp; do date -u -d "${stamp%Z}" +%s; done |
    awk 'NR > 1 { printf "%s%d", sep, $1 - last; sep = " " } { last = $1 }')
say "meter during and after the pause: $counts(lines $gaps s apart)"
for gap in $gaps; do
    [ "$gap" -le 12 ] || fail "the meter was held up: lines $gaps s apart, not 10 ($counts)"
done
# Near the stream rate: every second at least two thirds of it, none far above it.
for n in $counts; do
    [ "$n" -ge $((rate * 2 / 3)) ] || fail "decoding fell to $n pictures a second while the camera was paused ($counts)"
    [ "$n" -le $((rate * 3 / 2)) ] || fail "a backlog of $n pictures a second was replayed ($counts)"
done
kill -0 "$host_pid" 2> /dev/null || fail "the host died"
# A paused camera is not a crashed one: starting a second camera beside it helps nobody.
[ "$(count_logged "カメラ拡張が止まっていました：起動し直します")" -eq "$restarts" ] \
    || fail "the paused camera was taken for a crashed one and started again"
[ "$(camera_count)" -eq 1 ] || fail "$(camera_count) orvane-camera processes run after the pause"
say "ok"
