#!/usr/bin/env bash
# The whole product, end to end, with real processes only:
#   orvane-send (x264 test pattern over TLS-PSK) -> orvane (decode, sink writer)
#   -> orvane-camera (camera device, frame pump, PipeWire node) -> gst pipewiresrc (a camera app)
# The consumer opening the camera must turn the host's demand to meeting, and the pictures the
# consumer receives must be the tablet's, not black.
#
# usage: end_to_end.sh BIN_DIR SOURCE_DIR
set -euo pipefail
[ -n "${ORVANE_E2E_TRACE:-}" ] && set -x
. "$(dirname "$0")/../support/host_session.sh"
session_begin end_to_end 240 -- "$@"

start_pipewire
start_host

# The tablet: it connects, learns the demand and sends pictures only when asked.
start_sender send --pattern --size 1280x720 --status "カメラ：ON"
wait_for 30 "the tablet's connection" logged "iPadが接続"
wait_for 10 "the tablet's status" logged "iPad：カメラ：ON"
logged "会議アプリがカメラを開いた" && fail "meeting demanded before any app opened the camera"

# A camera app opens the camera: 150 pictures at 30 a second.
# Only the last two pictures are kept on disk.
timeout 120 gst-launch-1.0 -q pipewiresrc target-object=orvane-camera num-buffers=150 \
    ! video/x-raw,format=BGRx,width=1280,height=720 \
    ! multifilesink location="$out/picture-%03d.raw" max-files=2 > "$out/gst.log" 2>&1 \
    || fail "the PipeWire consumer failed"

logged "会議アプリがカメラを開いた：iPadに送ってもらう" || fail "the demand did not turn to meeting"
logged "復号の準備 1280x720 status=0" || fail "no decoder was made"
logged "仮想カメラ：映像を渡しています" || fail "no picture reached the virtual camera"

last=$out/picture-149.raw
[ -f "$last" ] || fail "the consumer did not get 150 pictures"
[ "$(stat -c %s "$last")" -eq $((1280 * 720 * 4)) ] || fail "the last picture is not 1280x720 BGRx"
read -r mean deviation < <(convert -size 1280x720 -depth 8 "BGRA:$last" -alpha off \
    -format "%[fx:mean] %[fx:standard_deviation]\n" info:)
awk -v m="$mean" -v d="$deviation" 'BEGIN { exit !(m > 0.1 && d > 0.1) }' \
    || fail "the last picture is not the tablet's test pattern (mean $mean, deviation $deviation)"

# The app has closed the camera: the tablet goes back to waiting. Nobody can look at an
# offscreen window, so it is never asked for preview pictures.
wait_for 15 "the demand to leave meeting" logged "iPadは待機"
logged "ダッシュボードのプレビューを開始" && fail "a headless dashboard asked for preview pictures"

# The session ends: SIGTERM stops the host in order. The tablet's connection ends the usual way,
# the port is given back, and the process leaves by itself with status 0.
kill -TERM "$host_pid"
host_gone() { ! kill -0 "$host_pid" 2>/dev/null; }
wait_for 15 "orvane to stop on SIGTERM" host_gone
wait "$host_pid"; status=$?
[ "$status" -eq 0 ] || fail "orvane left with status $status after SIGTERM"
logged "iPadが切断" || fail "the tablet's connection did not end in order"
ss -Hltn "sport = :$port" | grep -q . && fail "the port is still held after the stop"
echo "end_to_end: ok (last picture mean $mean, deviation $deviation)"
