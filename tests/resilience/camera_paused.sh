#!/usr/bin/env bash
# A stuck camera process must cost the host's decoding nothing: while orvane-send streams to a
# camera app, orvane-camera is stopped (SIGSTOP) for 10 s and then continued. The host's meter
# lines ("カメラ映像 N N ... fps", one count per second, ten to a line) must go on as before the
# pause, with no stall and no backlog replayed afterwards.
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
per_second() { sed 's/.*カメラ映像 \([0-9 ]*\)fps.*/\1/' | tr '\n' ' '; }
before=$(head -n 1 <<< "$lines" | per_second)
counts=$(tail -n 2 <<< "$lines" | per_second)
# A line comes every ten seconds of the meter; a meter held up by the pause shows as a gap of
# about twenty, with the seconds it missed in no line at all.
gaps=$(cut -d' ' -f1 <<< "$lines" | while read -r stamp; do date -u -d "${stamp%Z}" +%s; done |
    awk 'NR > 1 { printf "%s%d", sep, $1 - last; sep = " " } { last = $1 }')
say "meter before the pause: $before; during and after it: $counts(lines $gaps s apart)"
for gap in $gaps; do
    [ "$gap" -le 15 ] || fail "the meter was held up: lines $gaps s apart, not 10 ($counts)"
done
# What decoding managed before the pause is the measure of this machine at this moment: a busy
# machine decodes fewer pictures in every second alike. A stall is seconds in a row far below
# that; a replayed backlog is a second far above anything the tablet sends.
typical=$(tr ' ' '\n' <<< "$before" | grep . | sort -n | sed -n 5p)
low=$((typical / 3))
run=0
longest=0
for n in $counts; do
    [ "$n" -le $((rate * 3)) ] || fail "a backlog of $n pictures in one second was replayed ($counts)"
    if [ "$n" -lt "$low" ]; then run=$((run + 1)); else run=0; fi
    [ "$run" -gt "$longest" ] && longest=$run
done
[ "$longest" -le 2 ] ||
    fail "decoding stalled for $longest s in a row while the camera was paused (below $low a second; before it: $before; then: $counts)"
kill -0 "$host_pid" 2> /dev/null || fail "the host died"
# A paused camera is not a crashed one: starting a second camera beside it helps nobody.
[ "$(count_logged "カメラ拡張が止まっていました：起動し直します")" -eq "$restarts" ] \
    || fail "the paused camera was taken for a crashed one and started again"
[ "$(camera_count)" -eq 1 ] || fail "$(camera_count) orvane-camera processes run after the pause"
say "ok"
