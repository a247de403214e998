#!/usr/bin/env bash
# orvane as a desktop user meets it: a real X server (Xvfb) with a window manager (openbox) and
# a tray host (trayer, XEmbed). Checked: the window carries Orvane's icon and the tray shows it;
# a second start leaves one window and raises it above another; `--pairing-link` prints what
# the QR code on the Setup page reads; closing the window and clicking the tray icon brings the
# window back; the tray menu switches "start at login" (a valid XDG autostart entry) and quits;
# a start with --background opens no window; Ctrl+Q and `orvane --quit` end the process.
#
# As in app_window_test.sh, the program runs from a private folder without orvane-camera beside
# it and listens on a free port through ORVANE_TEST_LISTENER_PORT.
set -euo pipefail

orvane_built=$1
work=$(mktemp -d /tmp/orvane-desktop-test.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for out in "$work"/*.txt; do
        [ -s "$out" ] && { echo "--- $(basename "$out")" >&2; tail -n 40 "$out" >&2; }
    done
    exit 1
}

# Waits up to $1 seconds for the command in the remaining arguments to succeed.
until_true() {
    local deadline=$((SECONDS + $1)); shift
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

mkdir -p "$work"/{bin,home,state,config,data,run}
chmod 700 "$work/run"
cp "$orvane_built" "$work/bin/orvane"
orvane="$work/bin/orvane"
export HOME=$work/home XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config
export XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
unset QT_QPA_PLATFORM WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_ACTIVATION_TOKEN DESKTOP_STARTUP_ID

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=""
for candidate in $(shuf -i 20000-32767 -n 50); do
    if ! answers "$candidate"; then port=$candidate; break; fi
done
[ -n "$port" ] || fail "no free port"
export ORVANE_TEST_LISTENER_PORT=$port
listening() { answers "$port"; }
not_listening() { ! answers "$port"; }

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
until_true 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

openbox >"$work/openbox.txt" 2>&1 &
pids+=($!)
wm_runs() { [[ "$(xprop -root _NET_SUPPORTING_WM_CHECK)" == *"window id"* ]]; }
until_true 20 wm_runs || fail "openbox did not start"
start_trayer() {
    trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 32 \
        >>"$work/trayer.txt" 2>&1 &
    trayer_pid=$!
    pids+=($trayer_pid)
}
start_trayer
tray_runs() { [ -n "$(xdotool search --onlyvisible --class trayer)" ]; }
# On a loaded machine the panel can take long to map, and a trayer that started before the
# window manager settled sometimes leaves without a word: then it is started once more.
if ! until_true 20 tray_runs; then
    kill -0 "$trayer_pid" 2>/dev/null || start_trayer
    until_true 40 tray_runs || fail "trayer did not start"
fi
panel=$(xdotool search --onlyvisible --class trayer | head -n1)

visible_windows() { xdotool search --onlyvisible --name '^Orvane$' 2>/dev/null || true; }
window_count() { visible_windows | grep -c . || true; }
has_window() { [ "$(window_count)" -ge 1 ]; }
no_window() { [ "$(window_count)" -eq 0 ]; }
active_window() { printf '%d' "$(xprop -root _NET_ACTIVE_WINDOW | sed -n 's/.*# \(0x[0-9a-f]*\).*/\1/p')"; }
# Orvane's window inside the tray host: the icon that Qt embedded there.
tray_icon() { xwininfo -tree -id "$panel" | awk '/\("orvane" "Orvane"\)/ {print $1; exit}'; }
has_tray_icon() { [ -n "$(tray_icon)" ]; }
ended() { ! kill -0 "$1" 2>/dev/null; }

# X, Y, WIDTH and HEIGHT of a window on the screen (xdotool counts a frame's offset twice).
geometry() {
    local info
    info=$(xwininfo -id "$1")
    X=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
    Y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
    WIDTH=$(sed -n 's/.*Width: *//p' <<<"$info")
    HEIGHT=$(sed -n 's/.*Height: *//p' <<<"$info")
}

start_orvane() {
    "$orvane" "$@" >>"$work/out.txt" 2>&1 &
    app=$!
    pids+=($app)
}

# Orvane's top-level windows that are on screen, the tray menu among them (a popup, which
# xdotool does not find).
shown_toplevels() {
    local id
    for id in $(xwininfo -root -children | awk '/\("orvane" "Orvane"\)/ {print $1}'); do
        [[ "$(xwininfo -id "$id")" == *"Map State: IsViewable"* ]] && echo "$id"
    done
    return 0
}

# Opens the tray icon's menu and sends the keys in the arguments to it.
tray_menu() {
    local icon before
    icon=$(tray_icon)
    before=$(shown_toplevels | sort)
    geometry "$icon"
    menu_open() { [ -n "$(comm -13 <(echo "$before") <(shown_toplevels | sort))" ]; }
    # A click that lands while the tray host is still settling the icon in is lost on a busy
    # machine; a user clicks again, and so does the test (only while no menu is open).
    local try
    for try in 1 2 3; do
        xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
        until_true 5 menu_open && break
        ((try < 3)) || fail "tray menu did not open"
    done
    xdotool key --clearmodifiers "$@"
}

# --- Start: window with our icon, icon in the tray.
start_orvane
until_true 30 has_window || fail "no window titled Orvane"
window=$(visible_windows | head -n1)
has_icon() { [[ "$(xprop -id "$window" _NET_WM_ICON)" == *"Icon ("* ]]; }
until_true 10 has_icon || fail "the window has no icon"
until_true 30 has_tray_icon || fail "no icon in the tray"
until_true 30 listening || fail "listener on port $port"

# --- A second start raises the one window above another and leaves.
xmessage -geometry 1000x900+0+0 "in front" >"$work/xmessage.txt" 2>&1 &
pids+=($!)
cover_active() { [ "$(active_window)" != "$(printf '%d' "$window")" ] && [ "$(active_window)" != 0 ]; }
until_true 10 cover_active || fail "the covering window did not take the focus"
"$orvane" >>"$work/out.txt" 2>&1 || fail "second start exit status"
[ "$(window_count)" -eq 1 ] || fail "$(window_count) windows after the second start"
raised() { [ "$(active_window)" = "$(printf '%d' "$window")" ]; }
until_true 10 raised || fail "the window was not raised and focused"

# --- The pairing link printed on the command line is the one the QR code carries.
geometry "$window"
xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + 22)) click 1
read_code() { import -window "$window" "$work/screen.png" && zbarimg --raw -q "$work/screen.png" >"$work/code.txt"; }
until_true 30 read_code || fail "no QR code on the setup page"
link=$("$orvane" --pairing-link) || fail "--pairing-link exit status"
[ "$(head -n1 "$work/code.txt")" = "$link" ] || fail "QR code '$(cat "$work/code.txt")' is not the printed link '$link'"

# --- Closed, the window comes back from the tray icon.
xdotool windowfocus --sync "$window" key --clearmodifiers ctrl+w
until_true 10 no_window || fail "window did not close"
kill -0 "$app" || fail "orvane ended with its window"
icon=$(tray_icon)
geometry "$icon"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
until_true 10 has_window || fail "the tray icon did not open the window"
[ "$(window_count)" -eq 1 ] || fail "$(window_count) windows after the tray click"

# --- The tray menu: start at login (second enabled item), then quit (the last).
autostart=$XDG_CONFIG_HOME/autostart/orvane.desktop
tray_menu Down Down Return
until_true 10 test -s "$autostart" || fail "no autostart entry"
desktop-file-validate "$autostart" >"$work/validate.txt" 2>&1 || fail "autostart entry: $(cat "$work/validate.txt")"
grep -qx "Exec=$orvane --background" "$autostart" || fail "autostart Exec: $(grep Exec "$autostart")"
tray_menu Up Return
until_true 10 ended "$app" || fail "the tray's quit did not end orvane"
wait "$app" || fail "orvane exit status after quit"
until_true 10 not_listening || fail "port still held after quit"

# --- At login: no window; a later start shows one; Ctrl+Q quits.
start_orvane --background
until_true 30 has_tray_icon || fail "no tray icon after --background"
until_true 30 listening || fail "no listener after --background"
no_window || fail "--background opened a window"
"$orvane" --background >>"$work/out.txt" 2>&1 || fail "second --background exit status"
no_window || fail "a second --background opened a window"
"$orvane" >>"$work/out.txt" 2>&1 || fail "start after --background exit status"
until_true 10 has_window || fail "no window after a start beside --background"
window=$(visible_windows | head -n1)
xdotool windowfocus --sync "$window" key --clearmodifiers ctrl+q
until_true 10 ended "$app" || fail "Ctrl+Q did not end orvane"
until_true 10 not_listening || fail "port still held after Ctrl+Q"

# --- orvane --quit ends the running instance and waits for it; with none it says so.
start_orvane
until_true 30 listening || fail "no listener"
"$orvane" --quit >>"$work/out.txt" 2>&1 || fail "--quit exit status"
ended "$app" || fail "--quit returned before orvane ended"
set +e
"$orvane" --quit 2>"$work/quit-again.err"
status=$?
set -e
[ "$status" -eq 1 ] || fail "--quit without orvane: status $status"
grep -qx 'orvane: not running' "$work/quit-again.err" || fail "--quit without orvane said: $(cat "$work/quit-again.err")"

[ ! -s "$work/out.txt" ] || fail "orvane printed: $(cat "$work/out.txt")"
echo "ok: icon, tray, one raised window, pairing link = QR code, tray reopen, autostart, quit, --background, Ctrl+Q, --quit"
