#!/usr/bin/env bash
# The camera process crashes while camera apps read it, with real processes only:
#   orvane-send (test pattern) -> orvane -> orvane-camera (PipeWire node)
#   -> a PipeWire stream that may be moved (orvane_pipewire_reader) and gst pipewiresrc
# kill -9 of orvane-camera: the host starts it again (and says so in its log), the camera node
# comes back and the tablet's pictures reach the camera apps again: its colour, not the black of
# a camera that has no picture yet, also in an app that opens the camera again at once. Crashes
# in a row back off (2 s, then 4 s), logged, and the camera is never restarted in a tight loop.
#
# What a camera app has to do: a PipeWire stream that lets the session manager move it waits
# unlinked while the camera is gone and WirePlumber links it again when the node returns, so it
# gets pictures again by itself. GStreamer's pipewiresrc asks not to be moved: WirePlumber then
# destroys its stream node, and pipewiresrc waits without an error; such an app has to open the
# camera again, as after unplugging a webcam.
#
# usage: camera_restart.sh BIN_DIR SOURCE_DIR FLOOD_PROGRAM PIPEWIRE_READER
set -euo pipefail
[ -n "${ORVANE_RESILIENCE_TRACE:-}" ] && set -x
. "$(dirname "$0")/../support/host_session.sh"
session_begin camera_restart 240 -- "$@"
pipewire_reader=$4

restarted="カメラ拡張が止まっていました：起動し直します"
in_a_row="カメラ拡張が続けて止まりました："
writer_lost="仮想カメラ：渡せなくなりました（"

# The tablet sends one flat colour; a reader prints each picture's centre as "picture N R G B".
colour=3070D0
# Whether a picture after line FROM of a reader's log shows the tablet's colour (each channel
# within 24 of it, for the conversions on the way).
colour_since() { # name, from
    awk -v from="$2" -v want="$((16#${colour:0:2})) $((16#${colour:2:2})) $((16#${colour:4:2}))" '
        function off(a, b) { return a > b ? a - b : b - a }
        BEGIN { split(want, w, " ") }
        NR > from && $1 == "picture" && NF == 5 && off($3, w[1]) <= 24 && off($4, w[2]) <= 24 && off($5, w[3]) <= 24 {
            found = 1; exit
        }
        END { exit !found }' "$out/$1.log"
}
# Pictures after line FROM that came before the first one in the tablet's colour.
pictures_before_colour() { # name, from
    awk -v from="$2" -v want="$((16#${colour:0:2})) $((16#${colour:2:2})) $((16#${colour:4:2}))" '
        function off(a, b) { return a > b ? a - b : b - a }
        BEGIN { split(want, w, " ") }
        NR > from && $1 == "picture" {
            if (NF == 5 && off($3, w[1]) <= 24 && off($4, w[2]) <= 24 && off($5, w[3]) <= 24) { exit }
            n++
        }
        END { print n + 0 }' "$out/$1.log"
}
lines_of() { wc -l < "$out/$1.log"; }

start_pipewire
start_host
start_sender tablet --colour "$colour" --size 1280x720 --status "カメラ：ON"
wait_for 30 "the tablet's connection" logged "iPadが接続"

start_consumer movable "$pipewire_reader"
start_consumer gst
wait_for 60 "pictures in the PipeWire stream" pictures_more_than movable 30
wait_for 30 "pictures in pipewiresrc" pictures_more_than gst 30
wait_for 30 "the tablet's colour in the PipeWire stream" colour_since movable 0
say "two camera apps read pictures"

# A crash, after a healthy run: the host starts the camera again without a back-off.
camera=$(camera_pid)
[ -n "$camera" ] || fail "no orvane-camera of this session runs"
restarts=$(count_logged "$restarted")
movable_at_kill=$(pictures_read movable)
movable_from=$(lines_of movable)
gst_at_kill=$(pictures_read gst)
lost_lines=$(count_logged "$writer_lost")
kill -KILL "$camera"
killed_at=$(now)
# A camera app that opens the camera again at once, long before the new camera is read unused:
# it links to the new node as soon as there is one.
start_consumer at_once "$pipewire_reader"
new_camera() { local p; p=$(camera_pid); [ -n "$p" ] && [ "$p" != "$camera" ]; }
wait_for 10 "the host to notice the crash" logged_more_than "$restarted" "$restarts"
wait_for 15 "a new orvane-camera" new_camera
wait_for 15 "the camera node to come back" camera_node_published
node_back_at=$(now)
node_back=$(since "$killed_at")
logged "$in_a_row" && fail "the first crash after a healthy run was backed off"

# The tablet's colour in both apps: the one that kept reading and the one that opened the camera
# again at once. A writer left on the dead camera would give them black for as long as they read.
movable_colour="" at_once_colour=""
deadline=$((SECONDS + 20))
until [ -n "$movable_colour" ] && [ -n "$at_once_colour" ]; do
    [ -z "$movable_colour" ] && colour_since movable "$movable_from" && movable_colour=$(since "$node_back_at")
    [ -z "$at_once_colour" ] && colour_since at_once 0 && at_once_colour=$(since "$node_back_at")
    [ "$SECONDS" -le "$deadline" ] || fail "the tablet's colour did not come back within 20 s of the new node" \
        "(the stream that kept reading: ${movable_colour:-no}; opened again at once: ${at_once_colour:-no})"
    sleep 0.1
done
say "camera node back $node_back s after the kill; the tablet's colour back $movable_colour s after the node" \
    "in the stream that kept reading ($(pictures_before_colour movable "$movable_from") other pictures first)," \
    "$at_once_colour s after it in the app that opened the camera again at once" \
    "($(pictures_before_colour at_once 0) other pictures first); target: 2 s"
[ "$(count_logged "$writer_lost")" -eq $((lost_lines + 1)) ] \
    || fail "the writer into the dead camera was not logged exactly once: $(count_logged "$writer_lost") lines"

# Pictures again, the app doing nothing: within 20 s of the kill (restart within about 1 s, the
# camera's start, the link, the tablet asked again).
wait_for 20 "pictures again in the PipeWire stream that kept reading" \
    pictures_more_than movable $((movable_at_kill + 30))
say "camera node back $node_back s after the kill; 30 pictures again in the stream that kept reading $(since "$killed_at") s after the kill"

reopened_at=$(now)
start_consumer reopened
wait_for 30 "pictures in a pipewiresrc opened after the restart" pictures_more_than reopened 30
say "a pipewiresrc opened after the restart gets 30 pictures $(since "$reopened_at") s after it started"
if pictures_more_than gst $((gst_at_kill + 5)); then
    say "the pipewiresrc that kept waiting got pictures again by itself"
else
    say "the pipewiresrc that kept waiting got no picture again (its stream node was removed): it must open the camera again"
fi

# Crashes in a row, each soon after the camera came back: 2 s, then 4 s before the next start.
for backoff in 2 4; do
    camera=$(camera_pid)
    [ -n "$camera" ] || fail "no orvane-camera of this session runs"
    restarts=$(count_logged "$restarted")
    announced=$(count_logged "$in_a_row${backoff}秒後に起動し直します")
    kill -KILL "$camera"
    killed_at=$(now)
    wait_for 10 "the back-off of ${backoff} s to be logged" \
        logged_more_than "$in_a_row${backoff}秒後に起動し直します" "$announced"
    wait_for $((backoff + 15)) "the restart after the back-off of ${backoff} s" logged_more_than "$restarted" "$restarts"
    restarted_after=$(since "$killed_at")
    awk -v t="$restarted_after" -v b="$backoff" 'BEGIN { exit !(t >= b) }' \
        || fail "restarted $restarted_after s after the kill, before its back-off of $backoff s"
    [ "$(count_logged "$restarted")" -eq $((restarts + 1)) ] || fail "more than one restart for one crash"
    wait_for 15 "a new orvane-camera" new_camera
    wait_for 15 "the camera node to come back" camera_node_published
    [ "$(camera_count)" -eq 1 ] || fail "more than one orvane-camera runs"
    say "crash in a row: backed off ${backoff} s, restarted $restarted_after s after the kill"
done

wait_for 30 "pictures in the PipeWire stream after the crashes in a row" \
    pictures_more_than movable "$(($(pictures_read movable) + 30))"
say "ok (node back $node_back s after the first kill)"
