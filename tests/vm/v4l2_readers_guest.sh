#!/usr/bin/env bash
# Inside the test VM (scripts/vm/run-in-vm), with Debian's v4l2loopback loaded as
# devices=1 exclusive_caps=1 card_label="Orvane (iPad)": orvane runs headless and starts
# orvane-camera, which writes into the loopback device; the tablet stand-in (orvane-send, outside
# the VM, see v4l2_readers_vm.sh) sends a flat colour. Then the V4L2 readers that apps use read
# the camera:
#   - v4l2-ctl lists the device as a capture device while the writer runs;
#   - brief opens that only enumerate the device leave the tablet's demand alone;
#   - ffmpeg and GStreamer's v4l2src each read until they have 90 pictures or more and the newest
#     shows the tablet's colour: the demand turns to meeting while they read and back afterwards,
#     the pictures before the tablet's first are black, and pictures come at about 30 a second
#     (far more than the tablet sends) without a stall.
#
# The job folder ($ORVANE_VM_OUT, shared with the host) carries the pairing link out
# (link) and the stand-in's output in (send.log: "orvane-send: demand N" per change).
#
# usage: v4l2_readers_guest.sh BIN_DIR SOURCE_DIR COLOUR(RRGGBB) SEND_FPS
set -euo pipefail
colour=$3
send_fps=$4
share=${ORVANE_VM_OUT:?run me through scripts/vm/run-in-vm}
. "$(dirname "$0")/../support/host_session.sh"
# What the readers and programs left goes to the job folder, for a look from outside.
session_begin v4l2_readers 460 --port 47823 --keep "$share/guest" -- "$@"

note() { echo "v4l2_readers: $*"; echo "$*" >> "$share/results.txt"; }

send_log=$share/send.log
# The demands the stand-in was told, one number a line, oldest first. It starts at idle (0) and
# prints only changes, so a connected stand-in that printed nothing yet was told idle.
demands() {
    grep -q '^orvane-send: connected' "$send_log" 2>/dev/null && echo 0
    sed -n 's/^orvane-send: demand \([0-9]\)$/\1/p' "$send_log" 2>/dev/null
}
demand_count() { demands | wc -l; }
last_demand() { demands | tail -n 1; }
demand_is() { [ "$(last_demand)" = "$1" ]; }
# Whether the demand was N at some point after the first `after` changes.
demand_seen_after() { demands | tail -n +$(($1 + 1)) | grep -qx "$2"; }
not_meeting() { ! demand_is 1; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# The loopback device, by its label.
v4l2-ctl --list-devices > "$out/devices.txt" 2>&1 || true
dev=$(awk '/^Orvane \(iPad\)/ { found = 1; next } found && /\/dev\/video/ { print $1; exit }' "$out/devices.txt")
[ -n "$dev" ] || { cat "$out/devices.txt"; fail "v4l2-ctl lists no device \"Orvane (iPad)\""; }

# What takes the VM's time, for when a wait runs out.
top -b -d 10 -w 200 > "$out/top.log" 2>&1 &
pids+=($!)

# The host, headless; it starts orvane-camera itself.
QT_QPA_PLATFORM=offscreen "$bin/orvane" > "$out/orvane.log" 2>&1 &
pids+=($!)
keyfile=$XDG_DATA_HOME/orvane/secrets/com.mostrel.pellix.pairing/receiver
wait_for 90 "the pairing key" test -s "$keyfile"
wait_for 90 "the listener on port 47823" sh -c "ss -Hltn 'sport = :47823' | grep -q ."

camera_writes() {
    local pid
    for pid in $(pgrep -x orvane-camera); do
        ls -l "/proc/$pid/fd" 2>/dev/null | grep -q " -> $dev\$" && return 0
    done
    return 1
}
wait_for 90 "orvane-camera to open $dev as its writer" camera_writes
pids+=($(pgrep -x orvane-camera))

# With exclusive_caps=1 the device offers capture only once a writer has written.
capture_listed() {
    v4l2-ctl -d "$dev" --all > "$out/v4l2-ctl.txt" 2>&1 &&
        sed -n '/Device Caps/,/^[^\t]/p' "$out/v4l2-ctl.txt" | grep -q 'Video Capture'
}
wait_for 30 "$dev to list Video Capture" capture_listed
grep -A3 'Format Video Capture' "$out/v4l2-ctl.txt" | grep -q 'Width/Height *: 1280/720' \
    || { cat "$out/v4l2-ctl.txt"; fail "the capture format is not 1280x720"; }
grep -A3 'Format Video Capture' "$out/v4l2-ctl.txt" | grep -q "'YUYV'" \
    || { cat "$out/v4l2-ctl.txt"; fail "the capture format is not YUYV"; }
note "v4l2-ctl: $dev \"Orvane (iPad)\" lists Video Capture, YUYV 1280x720"

# The tablet stand-in connects from outside once it has the link.
key=$(od -An -tx1 -v "$keyfile" | tr -d ' \n')
[ ${#key} -eq 64 ] || fail "the stored key is not 32 bytes"
echo "pellix://pair?host=vm.local&key=$key" > "$share/link.new"
mv "$share/link.new" "$share/link"
wait_for 90 "the tablet's connection" logged "iPadが接続"
# Headless, nobody looks at the dashboard: the tablet stays idle while no app reads the camera.
wait_for 30 "the stand-in's connection" sh -c "grep -q '^orvane-send: connected' '$send_log'"
initial=$(last_demand)
[ "$initial" != 1 ] || fail "meeting demanded before any app opened the camera"

# Opening the device only to look at it, as apps do when they list cameras, is no reader.
ctl_all() { v4l2-ctl -d "$dev" --all > /dev/null; }
ctl_list() { v4l2-ctl --list-devices > /dev/null; }
ctl_formats() { v4l2-ctl -d "$dev" --list-formats-ext > /dev/null; }
open_close() { exec 3<> "$dev"; exec 3>&-; }
for look in ctl_all ctl_list ctl_formats open_close; do
    before=$(demand_count)
    t0=$(date +%s.%N)
    "$look"
    took=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
    # No event announces "nothing happened": give the writer more than its one-second hold time
    # and a full rescan to get it wrong.
    sleep 3
    [ "$(demand_count)" -eq "$before" ] \
        || fail "$look (held the device for at most $took s) changed the demand: $(demands | tr '\n' ' ')"
    note "brief open $look (done in $took s): the demand stays $(last_demand)"
done
logged "会議アプリがカメラを開いた" && fail "brief opens were taken for a meeting app"

# The colour the stand-in sends, as the 8-bit RGB a reader should get back.
want_r=$((16#${colour:0:2})) want_g=$((16#${colour:2:2})) want_b=$((16#${colour:4:2}))
tolerance=16
block=$((32 * 32 * 3))   # one picture's centre, 32x32 RGB
min_pictures=90
min_rate=$send_fps
max_gap=3

# Readers as apps use them. Each reads until stopped with SIGINT and leaves the centre 32x32 of
# every picture as RGB in $out/NAME.rgb (written as they come) and the pictures' timestamps in
# seconds, one a line, in $out/NAME.times (once it ended).
start_ffmpeg() {
    exec ffmpeg -hide_banner -nostdin -loglevel info -f v4l2 -i "$dev" -vf "crop=32:32,showinfo" \
        -fps_mode passthrough -pix_fmt rgb24 -f rawvideo -flush_packets 1 -y "$out/ffmpeg.rgb" \
        > "$out/ffmpeg.log" 2>&1
}
times_ffmpeg() {
    sed -n 's/.*\] n: *[0-9]* pts: *[0-9-]* *pts_time:\([0-9.]*\).*/\1/p' "$out/ffmpeg.log"
}
start_gstreamer() {
    exec gst-launch-1.0 -e -v v4l2src device="$dev" ! video/x-raw,format=YUY2,width=1280,height=720 \
        ! identity silent=false ! videocrop left=624 right=624 top=344 bottom=344 ! videoconvert \
        ! video/x-raw,format=RGB ! filesink buffer-mode=unbuffered location="$out/gstreamer.rgb" \
        > "$out/gstreamer.log" 2>&1
}
times_gstreamer() {
    sed -n 's/.*(identity0:sink).*pts: \([0-9]*\):\([0-9]*\):\([0-9.]*\),.*/\1 \2 \3/p' "$out/gstreamer.log" |
        awk '{ printf "%.6f\n", $1 * 3600 + $2 * 60 + $3 }'
}

# Mean RGB of each picture's centre on stdin, one "R G B" line per picture.
centres() {
    od -An -v -tu1 -w"$block" | awk '{
        r = g = b = 0
        for (i = 1; i <= NF; i += 3) { r += $i; g += $(i + 1); b += $(i + 2) }
        n = NF / 3; printf "%d %d %d\n", r / n, g / n, b / n }'
}
is_colour() { # R G B
    local d
    for d in $(($1 - want_r)) $(($2 - want_g)) $(($3 - want_b)); do
        [ "${d#-}" -le "$tolerance" ] || return 1
    done
}
is_black() { [ "$1" -lt 40 ] && [ "$2" -lt 40 ] && [ "$3" -lt 40 ]; }
pictures() { echo $(($(stat -c %s "$out/$1.rgb" 2>/dev/null || echo 0) / block)); }
# Enough pictures read, and the newest is the tablet's; seen_at is its number.
has_read_colour() {
    local count
    count=$(pictures "$1")
    [ "$count" -ge "$min_pictures" ] || return 1
    # shellcheck disable=SC2046
    is_colour $(tail -c +$(((count - 1) * block + 1)) "$out/$1.rgb" | head -c "$block" | centres) || return 1
    seen_at=$count
}

failed=()
for reader in ffmpeg gstreamer; do
    before=$(demand_count)
    started=$SECONDS
    "start_$reader" &
    reader_pid=$!
    wait_for 90 "$reader's reading to turn the demand to meeting" demand_seen_after "$before" 1
    meeting_after=$((SECONDS - started))
    wait_for 150 "$reader to read $min_pictures pictures and the tablet's colour" has_read_colour "$reader"
    kill -INT "$reader_pid"
    wait_for 30 "$reader to stop" gone "$reader_pid"
    wait "$reader_pid" || true   # ended by the signal
    read_seconds=$((SECONDS - started))
    wait_for 30 "the demand to leave meeting after $reader closed" not_meeting
    after=$(last_demand)

    "times_$reader" > "$out/$reader.times"
    centres < "$out/$reader.rgb" > "$out/$reader.centres"
    count=$(wc -l < "$out/$reader.centres")
    [ "$(wc -l < "$out/$reader.times")" -ge "$count" ] \
        || fail "$reader: $(wc -l < "$out/$reader.times") timestamps for $count pictures"
    # Rate and longest gap from the pictures' own timestamps.
    read -r rate gap < <(head -n "$count" "$out/$reader.times" | awk '
        NR == 1 { first = $1 } NR > 1 && $1 - prev > gap { gap = $1 - prev }
        { prev = $1 } END { printf "%.1f %.3f\n", (NR - 1) / (prev - first), gap }')
    # The pictures before the tablet's first one: the writer feeds a reader from the start.
    first_colour=0 black_before=0 n=0
    while read -r r g b; do
        n=$((n + 1))
        if is_colour "$r" "$g" "$b"; then first_colour=$n; break; fi
        is_black "$r" "$g" "$b" && black_before=$((black_before + 1))
    done < "$out/$reader.centres"
    # The picture that stopped the reader: more may have come before the signal took effect.
    read -r r g b < <(sed -n "${seen_at}p" "$out/$reader.centres")
    note "$reader: $count pictures in $read_seconds s, $rate/s by their timestamps, longest gap $gap s;" \
        "meeting $meeting_after s after opening, demand $after after closing;" \
        "$black_before black pictures before the tablet's first (picture $first_colour);" \
        "centre of picture $seen_at RGB $r $g $b (sent $want_r $want_g $want_b)"

    is_colour "$r" "$g" "$b" || failed+=("$reader: picture $seen_at's centre is $r $g $b, not the tablet's colour")
    [ "$black_before" -ge 1 ] && [ "$black_before" -eq $((first_colour - 1)) ] \
        || failed+=("$reader: $black_before black pictures of $((first_colour - 1)) before the tablet's came")
    # The tablet sends $send_fps pictures a second; the writer repeats the newest at 30 a second, but
    # under TCG the readers themselves take far fewer (ffmpeg 3-4 a second on a loaded machine). A
    # stall shows as a rate below the tablet's $min_rate or a gap of $max_gap s without a picture.
    awk -v r="$rate" -v g="$gap" -v lo="$min_rate" -v hi="$max_gap" 'BEGIN { exit !(r >= lo && r <= 40 && g < hi) }' \
        || failed+=("$reader: pictures came at $rate/s with a longest gap of $gap s")
done

# Every reader is measured before any of them fails.
for problem in "${failed[@]}"; do
    echo "v4l2_readers: $problem" >&2
done
[ ${#failed[@]} -eq 0 ] || exit 1
echo "v4l2_readers: ok"
