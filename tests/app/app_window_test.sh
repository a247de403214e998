#!/usr/bin/env bash
# The real orvane on a real X server (Xvfb): a window titled "Orvane" appears; closing it leaves
# the process (and its listener) running; starting orvane again opens a window in the running
# instance instead of a second process; the setup page's QR code, photographed off the screen,
# reads back as the pairing link.
#
# The program is copied into a private folder without orvane-camera beside it, so the activation
# ends in its "not found" answer and no camera process outlives the test. The listener runs on a
# free port through ORVANE_TEST_LISTENER_PORT (a test-only override), so an orvane already
# running on 47823 does not disturb the test.
set -euo pipefail

orvane_built=$1
work=$(mktemp -d /tmp/orvane-app-test.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    # What the programs printed, if anything: it says why one of them ended.
    for out in "$work"/*.txt; do
        [ -s "$out" ] && { echo "--- $(basename "$out")" >&2; tail -n 40 "$out" >&2; }
    done
    exit 1
}

# Waits up to $1 seconds for the command in the remaining arguments to succeed.
until_true() {
    local deadline=$((SECONDS + $1)); shift
    until "$@" >/dev/null 2>&1; do
        ((SECONDS <= deadline)) || return 1
        sleep 0.2
    done
}

mkdir -p "$work"/{bin,home,state,config,data,run}
chmod 700 "$work/run"
cp "$orvane_built" "$work/bin/orvane"
export HOME=$work/home XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config
export XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
unset QT_QPA_PLATFORM WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# Something answers on the port (bash's own /dev/tcp, so no extra tool is needed).
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

port=""
for candidate in $(shuf -i 20000-32767 -n 50); do
    if ! answers "$candidate"; then port=$candidate; break; fi
done
[ -n "$port" ] || fail "no free port"
export ORVANE_TEST_LISTENER_PORT=$port

listening() { answers "$port"; }

# Headless first: no display at all runs on the offscreen platform, and the receiver still starts.
env -u DISPLAY "$work/bin/orvane" >"$work/headless.txt" 2>&1 &
headless=$!
pids+=($headless)
until_true 30 listening || fail "headless orvane does not listen"
until_true 30 test -s "$XDG_STATE_HOME/orvane/Library/Logs/Pellix.log" || fail "headless orvane logged nothing"
# Killed outright, as a crash would end it: SIGTERM would stop it in order and tidy up.
kill -KILL "$headless"
wait "$headless" 2>/dev/null || true
until_true 10 bash -c "! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null" || fail "port still held"
[ ! -s "$work/headless.txt" ] || fail "headless orvane printed: $(cat "$work/headless.txt")"
# It died: its instance socket is left behind, and the next start must take it over.
[ -S "$XDG_RUNTIME_DIR/orvane-instance" ] || fail "no instance socket"

# Xvfb picks a free display number and tells it on the descriptor.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
until_true 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

visible_window() { xdotool search --onlyvisible --name '^Orvane$' | head -n1; }
has_window() { [ -n "$(visible_window)" ]; }
no_window() { [ -z "$(visible_window)" ]; }

"$work/bin/orvane" >"$work/out.txt" 2>&1 &
app=$!
pids+=($app)
until_true 30 has_window || fail "no window titled Orvane"
window=$(visible_window)
[ "$(xdotool getwindowname "$window")" = "Orvane" ] || fail "window title"
xwininfo -id "$window" | grep -q 'Width: 720' || fail "default width 720: $(xwininfo -id "$window" | grep -E 'Width|Height')"
until_true 30 listening || fail "listener on port $port"

# Close the window with the desktop's close key; the process and its listener stay.
xdotool windowfocus --sync "$window"
xdotool key --clearmodifiers ctrl+w
until_true 10 no_window || fail "window did not close"
sleep 1
kill -0 "$app" || fail "orvane ended with its last window"
listening || fail "listener gone after closing the window"

# A second start hands over to the running instance and leaves.
"$work/bin/orvane" >"$work/out2.txt" 2>&1 &
second=$!
until_true 30 has_window || fail "no new window in the running instance"
until_true 10 bash -c "! kill -0 $second" || fail "second orvane kept running"
wait "$second" || fail "second orvane exit status"
kill -0 "$app" || fail "first orvane gone"
window=$(visible_window)

# The setup page: the middle segment of the picker at the top centre.
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + 22)) click 1
key_hex=$(od -An -tx1 "$XDG_DATA_HOME/orvane/secrets/com.mostrel.pellix.pairing/receiver" 2>/dev/null | tr -d ' \n' || true)
read_code() {
    import -window root "$work/screen.png" && zbarimg --raw -q "$work/screen.png" >"$work/code.txt"
}
until_true 30 read_code || fail "no QR code on the setup page"
code=$(head -n1 "$work/code.txt")
key_hex=$(od -An -tx1 "$XDG_DATA_HOME/orvane/secrets/com.mostrel.pellix.pairing/receiver" | tr -d ' \n')
[[ "$code" =~ ^pellix://pair\?host=[A-Za-z0-9-]+\.local\&key=${key_hex}$ ]] || fail "code reads '$code' (key $key_hex)"

[ ! -s "$work/out.txt" ] || fail "orvane printed: $(cat "$work/out.txt")"
grep -q 'カメラ拡張：失敗 ' "$XDG_STATE_HOME/orvane/Library/Logs/Pellix.log" || fail "activation answer not logged"
echo "ok: window, close, single instance, QR code $code"
