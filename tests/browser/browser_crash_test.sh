#!/usr/bin/env bash
# How a browser test meets a crash of the browser's own (tests/support/browser.sh), shown with a
# stand-in first on PATH in place of Chromium, around the real one, in the real camera test:
#   twice    its first start writes Chromium's fatal check line and dies; on its second the real
#            browser runs and its log says that its capture service crashed while the page works;
#            the third is the real browser alone: the test passes and says which crash each was;
#   always   it dies with the fatal line on every start: the test fails quickly (two restarts,
#            no time-out), quoting the fatal line.
#
# usage: browser_crash_test.sh BIN_DIR SOURCE_DIR
# Exits 77 (skipped) when Chromium is not installed.
set -euo pipefail
bin=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
command -v chromium > /dev/null || { echo "browser_crash_test: chromium is not installed: skipped"; exit 77; }
real=$(command -v chromium)
fatal='[7:7:1217/040000.000000:FATAL:video_capture_pipewire.cc(301)] Check failed: !race_checker301.RaceDetected().'

work=$(mktemp -d /tmp/orvane-browser-crash-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "browser_crash_test: $*" >&2; exit 1; }

run_with_stand_in() { # mode: the test's output in $work/MODE.out, its status in $status
    local mode=$1
    mkdir -p "$work/$mode"
    cat > "$work/$mode/chromium" <<STAND_IN
#!/bin/sh
starts=\$(cat "$work/$mode/starts" 2> /dev/null || echo 0)
echo \$((starts + 1)) > "$work/$mode/starts"
case $mode@\$starts in
    twice@0 | always@*) ;;
    twice@1)
        "$real" "\$@" &
        sleep 3
        echo "[7:7:1217/040000.000000:ERROR:video_capture_service_impl.cc(99)] Detected crash of video capture service" >&2
        wait
        exit
        ;;
    *) exec "$real" "\$@" ;;
esac
sleep 1
echo '$fatal' >&2
exit 134
STAND_IN
    chmod +x "$work/$mode/chromium"
    local started=$SECONDS
    status=0
    PATH=$work/$mode:$PATH bash "$src/tests/browser/camera_in_browser.sh" "$bin" "$src" chromium \
        > "$work/$mode.out" 2>&1 || status=$?
    took=$((SECONDS - started))
    echo "---- $mode: status $status after $took s, $(cat "$work/$mode/starts" 2> /dev/null || echo 0) starts"
    grep -a -e crashed -e 'camera_in_chromium: ok' "$work/$mode.out" || true
}
show() { cat "$work/$1.out"; }

run_with_stand_in twice
[ "$status" -eq 0 ] || { show twice; fail "twice: the test failed after two crashes of the browser"; }
grep -aqF "chromium crashed by itself (start 1 of 3): a fatal error: $fatal" "$work/twice.out" ||
    { show twice; fail "twice: the fatal check and its line were not reported"; }
grep -aq "chromium crashed by itself (start 2 of 3): Detected crash of video capture service" "$work/twice.out" ||
    { show twice; fail "twice: the capture service's crash was not reported"; }
[ "$(cat "$work/twice/starts")" -eq 3 ] || fail "twice: the browser was not started afresh exactly twice"

run_with_stand_in always
[ "$status" -ne 0 ] || { show always; fail "always: the test passed with a browser that always crashes"; }
grep -aqF "chromium crashed by itself 3 times; the last time: a fatal error: $fatal" "$work/always.out" ||
    { show always; fail "always: the failure does not quote the browser's fatal line"; }
grep -aq "timed out" "$work/always.out" && { show always; fail "always: the crash was taken for a time-out"; }
[ "$(cat "$work/always/starts")" -eq 3 ] || fail "always: the browser was started $(cat "$work/always/starts") times, not 3"
echo "browser_crash_test: ok"
