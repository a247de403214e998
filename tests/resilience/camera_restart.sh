#!/usr/bin/env bash
# The camera process crashes while camera apps read it, with real processes only:
#   orvane-send (test pattern) -> orvane -> orvane-camera (PipeWire node)
#   -> a PipeWire stream that may be moved (orvane_pipewire_reader) and gst pipewiresrc
# kill -9 of orvane-camera: the host starts it again (and says so in its log), the camera node
# comes back and pictures reach the camera apps again. Crashes in a row back off (2 s, then
# 4 s), logged, and the camera is never restarted in a tight loop.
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

start_pipewire
start_host
start_sender tablet --pattern --size 1280x720 --status "カメラ：ON"
wait_for 30 "the tablet's connection" logged "iPadが接続"

start_consumer movable "$pipewire_reader"
start_consumer gst
wait_for 60 "pictures in the PipeWire stream" pictures_more_than movable 30
wait_for 30 "pictures in pipewiresrc" pictures_more_than gst 30
say "two camera apps read pictures"

# A crash, after a healthy run: the host starts the camera again without a back-off.
camera=$(camera_pid)
[ -n "$camera" ] || fail "no orvane-camera of this session runs"
restarts=$(count_logged "$restarted")
movable_at_kill=$(pictures_read movable)
gst_at_kill=$(pictures_read gst)
kill -KILL "$camera"
killed_at=$(now)
new_camera() { local p; p=$(camera_pid); [ -n "$p" ] && [ "$p" != "$camera" ]; }
wait_for 10 "the host to notice the crash" logged_more_than "$restarted" "$restarts"
wait_for 15 "a new orvane-camera" new_camera
wait_for 15 "the camera node to come back" camera_node_published
node_back=$(since "$killed_at")
logged "$in_a_row" && fail "the first crash after a healthy run was backed off"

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
