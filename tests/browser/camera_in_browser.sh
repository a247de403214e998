#!/usr/bin/env bash
# A real browser opens the camera the way a meeting page does, through the desktop's camera
# portal and PipeWire, with the whole product behind it:
#   orvane-send (flat colour 3366CC over TLS-PSK) -> orvane -> orvane-camera (PipeWire node)
#   -> xdg-desktop-portal (camera access, restricted PipeWire remote) -> the browser's WebRTC camera
# The page must find "Orvane (iPad)", see the tablet's colour at about 30 pictures a second, and
# the host must ask the tablet for meeting pictures exactly while the page holds the camera.
#
# A crash of the browser's own (see tests/support/browser.sh) starts it afresh, at most twice.
#
# usage: camera_in_browser.sh BIN_DIR SOURCE_DIR chromium|firefox
# Exits 77 (skipped) when the browser is not installed.
set -euo pipefail
[ -n "${ORVANE_BROWSER_TRACE:-}" ] && set -x
browser=$3
. "$(dirname "$0")/../support/host_session.sh"
. "$(dirname "$0")/../support/browser.sh"
browser_require "$browser"
session_begin "camera_in_$browser" 400 -- "$@"

start_pipewire
start_camera_portal
start_host
# The tablet: a flat colour, sent only when the host asks for it.
start_sender send --colour 3366CC --size 1280x720 --status "カメラ：ON"
wait_for 30 "the tablet's connection" logged "iPadが接続"
logged "会議アプリがカメラを開いた" && fail "meeting demanded before any page opened the camera"

# The demands the tablet was told (orvane-send prints changes from its first state, idle).
demands() { grep -a -o 'demand [0-9]' "$out/send.log" | cut -d' ' -f2 | tr '\n' ' '; }
tablet_idle() { case " $(demands)" in *" 1 ") return 1 ;; esac; }

# What the page must do; after a crash of the browser it runs again from the start.
page_steps() {
    # A browser that crashed holding the camera leaves the demand at meeting for a moment.
    wait_for 30 "the tablet to be idle before the page opens the camera" tablet_idle
    local meetings_before idles_before demands_before
    meetings_before=$(count_logged "会議アプリがカメラを開いた")
    idles_before=$(count_logged "iPadは待機")
    demands_before=$(demands)

    wait_for 60 "the page to open the camera" page_reported opened
    opened=$(page_result opened)
    say "opened: $opened"
    if [ "$(json_field "$opened" retried)" = true ]; then
        say "the browser's first request found no camera; on looking again it did (see camera_page.html)"
    fi
    label=$(json_field "$opened" label)
    case $label in *"Orvane (iPad)"*) ;; *) fail "the track is not the Orvane camera: $label" ;; esac

    meeting_asked() { [ "$(count_logged "会議アプリがカメラを開いた")" -gt "$meetings_before" ]; }
    wait_for 30 "the host to ask for meeting pictures" meeting_asked
    say "demand: meeting while the page holds the camera"

    wait_for 30 "the first picture in the page" page_reported first-frame
    say "first frame: $(page_result first-frame)"
    wait_for 30 "the page's measurements" page_reported measured
    measured=$(page_result measured)
    say "measured: $measured"
    taken=$(camera_format)
    say "the browser takes the camera as ${taken:-(unknown)}"
    IFS=, read -r r g b <<< "$(json_field "$measured" centre | tr -d '[]')"
    fps=$(json_field "$measured" fps)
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

    wait_for 30 "the page to stop the camera" page_reported stopped
    stopped_at=$(now)
    # The browser has done its part: a crash of its own from here on is only reported.
    browser_done
    # Nobody can see the offscreen dashboard, so the tablet goes back to waiting.
    wait_for 30 "the demand to leave meeting" idle_asked
    say "demand: back to idle $(since "$stopped_at") s after the page stopped"
    # The tablet's own view (orvane-send prints changes from its first state, idle): meeting (1)
    # once, then idle (0) again.
    tablet_back() { [ "$(demands)" = "${demands_before}1 0 " ]; }
    wait_for 10 "the tablet to see idle, meeting, idle (send.log shows what it saw)" tablet_back
    say "ok (label \"$label\", centre ($r,$g,$b), $fps fps, format ${taken:-unknown}, tablet demands: $(demands))"
}

page="file://$src/tests/browser/camera_page.html?hold=3"
case $browser in
    chromium) browser_run chromium "$page" page_steps --enable-features=WebRtcPipeWireCamera ;;
    firefox)
        browser_firefox_prefs='user_pref("media.webrtc.camera.allow-pipewire", true);
user_pref("media.navigator.streams.fake", false);'
        browser_run firefox "$page" page_steps
        ;;
esac
