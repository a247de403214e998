#!/usr/bin/env bash
# A real browser's microphone through the sender page: headless Chromium opens the page that the
# real page listener serves, its fake microphone playing a 440 Hz tone (a WAV made here) and its
# fake camera an upright picture. (Firefox runs an AudioContext only with a sound output device,
# which a test machine does not have: its page stays at asking for a touch.) The receiver's side is page_microphone_peer, which takes the
# receiver's words from this script and decodes what the page sends (libopus for Opus). Once with
# the page's Opus path (WebCodecs AudioEncoder) and once with its PCM path (?audio=pcm):
#   - nothing is sent before it is asked for; "microphone 1" before the camera ever opened makes
#     the page ask for the microphone alone, and the tone arrives, with capture times that only
#     go forward;
#   - "microphone 0": the page says マイク：OFF and sends no sound after it (the camera's status,
#     asked for next, is the barrier);
#   - the camera opens with the microphone in one request; "microphone 1" during the call takes
#     the track it has (no second request), sound and pictures flow together;
#   - the camera stops while an app still records: the sound goes on, the track stays;
#   - nothing wanted: the track is released;
#   - an upright picture shows the hint once, a lying one never; the page reports the camera
#     controls it found.
# The whole path into the computer's microphone (PipeWire node) is the host's; this checks the
# page's part of it.
#
# usage: page_microphone_in_browser.sh BIN_DIR SOURCE_DIR PAGE_MICROPHONE_PEER chromium
# Exits 77 (skipped) when the browser is not installed.
set -euo pipefail
[ -n "${ORVANE_BROWSER_TRACE:-}" ] && set -x
peer=$3
browser=$4
. "$(dirname "$0")/../support/host_session.sh"
. "$(dirname "$0")/../support/browser.sh"
[ "$browser" = chromium ] || { echo "page_microphone_in_browser: Chromium only"; exit 2; }
browser_require "$browser"
session_begin "page_microphone_in_$browser" 280 -- "$@"

ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=20" -ac 1 -c:a pcm_s16le \
    "$out/tone.wav"
# Narrower than the 720 lines the page asks for, so the picture stays upright (480 x 720).
ffmpeg -loglevel error -f lavfi -i color=c=0x3366CC:s=480x960:r=30 -frames:v 30 -pix_fmt yuv420p "$out/upright.y4m"

mkfifo "$out/peer.in"
"$peer" 0 < "$out/peer.in" > "$out/peer.log" 2> "$out/peer.err" &
pids+=($!)
exec 7> "$out/peer.in"
wait_for 30 "the peer to listen" grep -q '^listening ' "$out/peer.log"
read -r _ page_port token < <(grep -m 1 '^listening ' "$out/peer.log")

tell() { echo "$*" >&7; }
# What the peer heard since the steps began.
heard() { tail -n "+$((mark + 1))" "$out/peer.log"; }
peer_said() { heard | grep -qxF -- "$1"; }
peer_count() { local n; n=$(heard | grep -c -- "$1") || true; echo "${n:-0}"; }
peer_more() { [ "$(peer_count "$1")" -gt "$2" ]; }
peer_counts() { [ "$(peer_count "$1")" -eq "$2" ]; } # pattern, count: checked afresh on every round
page_said() { grep -aqF "\"orvane: $1" "$browser_log"; }
page_count() { local n; n=$(grep -acF "\"orvane: $1" "$browser_log") || true; echo "${n:-0}"; }
page_counts() { [ "$(page_count "$1")" -eq "$2" ]; }
# Lines of the peer's log from the first that is exactly FROM to the first exactly TO after it.
between() { heard | awk -v from="$1" -v to="$2" '$0 == from { on = 1; next } on && $0 == to { exit } on'; }

# The newest tone is the WAV's 440 Hz, clearly above silence.
tone_is_right() { # codec
    local line
    line=$(heard | grep "^tone $1 " | tail -n 1)
    [ -n "$line" ] && echo "$line" | awk '{ exit !($3 >= 430 && $3 <= 450 && $4 > -40) }'
}
tones_since() { # codec, count of tone lines before: at least three more
    [ "$(peer_count "^tone $1 ")" -ge $(($2 + 3)) ]
}

steps() {
    mark=$(wc -l < "$out/peer.log")
    wait_for 30 "the page to prove its token" peer_said ready
    wait_for 30 "the page to show the computer's name" page_said "connected to"
    [ "$(peer_count '^audio ')" -eq 0 ] || fail "the page sent sound before anyone asked for it"

    # An app records before the camera ever opened: the microphone alone.
    tell microphone 1
    wait_for 30 "the page to turn its microphone on" peer_said "status マイク：ON"
    wait_for 60 "the tone ($codec)" tones_since "$codec" 0
    tone_is_right "$codec" || fail "not the WAV's tone: $(heard | grep '^tone ' | tail -n 1)"
    page_said "camera " && fail "the page opened its camera for the microphone"
    ! heard | grep '^audio ' | grep -v "^audio $codec " || fail "not all sound came as $codec (above)"
    say "$codec: $(heard | grep '^tone ' | tail -n 1) (tone codec Hz dBFS capture-span-ms sound-ms)"

    # Nobody records: nothing after the page's マイク：OFF, up to the camera's status asked for next.
    tell microphone 0
    wait_for 30 "the page to turn its microphone off" peer_said "status マイク：OFF"
    wait_for 30 "the page to release its microphone" page_said "microphone released"
    tell demand 1
    wait_for 30 "the camera to open" peer_said "status カメラ：ON"
    ! between "status マイク：OFF" "status カメラ：ON" | grep -q '^audio ' ||
        fail "the page sent sound after its microphone went off"
    wait_for 30 "the camera to ask for the microphone with it" page_counts "microphone track" 2
    wait_for 30 "pictures" peer_more '^picture$' 0
    if [ "$upright" = 1 ]; then
        wait_for 30 "the hint for the upright picture" page_said "hint upright"
    fi
    wait_for 30 "the camera controls" page_said "controls "
    say "camera controls: $(grep -ao '"orvane: controls [^"]*' "$browser_log" | tail -n 1 | cut -c 19-)"

    # An app records during the call: the track the camera brought, no new request.
    local tones
    tones=$(peer_count "^tone $codec ")
    tell microphone 1
    wait_for 30 "the microphone on during the call" peer_counts '^status マイク：ON$' 2
    wait_for 60 "the tone during the call" tones_since "$codec" "$tones"
    tone_is_right "$codec" || fail "not the WAV's tone during the call: $(heard | grep '^tone ' | tail -n 1)"
    [ "$(page_count "microphone track")" -eq 2 ] || fail "the page asked for the microphone again during the call"

    # The camera is no longer wanted, the microphone still is: the sound goes on.
    tell demand 0
    wait_for 30 "the camera to stop" peer_said "status カメラ：OFF"
    more_sound() { [ "$(between "status カメラ：OFF" "" | grep -c "^audio $codec ")" -ge 10 ]; }
    wait_for 30 "sound after the camera stopped" more_sound
    [ "$(page_count "microphone released")" -eq 1 ] || fail "the page let its microphone go while an app records"

    # Nothing wanted: the track goes.
    tell microphone 0
    wait_for 30 "the microphone off again" peer_counts '^status マイク：OFF$' 2
    wait_for 30 "the page to release its microphone again" page_counts "microphone released" 2
    ! heard | grep '^fault ' || fail "the peer found faults (above)"
    [ "$(page_count "hint upright")" -eq "$upright" ] || fail "the hint came $(page_count "hint upright") times"
    browser_done
}

origin=https://127.0.0.1:$page_port
# Opus, with the upright picture of a file; then PCM, with Chromium's own fake camera (a lying
# picture, no hint), which offers what the browser's fake device has of zoom and such.
microphone=(--use-fake-device-for-media-stream "--use-file-for-fake-audio-capture=$out/tone.wav"
    --ignore-certificate-errors --autoplay-policy=no-user-gesture-required)
codec=opus upright=1
browser_run "$browser" "$origin/#$token" steps "${microphone[@]}" "--use-file-for-fake-video-capture=$out/upright.y4m"
codec=pcm upright=0
browser_run "$browser" "$origin/?audio=pcm#$token" steps "${microphone[@]}"
say "ok"
