#!/usr/bin/env bash
# How a browser test meets a crash of the browser's own (tests/support/browser.sh), shown with a
# stand-in first on PATH in place of Chromium, around the real one, in the real camera test:
#   twice    its first start writes Chromium's fatal check line and dies; on its next the real
#            browser runs and, once the page has opened the camera, its log says that its capture
#            service crashed; after that the real browser runs alone: the test passes and says
#            which crash each was. The real browser may crash by itself too (its capture has a race
#            of its own), so this case allows one start more than the usual three;
#   always   it dies with the fatal line on every start: the test fails quickly (two restarts,
#            no time-out), quoting the fatal line.
#   late     on every start the page gets NotFoundError and the log shows Chromium's camera list
#            complete before it found the camera: its own race with WirePlumber, met like a crash,
#            and the test fails after three starts, quoting the late camera;
#   missing  the page gets NotFoundError and the camera is never found: our fault, not retried.
#
# usage: browser_crash_test.sh BIN_DIR SOURCE_DIR
# Exits 77 (skipped) when Chromium is not installed.
set -euo pipefail
bin=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
command -v chromium > /dev/null || { echo "browser_crash_test: chromium is not installed: skipped"; exit 77; }
real=$(command -v chromium)
fatal='[7:7:1217/040000.000000:FATAL:video_capture_pipewire.cc(301)] Check failed: !race_checker301.RaceDetected().'
session='[7:8:1217/040000.000000:VERBOSE1:third_party/webrtc/modules/video_capture/linux/pipewire_session.cc'
listed="$session:433] Enumerating PipeWire camera devices complete."
found="$session:104] Found Camera: Orvane (iPad)"
not_found='[7:7:1217/040000.000000:INFO:CONSOLE:11] "ORVANE-RESULT {"step":"error","name":"NotFoundError","message":"Requested device not found"}", source: camera_page.html (11)'

work=$(mktemp -d /tmp/orvane-browser-crash-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "browser_crash_test: $*" >&2; exit 1; }

run_with_stand_in() { # mode, [starts allowed]: the test's output in $work/MODE.out, its status in $status
    local mode=$1 attempts=${2:-3}
    mkdir -p "$work/$mode"
    # The capture service crashes as a page opens the camera: in the first start of the real browser
    # that gets so far, the stand-in writes its line once the page has said so in the log that the
    # start writes to (its standard error); it gives up waiting when the browser ends first.
    cat > "$work/$mode/chromium" <<STAND_IN
#!/bin/sh
starts=\$(cat "$work/$mode/starts" 2> /dev/null || echo 0)
echo \$((starts + 1)) > "$work/$mode/starts"
case $mode@\$starts in
    twice@0 | always@*) ;;
    twice@*)
        [ -e "$work/$mode/capture-crashed" ] && exec "$real" "\$@"
        "$real" "\$@" &
        browser=\$!
        log=\$(readlink /proc/\$\$/fd/2)
        until grep -aq 'ORVANE-RESULT {"step":"opened"' "\$log"; do
            kill -0 \$browser 2> /dev/null || exit 1
            sleep 0.1
        done
        : > "$work/$mode/capture-crashed"
        echo "[7:7:1217/040000.000000:ERROR:video_capture_service_impl.cc(99)] Detected crash of video capture service" >&2
        wait
        exit
        ;;
    late@* | missing@*)
        echo '$listed' >&2
        echo '$not_found' >&2
        [ $mode = late ] && echo '$found' >&2
        exec sleep 600
        ;;
    *) exec "$real" "\$@" ;;
esac
echo '$fatal' >&2
exit 134
STAND_IN
    chmod +x "$work/$mode/chromium"
    local started=$SECONDS
    status=0
    PATH=$work/$mode:$PATH ORVANE_BROWSER_ATTEMPTS=$attempts \
        bash "$src/tests/browser/camera_in_browser.sh" "$bin" "$src" chromium \
        > "$work/$mode.out" 2>&1 || status=$?
    took=$((SECONDS - started))
    echo "---- $mode: status $status after $took s, $(cat "$work/$mode/starts" 2> /dev/null || echo 0) starts"
}
show() { cat "$work/$1.out"; }
said() { grep -a -e 'by itself' -e 'found no camera' -e 'camera_in_chromium: ok' "$work/$1.out" || true; }

run_with_stand_in twice 4
[ "$status" -eq 0 ] || { show twice; fail "twice: the test failed (its output is above)"; }
grep -aqxF "camera_in_chromium: chromium crashed by itself (start 1 of 4): a fatal error: $fatal; starting it afresh" \
    "$work/twice.out" || { show twice; fail "twice: the fatal check and its line were not reported"; }
# Its own line once, then the fatal line if the real browser's capture really crashed there too.
capture=$(grep -a "chromium crashed by itself (start [23] of 4): Detected crash of video capture service" "$work/twice.out" |
    head -n 1 || true)
[ -n "$capture" ] || { show twice; fail "twice: the capture service's crash was not reported"; }
[ "$(grep -o "Detected crash of" <<< "$capture" | wc -l)" -eq 1 ] ||
    { show twice; fail "twice: the capture service's crash line was repeated: $capture"; }
starts=$(cat "$work/twice/starts")
[ "$starts" -eq $(($(grep -ac 'by itself' "$work/twice.out") + 1)) ] ||
    { show twice; fail "twice: $starts starts, not one more than the lines that said why"; }
said twice

run_with_stand_in always
[ "$status" -ne 0 ] || { show always; fail "always: the test passed with a browser that always crashes"; }
grep -aqF "chromium crashed by itself 3 times; the last time: a fatal error: $fatal" "$work/always.out" ||
    { show always; fail "always: the failure does not quote the browser's fatal line"; }
grep -aq "timed out" "$work/always.out" && { show always; fail "always: the crash was taken for a time-out"; }
[ "$(cat "$work/always/starts")" -eq 3 ] || fail "always: the browser was started $(cat "$work/always/starts") times, not 3"
said always

run_with_stand_in late
[ "$status" -ne 0 ] || { show late; fail "late: the test passed with a browser that never lists the camera in time"; }
grep -aqF "chromium failed by itself (start 1 of 3): its camera list was taken before WirePlumber showed it the camera (NotFoundError), which it found just after: $found; starting it afresh" \
    "$work/late.out" || { show late; fail "late: the late camera was not reported as the browser's own failure"; }
grep -aqF "chromium failed by itself 3 times; the last time: its camera list" "$work/late.out" ||
    { show late; fail "late: the failure does not say that the browser listed its camera late"; }
[ "$(cat "$work/late/starts")" -eq 3 ] || fail "late: the browser was started $(cat "$work/late/starts") times, not 3"
said late

run_with_stand_in missing
[ "$status" -ne 0 ] || { show missing; fail "missing: the test passed without a camera"; }
grep -aq "the page failed: .*NotFoundError" "$work/missing.out" || { show missing; fail "missing: the page's NotFoundError was not the failure"; }
grep -aq "by itself" "$work/missing.out" && { show missing; fail "missing: a missing camera was taken for the browser's own failure"; }
[ "$(cat "$work/missing/starts")" -eq 1 ] || fail "missing: the browser was started $(cat "$work/missing/starts") times, not once"
echo "browser_crash_test: ok"
