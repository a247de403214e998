#!/usr/bin/env bash
# A real browser is the camera: headless Chromium or Firefox opens the sender page that orvane
# serves, with its token in the fragment, and streams its camera through the real orvane into the
# PipeWire camera, where a PipeWire consumer reads the colour back: Chromium's fake capture device
# plays a y4m of one known colour; Firefox's fake camera has a colour of its own, so with Firefox
# the consumer must see a picture that is not black. Then:
#   - the demand follows the consumer: meeting while it reads, idle when it closes, and the page
#     stops its camera track then;
#   - the paired tablet stand-in (orvane-send) replaces the page, and a page opened again replaces
#     the tablet; this second page reads its pictures from a <video> element (the path of browsers
#     without MediaStreamTrackProcessor, forced) and streams the colour just as well;
#   - a page with a wrong token and a page of another origin are refused, each with its log line;
#   - with Chromium, whose fake microphone plays a 440 Hz tone: an app that records from the
#     computer's microphone (pw-record on orvane.microphone) during the call gets the page's
#     sound, which goes on after the camera stops and ends when the recording does. (Firefox runs
#     an AudioContext only with a sound output device, which the test machine does not have.)
#   - with Chromium, a phone held upright: its camera plays 720 x 1280, the same blue with a white
#     square in the middle. The page sends a picture at least as tall as it is wide (Chromium
#     crops it to the page's ideal height of 720, which leaves 720 x 720), with its hint to turn
#     the phone when it stands upright; the camera shows that picture whole, in its own shape,
#     centred between black bars, and the square still square.
# The user's one-time acceptance of the certificate: --ignore-certificate-errors for Chromium; for
# Firefox the exception itself, as Firefox keeps it in the profile once the user accepted.
#
# usage: page_in_browser.sh BIN_DIR SOURCE_DIR PIPEWIRE_READER chromium|firefox
# Exits 77 (skipped) when the browser is not installed.
set -euo pipefail
[ -n "${ORVANE_BROWSER_TRACE:-}" ] && set -x
reader=$3
browser=$4
. "$(dirname "$0")/../support/host_session.sh"
. "$(dirname "$0")/../support/browser.sh"
browser_require "$browser"
session_begin "page_in_$browser" 400 -- "$@"

# The page's camera: one flat colour that survives H.264 and every conversion on the way.
ffmpeg -loglevel error -f lavfi -i color=c=0x3366CC:s=1280x720:r=30 -frames:v 30 -pix_fmt yuv420p "$out/colour.y4m"
# Its microphone: a tone that a recording must hold.
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=20" -ac 1 -c:a pcm_s16le \
    "$out/tone.wav"
chromium_camera=(--use-fake-device-for-media-stream "--use-file-for-fake-video-capture=$out/colour.y4m"
    "--use-file-for-fake-audio-capture=$out/tone.wav" --ignore-certificate-errors
    --autoplay-policy=no-user-gesture-required)
# The phone held upright: the square is 360 pixels of 720 x 1280, centred.
ffmpeg -loglevel error -f lavfi \
    -i "color=c=0x3366CC:s=720x1280:r=30,drawbox=x=180:y=460:w=360:h=360:color=white:t=fill" \
    -frames:v 10 -pix_fmt yuv420p "$out/upright.y4m"

start_pipewire
page_port=$(free_port)
while [ "$page_port" = "$port" ]; do page_port=$(free_port); done
export ORVANE_TEST_PAGE_PORT=$page_port
start_host
wait_for 30 "the page's listener" sh -c "ss -Hltn 'sport = :$page_port' | grep -q ."

# The token of the stored key, as the second QR code carries it. The address in that link is the
# default route's; this test's browser runs here and goes through the loopback address.
keyfile=$XDG_DATA_HOME/orvane/secrets/com.mostrel.pellix.pairing/receiver
token=$(printf 'orvane sender page token' |
    openssl dgst -sha256 -mac HMAC -macopt "hexkey:$(od -An -tx1 -v "$keyfile" | tr -d ' \n')" -binary |
    head -c 16 | base64 | tr '+/' '-_' | tr -d '=')
if sender_link=$("$bin/orvane" --sender-link 2> "$out/sender-link.err"); then
    case $sender_link in
        "https://"*":$page_port/#$token") say "sender link: ${sender_link%#*}#…" ;;
        *) fail "--sender-link gave $sender_link, not the page's port and token" ;;
    esac
else
    say "no sender link here: $(cat "$out/sender-link.err")"
fi
origin=https://127.0.0.1:$page_port
certificate=$XDG_DATA_HOME/orvane/secrets/com.mostrel.pellix.pairing/page-certificate.pem
[ "$(stat -c %a "$certificate")" = 600 ] || fail "the page's certificate is not 0600"

page_said() { grep -aqF "\"orvane: $1" "$browser_log"; }
colour_near() { # R G B: the consumer's newest picture has about this colour at its centre
    local line
    line=$(grep -a '^picture [0-9]* ' "$out/consumer.log" 2> /dev/null | tail -n 1)
    [ -n "$line" ] || return 1
    set -- "$@" $(echo "$line" | cut -d' ' -f3-5)
    awk -v r="$1" -v g="$2" -v b="$3" -v R="$4" -v G="$5" -v B="$6" \
        'function d(a, c) { return a > c ? a - c : c - a } BEGIN { exit !(d(r, R) <= 16 && d(g, G) <= 16 && d(b, B) <= 16) }'
}
not_black() {
    local line
    line=$(grep -a '^picture [0-9]* ' "$out/consumer.log" 2> /dev/null | tail -n 1)
    [ -n "$line" ] && echo "$line" | awk '{ exit !($3 > 64 || $4 > 64 || $5 > 64) }'
}
newest_colour() { grep -a '^picture [0-9]* ' "$out/consumer.log" | tail -n 1 | cut -d' ' -f3-5; }
# The newest measurement of orvane_pipewire_reader --shape in $out/NAME.log, without "shape N".
newest_shape() { grep -a '^shape [0-9]* square ' "$out/$1.log" 2> /dev/null | tail -n 1 | cut -d' ' -f3-; }

# Opens the camera with a PipeWire consumer; the page must start streaming and its colour arrive.
stream_through() { # what, count of the meeting line before
    local what=$1 before=$2
    start_consumer consumer "$reader"
    more_meetings() { logged_more_than "会議アプリがカメラを開いた：ブラウザに送ってもらう" "$before"; }
    wait_for 30 "the demand to turn to meeting for $what" more_meetings
    wait_for 30 "$what to open its camera" page_said "camera 1280 720"
    if [ "$browser" = chromium ]; then
        wait_for 60 "$what's colour in the camera (newest: $(newest_colour))" colour_near 51 102 204
        say "$what: the camera shows ($(newest_colour)), the page's 3366CC"
    else
        wait_for 60 "$what's picture in the camera (newest: $(newest_colour))" not_black
        say "$what: the camera shows ($(newest_colour)), the colour of Firefox's fake camera"
    fi
}

# Closes the consumer: the demand goes back to idle and the page stops its camera.
stop_consumer() { # what, count of the idle line before
    local what=$1 before=$2
    kill "$consumer_pid"
    wait "$consumer_pid" 2> /dev/null || true
    more_idles() { logged_more_than "ブラウザは待機" "$before"; }
    wait_for 30 "the demand to go back to idle for $what" more_idles
    wait_for 30 "$what to stop its camera track" page_said "camera stopped"
    wait_for 30 "$what's status text for the stopped camera" logged "ブラウザ：カメラ：OFF"
}

# The recording's last second is the page's tone: 440 Hz by the median time between its zero
# crossings, well above silence for most of the second. The median, not the count of crossings:
# on a loaded machine the graph may skip a cycle, and a short gap must not read as a lower tone.
recorded_tone() {
    ffmpeg -loglevel error -sseof -1 -i "$out/recorded.wav" -f s16le -ac 1 -ar 48000 - | od -An -td2 -v |
        awk '{ for (i = 1; i <= NF; i++) { s = $i; n++; if (s > peak) peak = s
                   side = s > 300 ? 1 : (s < -300 ? -1 : 0)
                   if (side != 0) voiced++
                   if (side != 0 && last != 0 && side != last) { if (at) half[++k] = n - at; at = n }
                   if (side != 0) last = side } }
             END { for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (half[j] < half[i]) { t = half[i]; half[i] = half[j]; half[j] = t }
                   hz = k > 0 ? 48000 / (2 * half[int((k + 1) / 2)]) : 0
                   printf "%.0f Hz, peak %d, sound in %.0f%% of the second\n", hz, peak, 100 * voiced / (n > 0 ? n : 1)
                   exit !(n >= 40000 && hz >= 430 && hz <= 450 && peak > 1000 && voiced > n / 2) }'
}

# An app records from the computer's microphone during the call: the page sends its sound, and
# goes on when the camera stops, until the recording ends. Leaves the camera closed.
record_through() { # what
    local what=$1
    wait_for 30 "the microphone node" sh -c "pw-cli ls Node | grep -q 'node.name = \"orvane.microphone\"'"
    pw-record --target orvane.microphone --rate 48000 --channels 1 "$out/recorded.wav" > "$out/recorder.log" 2>&1 &
    local recorder=$!
    pids+=($recorder)
    wait_for 30 "$what's microphone to turn on" logged "ブラウザ：マイク：ON"
    page_said "microphone track" || fail "$what had no audio track"
    # A second and a half of the recording after the page's sound began.
    local size
    size=$(stat -c %s "$out/recorded.wav")
    grown() { [ "$(stat -c %s "$out/recorded.wav")" -ge $((size + 144000)) ]; }
    wait_for 30 "the recording to go on" grown
    stop_consumer "$what" 0
    page_said "microphone released" && fail "$what let its microphone go while an app records"
    kill "$recorder"
    wait "$recorder" 2> /dev/null || true
    wait_for 30 "$what's microphone to turn off" logged "ブラウザ：マイク：OFF"
    wait_for 30 "$what to release its microphone" page_said "microphone released"
    local tone
    tone=$(recorded_tone) || fail "the recording does not end in the page's tone ($tone)"
    say "$what: the computer's microphone recorded $tone"
}

first_page() {
    wait_for 30 "the page to prove its token" logged "ブラウザが接続"
    wait_for 30 "the page to show the computer's name" page_said "connected to"
    page_said "camera 1280" && fail "the page opened its camera before anyone asked for pictures"
    stream_through "the page" 0
    if [ "$browser" = chromium ]; then
        record_through "the page"
    else
        stop_consumer "the page" 0
    fi

    # The tablet comes: it replaces the page, which is told so and does not come back by itself.
    start_sender tablet --colour 33CC66 --size 1280x720 --status "カメラ：ON"
    # The steps run in a subshell of their own: the next page's steps find the tablet here.
    echo "$sender_pid" > "$out/tablet.pid"
    wait_for 30 "the tablet's connection" logged "iPadが接続"
    wait_for 30 "the page to be replaced" page_said "closed 4001"
    browser_done
}

second_page() {
    # The page opened again replaces the tablet, which would come back after a second: it is ended
    # as soon as the page is in. The colour in the camera then tells whose pictures it shows.
    page_again() { [ "$(count_logged "ブラウザが接続")" -ge 2 ]; }
    wait_for 30 "the page opened again to replace the tablet" page_again
    kill "$(cat "$out/tablet.pid")"
    stream_through "the page opened again" 1
    page_said "camera 1280 720 30 video" || fail "the page opened again did not read from its <video> element"
    stop_consumer "the page opened again" 1
    browser_done
}

# The page's picture of the upright camera (W x H, as the page reports it) whole in the camera: as
# tall as the frame, centred between bars that are black, and the square still square. The
# picture spans the camera's 720 pixels of width, so the square, 360 of them, is 360 * W / H
# pixels in the frame.
upright_fits() { # W H
    newest_shape upright | awk -v w="$1" -v h="$2" '
        function near(a, b, part) { return a >= b * (1 - part) && a <= b * (1 + part) }
        $1 == "square" && $6 == "picture" && $11 == "outside" {
            left = $7; right = 1280 - $7 - $9
            exit !($4 > 0 && near($4 / $5, 1, 0.03) && near($4, 360 * w / h, 0.03) &&
                   $8 == 0 && $10 == 720 && near($9 / $10, w / h, 0.02) &&
                   left - right <= 4 && right - left <= 4 && $12 <= 24)
        }
        { exit 1 }'
}
upright_page() {
    upright_page_in() { [ "$(count_logged "ブラウザが接続")" -ge 3 ]; }
    wait_for 30 "the upright page to prove its token" upright_page_in
    start_consumer upright "$reader" --shape
    more_meetings() { logged_more_than "会議アプリがカメラを開いた：ブラウザに送ってもらう" 2; }
    wait_for 30 "the demand to turn to meeting for the upright page" more_meetings
    page_camera_size() { grep -ao '"orvane: camera [0-9]* [0-9]*' "$browser_log" | tail -n 1 | cut -d' ' -f3-; }
    page_opened_camera() { [ -n "$(page_camera_size)" ]; }
    wait_for 30 "the upright page to open its camera" page_opened_camera
    local width height
    read -r width height <<< "$(page_camera_size)"
    [ "$height" -ge "$width" ] || fail "the upright camera reached the page lying (${width}x$height)"
    if [ "$height" -gt "$width" ]; then
        wait_for 30 "the upright page's hint to turn the phone" page_said "hint upright"
    fi
    came_true_within 60 upright_fits "$width" "$height" ||
        fail "the page's ${width}x$height is not whole between black bars with its square square (newest: $(newest_shape upright))"
    say "the upright page sends ${width}x$height; the camera shows $(newest_shape upright | awk '{
        printf "its square %dx%d (%.3f), the picture %dx%d between bars of %d and %d, their brightest channel %d",
            $4, $5, $4 / $5, $9, $10, $7, 1280 - $7 - $9, $12 }')"
    kill "$consumer_pid"
    wait "$consumer_pid" 2> /dev/null || true
    more_idles() { logged_more_than "ブラウザは待機" 2; }
    wait_for 30 "the demand to go back to idle for the upright page" more_idles
    browser_done
}

wrong_token() {
    wait_for 30 "the wrong token to be refused" logged "ブラウザの接続を断りました：トークンが違います"
    wait_for 30 "the page to learn that its token is wrong" page_said "closed 1008"
    # (Firefox writes the text of the error escaped: only its being shown is looked for.)
    wait_for 30 "the page to show the error" page_said "error "
    browser_done
}

foreign_page() {
    wait_for 30 "the foreign page's socket to be refused" page_reported closed
    wait_for 30 "the foreign origin's log line" logged "ブラウザの接続を断りました：ほかのサイトからの接続です（Origin: null）"
    browser_done
}

if [ "$browser" = chromium ]; then
    camera=("${chromium_camera[@]}")
    foreign=(--ignore-certificate-errors)
else
    camera=()
    foreign=()
    browser_firefox_prefs='user_pref("media.navigator.streams.fake", true);'
    # Every start of the browser uses one of these profiles (browser.sh); each holds the exception.
    fingerprint=$(openssl x509 -in "$certificate" -noout -fingerprint -sha256 | cut -d= -f2)
    for attempt in $(seq 1 "$browser_attempts"); do
        mkdir -p "$out/browser-$attempt.profile"
        printf '# PSM Certificate Override Settings file\n# This is a generated file!  Do not edit.\n127.0.0.1:%s:\tOID.2.16.840.1.101.3.4.2.1\t%s\t\n' \
            "$page_port" "$fingerprint" > "$out/browser-$attempt.profile/cert_override.txt"
    done
fi
browser_run "$browser" "$origin/#$token" first_page "${camera[@]}"
browser_run "$browser" "$origin/?reader=video#$token" second_page "${camera[@]}"
if [ "$browser" = chromium ]; then
    browser_run "$browser" "$origin/#$token" upright_page "${camera[@]/%colour.y4m/upright.y4m}"
fi
browser_run "$browser" "$origin/#AAAAAAAAAAAAAAAAAAAAAA" wrong_token "${camera[@]}"
browser_run "$browser" "file://$src/tests/web/foreign_page.html?to=wss://127.0.0.1:$page_port/ws" foreign_page \
    "${foreign[@]}"
[ "$(count_logged "ブラウザの接続を断りました")" -eq 2 ] || fail "a refusal was logged more than once"
say "ok"
