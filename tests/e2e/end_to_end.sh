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
bin=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)

if [ -z "${ORVANE_E2E_INNER:-}" ]; then
    root=$(mktemp -d /tmp/orvane-e2e-XXXXXX)
    for d in home state config data run out; do mkdir -p "$root/$d"; done
    chmod 700 "$root/run"
    export HOME=$root/home XDG_STATE_HOME=$root/state XDG_CONFIG_HOME=$root/config \
        XDG_DATA_HOME=$root/data XDG_RUNTIME_DIR=$root/run ORVANE_E2E_ROOT=$root ORVANE_E2E_INNER=1
    unset DISPLAY WAYLAND_DISPLAY
    status=0
    timeout -k 10 240 dbus-run-session -- "$0" "$@" || status=$?
    # orvane-camera runs detached in a session of its own: end the ones that belong to this run.
    for pid in $(pgrep -x orvane-camera || true); do
        if tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$root/run"; then
            kill "$pid" 2>/dev/null || true
        fi
    done
    if [ "$status" -ne 0 ]; then
        for f in "$root"/run/*.log "$root"/out/*.log "$root"/state/orvane/Library/Logs/Pellix.log; do
            [ -f "$f" ] && { echo "---- $f"; tail -n 40 "$f"; }
        done
    fi
    rm -rf "$root"
    exit "$status"
fi

root=$ORVANE_E2E_ROOT
out=$root/out
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

fail() { echo "end_to_end: $*" >&2; exit 1; }

wait_for() { # seconds, description, command...
    local limit=$1 what=$2; shift 2
    local i=0
    until "$@"; do
        i=$((i + 1))
        [ "$i" -gt $((limit * 10)) ] && fail "timed out waiting for $what"
        sleep 0.1
    done
}

free_port() {
    local port
    while :; do
        port=$(shuf -i 20000-32767 -n 1)
        ss -Hltn "sport = :$port" | grep -q . || { echo "$port"; return; }
    done
}

log=$XDG_STATE_HOME/orvane/Library/Logs/Pellix.log
logged() { [ -f "$log" ] && grep -qF -- "$1" "$log"; }

# A private PipeWire daemon and session manager.
sh "$src/tests/outputs/pipewire_session.sh" > "$out/session.log" 2>&1 &
pids+=($!)
wait_for 30 "the PipeWire session" test -e "$XDG_RUNTIME_DIR/session-ready"

# The host, headless; it starts orvane-camera itself.
port=$(free_port)
QT_QPA_PLATFORM=offscreen ORVANE_TEST_LISTENER_PORT=$port "$bin/orvane" > "$out/orvane.log" 2>&1 &
host_pid=$!
pids+=($host_pid)
keyfile=$XDG_DATA_HOME/orvane/secrets/com.mostrel.pellix.pairing/receiver
wait_for 30 "the pairing key" test -s "$keyfile"
wait_for 30 "the listener" sh -c "ss -Hltn 'sport = :$port' | grep -q ."
wait_for 30 "the camera node" sh -c "pw-cli ls Node 2>/dev/null | grep -q 'node.name = \"orvane-camera\"'"

key=$(od -An -tx1 -v "$keyfile" | tr -d ' \n')
[ ${#key} -eq 64 ] || fail "the stored key is not 32 bytes"
link="pellix://pair?host=e2e.local&key=$key"

# The tablet: it connects, learns the demand and sends pictures only when asked.
"$bin/orvane-send" --link "$link" --host 127.0.0.1 --port "$port" --pattern --size 1280x720 \
    --status "カメラ：ON" > "$out/send.log" 2>&1 &
pids+=($!)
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
