#!/usr/bin/env bash
# A real browser opens the camera the way a meeting page does, through the desktop's camera
# portal and PipeWire, with the whole product behind it:
#   orvane-send (flat colour 3366CC over TLS-PSK) -> orvane -> orvane-camera (PipeWire node)
#   -> xdg-desktop-portal (camera access, restricted PipeWire remote) -> the browser's WebRTC camera
# The page must find "Orvane (iPad)", see the tablet's colour at about 30 pictures a second, and
# the host must ask the tablet for meeting pictures exactly while the page holds the camera.
#
# usage: camera_in_browser.sh chromium|firefox BIN_DIR SOURCE_DIR
# Exits 77 (skipped) when the browser is not installed.
set -euo pipefail
[ -n "${ORVANE_BROWSER_TRACE:-}" ] && set -x
browser=$1
bin=$(cd "$2" && pwd)
src=$(cd "$3" && pwd)

case $browser in
    chromium) browser_binary=chromium ;;
    firefox) browser_binary=firefox-esr ;;
    *) echo "camera_in_browser: unknown browser $browser" >&2; exit 2 ;;
esac

if [ -z "${ORVANE_BROWSER_INNER:-}" ]; then
    if ! command -v "$browser_binary" > /dev/null; then
        echo "camera_in_browser: $browser_binary is not installed: skipped"
        exit 77
    fi
    root=$(mktemp -d /tmp/orvane-browser-XXXXXX)
    for d in home state config data cache run out profile; do mkdir -p "$root/$d"; done
    chmod 700 "$root/run"
    export HOME=$root/home XDG_STATE_HOME=$root/state XDG_CONFIG_HOME=$root/config \
        XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache XDG_RUNTIME_DIR=$root/run \
        ORVANE_BROWSER_ROOT=$root ORVANE_BROWSER_INNER=1
    unset DISPLAY WAYLAND_DISPLAY PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS
    status=0
    timeout -k 10 200 dbus-run-session -- "$0" "$@" || status=$?
    # orvane-camera and D-Bus-started services may outlive the bus: end those of this run.
    for pid in $(pgrep -f . || true); do
        [ "$pid" = $$ ] && continue
        if tr '\0' '\n' 2>/dev/null < "/proc/$pid/environ" | grep -qx "XDG_RUNTIME_DIR=$root/run"; then
            kill "$pid" 2>/dev/null || true
        fi
    done
    if [ "$status" -ne 0 ]; then
        for f in "$root"/run/*.log "$root"/out/*.log "$root"/state/orvane/Library/Logs/Pellix.log; do
            [ -f "$f" ] && { echo "---- $f"; tail -n 60 "$f"; }
        done
    fi
    rm -rf "$root"
    exit "$status"
fi

root=$ORVANE_BROWSER_ROOT
out=$root/out
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

fail() { echo "camera_in_browser($browser): $*" >&2; exit 1; }
say() { echo "camera_in_browser($browser): $*"; }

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
count_logged() { local n; n=$(grep -cF -- "$1" "$log" 2>/dev/null) || true; echo "${n:-0}"; }

# A private PipeWire daemon and session manager.
sh "$src/tests/outputs/pipewire_session.sh" > "$out/session.log" 2>&1 &
pids+=($!)
wait_for 30 "the PipeWire session" test -e "$XDG_RUNTIME_DIR/session-ready"

# The portal's access dialog backend is a GTK program: it needs a display even though no dialog
# is shown, because camera access is granted in the permission store beforehand.
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5> "$out/display" > "$out/xvfb.log" 2>&1 &
pids+=($!)
wait_for 30 "Xvfb" test -s "$out/display"
display=:$(head -n 1 "$out/display")

# The portal picks its backend by desktop name; services it starts through D-Bus get the display
# too. The backend is started first so that the portal does not start one of its own.
export XDG_CURRENT_DESKTOP=gnome
dbus-update-activation-environment DISPLAY="$display" XDG_CURRENT_DESKTOP=gnome
has_owner() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
DISPLAY=$display /usr/libexec/xdg-desktop-portal-gtk -r -v > "$out/portal-gtk.log" 2>&1 &
pids+=($!)
wait_for 30 "the portal's GTK backend" has_owner org.freedesktop.impl.portal.desktop.gtk
/usr/libexec/xdg-desktop-portal -r -v > "$out/portal.log" 2>&1 &
pids+=($!)
wait_for 30 "the portal" has_owner org.freedesktop.portal.Desktop
# Unsandboxed programs have the empty app id; "yes" spares the dialog nobody could answer.
gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore \
    --object-path /org/freedesktop/impl/portal/PermissionStore \
    --method org.freedesktop.impl.portal.PermissionStore.SetPermission devices true camera '' "['yes']" \
    > /dev/null

# The host, headless; it starts orvane-camera itself.
port=$(free_port)
QT_QPA_PLATFORM=offscreen ORVANE_TEST_LISTENER_PORT=$port "$bin/orvane" > "$out/orvane.log" 2>&1 &
pids+=($!)
keyfile=$XDG_DATA_HOME/orvane/secrets/com.mostrel.pellix.pairing/receiver
wait_for 30 "the pairing key" test -s "$keyfile"
wait_for 30 "the listener" sh -c "ss -Hltn 'sport = :$port' | grep -q ."
wait_for 30 "the camera node" sh -c "pw-cli ls Node 2>/dev/null | grep -q 'node.name = \"orvane-camera\"'"
key=$(od -An -tx1 -v "$keyfile" | tr -d ' \n')
[ ${#key} -eq 64 ] || fail "the stored key is not 32 bytes"
link="pellix://pair?host=browser.local&key=$key"

# The tablet: a flat colour, sent only when the host asks for it.
"$bin/orvane-send" --link "$link" --host 127.0.0.1 --port "$port" --colour 3366CC --size 1280x720 \
    --status "カメラ：ON" > "$out/send.log" 2>&1 &
pids+=($!)
wait_for 30 "the tablet's connection" logged "iPadが接続"
logged "会議アプリがカメラを開いた" && fail "meeting demanded before any page opened the camera"
meetings_before=$(count_logged "会議アプリがカメラを開いた")
idles_before=$(count_logged "iPadは待機")

# The browser, headless, with a fresh profile; the page reports on the console.
page="file://$src/tests/browser/camera_page.html?hold=3"
browser_log=$out/browser.log
case $browser in
    chromium)
        chromium --headless=new --no-sandbox --disable-gpu --enable-features=WebRtcPipeWireCamera \
            --use-fake-ui-for-media-stream --no-first-run --disable-background-networking \
            --disable-component-update --disable-sync --enable-logging=stderr --v=0 \
            --user-data-dir="$root/profile" "$page" > "$browser_log" 2>&1 &
        ;;
    firefox)
        cat > "$root/profile/user.js" <<'PREFS'
user_pref("media.webrtc.camera.allow-pipewire", true);
user_pref("media.navigator.permission.disabled", true);
user_pref("media.navigator.streams.fake", false);
user_pref("devtools.console.stdout.content", true);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("app.update.enabled", false);
user_pref("app.normandy.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("browser.newtabpage.enabled", false);
user_pref("browser.startup.page", 0);
user_pref("browser.search.update", false);
user_pref("browser.region.update.enabled", false);
user_pref("browser.translations.enable", false);
user_pref("extensions.pocket.enabled", false);
user_pref("dom.ipc.processPrelaunch.enabled", false);
PREFS
        MOZ_HEADLESS=1 firefox-esr --headless --no-remote --profile "$root/profile" "$page" \
            > "$browser_log" 2>&1 &
        ;;
esac
pids+=($!)

result() { # step: the newest report of that step, as JSON (Firefox escapes the quotes)
    sed 's/\\"/"/g' "$browser_log" | grep -o "ORVANE-RESULT {\"step\":\"$1\".*}" | tail -n 1 |
        sed 's/^ORVANE-RESULT //'
}
reported() {
    [ -n "$(result error)" ] && fail "the page failed: $(result error)"
    [ -n "$(result "$1")" ]
}
field() { # json, key: a scalar or a flat array as text, a string without its quotes
    printf '%s' "$1" | grep -o "\"$2\":\(\[[^]]*\]\|\"[^\"]*\"\|[-0-9.a-z]*\)" | head -n 1 | cut -d: -f2- |
        sed 's/^"\(.*\)"$/\1/'
}
demands() { grep -o 'demand [0-9]' "$out/send.log" | cut -d' ' -f2 | tr '\n' ' '; }

wait_for 60 "the page to open the camera" reported opened
opened=$(result opened)
say "opened: $opened"
label=$(field "$opened" label)
case $label in *"Orvane (iPad)"*) ;; *) fail "the track is not the Orvane camera: $label" ;; esac

meeting_asked() { [ "$(count_logged "会議アプリがカメラを開いた")" -gt "$meetings_before" ]; }
wait_for 30 "the host to ask for meeting pictures" meeting_asked
say "demand: meeting while the page holds the camera"

wait_for 30 "the first picture in the page" reported first-frame
say "first frame: $(result first-frame)"
wait_for 30 "the page's measurements" reported measured
measured=$(result measured)
say "measured: $measured"
IFS=, read -r r g b <<< "$(field "$measured" centre | tr -d '[]')"
fps=$(field "$measured" fps)
tolerance=16
for pair in "$r 0x33" "$g 0x66" "$b 0xCC"; do
    set -- $pair
    d=$(( $1 - $2 )); d=${d#-}
    [ "$d" -le $tolerance ] || fail "the centre pixel is ($r,$g,$b), not the tablet's 3366CC"
done
# The lower bound catches a stall or a camera stuck at a wrong rate; it leaves room for a browser
# that paints fewer pictures than it gets on a loaded two-core machine (headless Firefox does).
awk -v f="$fps" 'BEGIN { exit !(f >= 15 && f <= 36) }' || fail "the page saw $fps pictures a second, not about 30"
idle_asked() { [ "$(count_logged "iPadは待機")" -gt "$idles_before" ]; }
idle_asked && fail "the demand left meeting while the page still held the camera"

wait_for 30 "the page to stop the camera" reported stopped
stopped_at=$(date +%s.%N)
# Nobody can see the offscreen dashboard, so the tablet goes back to waiting.
wait_for 30 "the demand to leave meeting" idle_asked
say "demand: back to idle $(awk -v a="$stopped_at" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s after the page stopped"
# The tablet's own view (orvane-send prints changes from its first state, idle): meeting (1)
# once, then idle (0) again.
tablet_back() { [ "$(demands)" = "1 0 " ]; }
wait_for 10 "the tablet to see idle, meeting, idle (send.log shows what it saw)" tablet_back
say "ok (label \"$label\", centre ($r,$g,$b), $fps fps, tablet demands: $(demands))"
