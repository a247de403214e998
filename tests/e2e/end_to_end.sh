#!/usr/bin/env bash
# The whole product, end to end, with real processes only:
#   orvane-send (x264 test pattern over TLS-PSK) -> orvane (decode, sink writer)
#   -> orvane-camera (camera device, frame pump, PipeWire node) -> gst pipewiresrc (a camera app)
# The consumer opening the camera must turn the host's demand to meeting, and the pictures the
# consumer receives must be the tablet's, not black. Then the pictures keep their shape: a 4:3
# stream fills the camera's 16:9, its centre cropped, and an upright one (9:16) is shown whole
# between black bars; each is a flat blue with a white square in its middle, which must stay
# square (a PipeWire camera app that measures what it reads: orvane_pipewire_reader --shape).
#
# usage: end_to_end.sh BIN_DIR SOURCE_DIR PIPEWIRE_READER
set -euo pipefail
[ -n "${ORVANE_E2E_TRACE:-}" ] && set -x
. "$(dirname "$0")/../support/host_session.sh"
session_begin end_to_end 240 -- "$@"
reader=$3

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

# The picture's shape, by default: the square is 360 pixels of each stream, centred.
#   stream    how it is shown                       its square   the picture's width in the frame
#   960x720   fills the frame, 960x540 of its centre  480          1280 (no bars)
#   720x1280  whole, 720 high, bars left and right  202.5        405 (bars of about 437)
# One tablet at a time: the one before leaves, so that the next is not replaced by it when it
# comes back.
kill "$sender_pid"
wait "$sender_pid" 2> /dev/null || true
wait_for 15 "the tablet to leave" logged "iPadが切断"
newest_shape() { grep -a '^shape [0-9]* square ' "$out/$1.log" 2> /dev/null | tail -n 1 | cut -d' ' -f3-; }
shape_fits() { # name, square, picture width
    newest_shape "$1" | awk -v side="$2" -v width="$3" '
        function near(a, b, part) { return a >= b * (1 - part) && a <= b * (1 + part) }
        $1 == "square" && $6 == "picture" && $11 == "outside" {
            left = $7; right = 1280 - $7 - $9
            exit !($4 > 0 && near($4 / $5, 1, 0.03) && near($4, side, 0.03) &&
                   $8 == 0 && $10 == 720 && near($9, width, 0.02) &&
                   left - right <= 4 && right - left <= 4 && $12 <= 24)
        }
        { exit 1 }'
}
shape_case=0
shape() { # stream size WxH, square in the frame, picture width in the frame
    local size=$1 side=$2 width=$3 name meetings idles
    shape_case=$((shape_case + 1))
    name=shape-$shape_case
    ffmpeg -loglevel error -f lavfi \
        -i "color=c=0x3366CC:s=$size:r=30,drawbox=x=(iw-360)/2:y=(ih-360)/2:w=360:h=360:color=white:t=fill" \
        -frames:v 10 -pix_fmt yuv420p "$out/$name.y4m"
    if [ "$shape_case" -gt 1 ]; then
        kill "$sender_pid"
        wait "$sender_pid" 2> /dev/null || true
    fi
    connected() { logged_more_than "iPadが接続" "$shape_case"; }
    start_sender "$name" --file "$out/$name.y4m" --size "$size" --status "カメラ：ON"
    wait_for 30 "the $size tablet's connection" connected
    meetings=$(count_logged "会議アプリがカメラを開いた：iPadに送ってもらう")
    idles=$(count_logged "iPadは待機")
    start_consumer "$name" "$reader" --shape
    more_meetings() { logged_more_than "会議アプリがカメラを開いた：iPadに送ってもらう" "$meetings"; }
    wait_for 30 "the demand to turn to meeting for the $size tablet" more_meetings
    wait_for 30 "a decoder for $size" logged "復号の準備 ${size} status=0"
    came_true_within 60 shape_fits "$name" "$side" "$width" ||
        fail "$size is not shown with its square $side pixels and square, $width wide (newest: $(newest_shape "$name"))"
    say "$size: $(newest_shape "$name" | awk '{
        printf "its square %dx%d (%.3f), the picture %dx%d, bars of %d and %d, their brightest channel %d",
            $4, $5, $4 / $5, $9, $10, $7, 1280 - $7 - $9, $12 }')"
    kill "$consumer_pid"
    wait "$consumer_pid" 2> /dev/null || true
    more_idles() { logged_more_than "iPadは待機" "$idles"; }
    wait_for 15 "the demand to leave meeting after $size" more_idles
}
shape 960x720 480 1280
shape 720x1280 202.5 405

# The session ends: SIGTERM stops the host in order. The tablet's connection ends the usual way,
# the port is given back, and the process leaves by itself with status 0.
disconnects=$(count_logged "iPadが切断")
kill -TERM "$host_pid"
host_gone() { ! kill -0 "$host_pid" 2>/dev/null; }
wait_for 15 "orvane to stop on SIGTERM" host_gone
wait "$host_pid"; status=$?
[ "$status" -eq 0 ] || fail "orvane left with status $status after SIGTERM"
logged_more_than "iPadが切断" "$disconnects" || fail "the tablet's connection did not end in order"
ss -Hltn "sport = :$port" | grep -q . && fail "the port is still held after the stop"
echo "end_to_end: ok (last picture mean $mean, deviation $deviation)"
