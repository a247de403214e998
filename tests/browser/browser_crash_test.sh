#!/usr/bin/env bash
# How a browser test meets a crash of the browser's own (tests/support/browser.sh), shown with a
# stand-in first on PATH in place of Chromium, around the real one, in the real camera test:
#   once     it writes Chromium's fatal check line and dies, then runs the real browser: the test
#            passes and says that the browser crashed;
#   service  the real browser runs, and its log says that its capture service crashed while the
#            page works: the browser is started afresh and the test passes, saying so;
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
case $mode in
    once) [ "\$starts" -gt 0 ] && exec "$real" "\$@" ;;
    service)
        [ "\$starts" -gt 0 ] && exec "$real" "\$@"
        "$real" "\$@" &
        sleep 3
        echo "[7:7:1217/040000.000000:ERROR:video_capture_service_impl.cc(99)] Detected crash of video capture service" >&2
        wait
        exit
        ;;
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
    echo "---- $mode: status $status after $took s, $(cat "$work/$mode/starts") starts"
    grep -a -e crashed -e 'camera_in_chromium: ok' "$work/$mode.out" || true
}
show() { cat "$work/$1.out"; }

run_with_stand_in once
[ "$status" -eq 0 ] || { show once; fail "once: the test failed after one crash of the browser"; }
grep -aqF "chromium crashed by itself (start 1 of 3): a fatal error: $fatal" "$work/once.out" ||
    { show once; fail "once: the crash and its fatal line were not reported"; }

run_with_stand_in service
[ "$status" -eq 0 ] || { show service; fail "service: the test failed after its capture service crashed"; }
grep -aq "chromium crashed by itself (start 1 of 3): Detected crash of video capture service" "$work/service.out" ||
    { show service; fail "service: the capture service's crash was not reported"; }
[ "$(cat "$work/service/starts")" -eq 2 ] || fail "service: the browser was not started afresh exactly once"

run_with_stand_in always
[ "$status" -ne 0 ] || { show always; fail "always: the test passed with a browser that always crashes"; }
grep -aqF "chromium crashed by itself 3 times; the last time: a fatal error: $fatal" "$work/always.out" ||
    { show always; fail "always: the failure does not quote the browser's fatal line"; }
grep -aq "timed out" "$work/always.out" && { show always; fail "always: the crash was taken for a time-out"; }
[ "$(cat "$work/always/starts")" -eq 3 ] || fail "always: the browser was started $(cat "$work/always/starts") times, not 3"
echo "browser_crash_test: ok"
