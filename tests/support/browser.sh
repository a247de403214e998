# A real browser in a test session (tests/support/host_session.sh), sourced after it. Chromium and
# Firefox both crash now and then inside their own code (their WebRTC camera capture trips a race
# check as a PipeWire camera opens; Firefox's PipeWire thread can use a stream that is going away
# at the stop). Such a crash is the browser's, not ours: it is told apart here, from the
# browser's own words, and the browser is started afresh; a failure of ours is never retried.
#
#   . "$src/tests/support/host_session.sh"
#   . "$src/tests/support/browser.sh"
#   browser_require chromium|firefox        # exits 77 (skipped) when that browser is not installed
#   session_begin NAME SECONDS -- "$@"
#   start_pipewire; start_host; ...
#   start_camera_portal                      # only for pages that open a PipeWire camera
#   steps() {                                # what the page must do; runs afresh on each start
#       wait_for 60 "the page to open the camera" page_reported opened
#       ...
#       browser_done                         # the browser's part is over (see below)
#       wait_for 30 "the demand to go back to idle" ...
#   }
#   browser_run chromium|firefox URL steps [BROWSER ARGUMENTS...]
#
# browser_run starts the browser headless with a fresh profile (its output in $browser_log) and
# runs the steps function in a subshell. While the steps run, every wait_for round and every fail
# first looks for a crash of the browser:
#   - a fatal line in its log: a failed check ("Check failed:", Chromium's "FATAL:", WebRTC's
#     "Fatal error in:"), "Detected crash of" a browser service, MOZ_CRASH, a fatal signal;
#   - a crash report (a minidump) in its profile;
#   - the browser process ending.
# A crash ends the steps; the browser is ended and started afresh, at most twice, each time with one
# line saying which crash it was. A third crash fails the test, quoting the browser's fatal line.
# One failure that is not a crash is the browser's too, and is met the same way: a page's
# NotFoundError when Chromium took its camera list before WirePlumber showed it the camera, which
# it found just after (browser_late_camera). Any other failure in the steps (ours: no camera node,
# a wrong colour, a demand that never comes, a page that waits) fails the test at once, as always.
#
# browser_done: the page has done all the test needs from the browser (for example, it stopped
# the camera). A crash after it is reported as such and the test goes on; the browser is kept
# running until the steps end. The steps must be fit to run again from the start after a crash:
# wait for the state they begin from (for example, the host's demand back to idle).
#
# Browser arguments follow the URL (for example --enable-features=WebRtcPipeWireCamera for
# Chromium); Firefox preferences go into browser_firefox_prefs, user.js lines, before browser_run.
# Pages report with console lines "ORVANE-RESULT {json}" with a "step" field; page_result,
# page_reported and json_field read them. A step "error" fails the test.

browser_firefox_prefs=""
# A test of this helper whose stand-in spends starts on crashes of its own may allow more.
browser_attempts=${ORVANE_BROWSER_ATTEMPTS:-3}
# The steps' subshell ends with this status when the browser crashed.
browser_crashed_status=86

browser_binary_of() {
    case $1 in
        chromium) echo chromium ;;
        firefox) echo firefox-esr ;;
        *) echo "browser.sh: unknown browser $1" >&2; exit 2 ;;
    esac
}

browser_require() { # chromium|firefox
    if ! command -v "$(browser_binary_of "$1")" > /dev/null; then
        echo "$(browser_binary_of "$1") is not installed: skipped"
        exit 77
    fi
}

# The portal's access dialog backend is a GTK program: it needs a display even though no dialog
# is shown, because camera access is granted in the permission store beforehand. The portal picks
# its backend by desktop name; services it starts through D-Bus get the display too. The backend
# is started first so that the portal does not start one of its own.
start_camera_portal() {
    Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5> "$out/display" > "$out/xvfb.log" 2>&1 &
    pids+=($!)
    wait_for 30 "Xvfb" test -s "$out/display"
    local display
    display=:$(head -n 1 "$out/display")
    export XDG_CURRENT_DESKTOP=gnome
    dbus-update-activation-environment DISPLAY="$display" XDG_CURRENT_DESKTOP=gnome
    DISPLAY=$display /usr/libexec/xdg-desktop-portal-gtk -r -v > "$out/portal-gtk.log" 2>&1 &
    pids+=($!)
    wait_for 30 "the portal's GTK backend" dbus_name_owned org.freedesktop.impl.portal.desktop.gtk
    /usr/libexec/xdg-desktop-portal -r -v > "$out/portal.log" 2>&1 &
    pids+=($!)
    wait_for 30 "the portal" dbus_name_owned org.freedesktop.portal.Desktop
    # Unsandboxed programs have the empty app id; "yes" spares the dialog nobody could answer.
    gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore \
        --object-path /org/freedesktop/impl/portal/PermissionStore \
        --method org.freedesktop.impl.portal.PermissionStore.SetPermission devices true camera '' "['yes']" \
        > /dev/null
}
dbus_name_owned() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner "$1" 2> /dev/null | grep -q true
}

# Starts attempt $browser_attempt of the browser: $browser_log, $browser_profile, and a status
# file that appears when the browser process ends.
browser_start() { # chromium|firefox, URL, browser arguments...
    local name=$1 url=$2
    shift 2
    browser_run_id=$out/browser-$browser_attempt
    browser_log=$browser_run_id.log
    browser_profile=$browser_run_id.profile
    browser_status_file=$browser_run_id.status
    mkdir -p "$browser_profile"
    local command
    case $name in
        chromium)
            command=(chromium --headless=new --no-sandbox --disable-gpu --use-fake-ui-for-media-stream
                --no-first-run --disable-background-networking --disable-component-update --disable-sync
                --enable-logging=stderr --v=0 --vmodule=pipewire_session=1 --user-data-dir="$browser_profile"
                "$@" "$url")
            ;;
        firefox)
            {
                echo 'user_pref("media.navigator.permission.disabled", true);'
                echo 'user_pref("devtools.console.stdout.content", true);'
                echo 'user_pref("browser.shell.checkDefaultBrowser", false);'
                echo 'user_pref("browser.aboutwelcome.enabled", false);'
                echo 'user_pref("browser.startup.homepage_override.mstone", "ignore");'
                echo 'user_pref("startup.homepage_welcome_url", "");'
                echo 'user_pref("datareporting.policy.dataSubmissionEnabled", false);'
                echo 'user_pref("datareporting.healthreport.uploadEnabled", false);'
                echo 'user_pref("toolkit.telemetry.enabled", false);'
                echo 'user_pref("app.update.enabled", false);'
                echo 'user_pref("app.normandy.enabled", false);'
                echo 'user_pref("extensions.update.enabled", false);'
                echo 'user_pref("browser.safebrowsing.malware.enabled", false);'
                echo 'user_pref("browser.safebrowsing.phishing.enabled", false);'
                echo 'user_pref("network.captive-portal-service.enabled", false);'
                echo 'user_pref("network.connectivity-service.enabled", false);'
                echo 'user_pref("browser.newtabpage.enabled", false);'
                echo 'user_pref("browser.startup.page", 0);'
                echo 'user_pref("browser.search.update", false);'
                echo 'user_pref("browser.region.update.enabled", false);'
                echo 'user_pref("browser.translations.enable", false);'
                echo 'user_pref("extensions.pocket.enabled", false);'
                echo 'user_pref("dom.ipc.processPrelaunch.enabled", false);'
                printf '%s\n' "$browser_firefox_prefs"
            } > "$browser_profile/user.js"
            # Its crash reporter would write into the log (NUL bytes) and hold the process up.
            command=(env MOZ_HEADLESS=1 MOZ_CRASHREPORTER_DISABLE=1
                firefox-esr --headless --no-remote --profile "$browser_profile" "$@" "$url")
            ;;
        *) fail "unknown browser $name" ;;
    esac
    rm -f "$browser_status_file"
    (
        status=0
        "${command[@]}" > "$browser_log" 2>&1 < /dev/null || status=$?
        echo "$status" > "$browser_status_file"
    ) &
    browser_pid=$!
    pids+=($browser_pid)
}

# Ends every process of the current start: all that descend from it. Chromium writes its process
# titles over its environment, so a mark there would not find them.
browser_stop() {
    local round tree
    for round in 1 2 3 4 5 6 7 8 9 10; do
        tree=$(ps -e -o pid= -o ppid= | awk -v top="$browser_pid" '
            { parent[$1] = $2 }
            END {
                for (p in parent) {
                    for (q = p; q in parent && q != top; q = parent[q]) {}
                    if (q == top && p != top) print p
                }
            }')
        [ -n "$tree" ] || break
        # shellcheck disable=SC2086
        if [ "$round" -lt 10 ]; then kill $tree 2> /dev/null || true; else kill -KILL $tree 2> /dev/null || true; fi
        sleep 0.5
    done
    wait "$browser_pid" 2> /dev/null || true
}

# The browser's own words for a crash of its own, as one line: what crashed, and its fatal line.
# Nothing when it has not crashed.
browser_fatal_pattern='Check failed:|:FATAL:|Fatal error in:|Detected crash of|MOZ_CRASH|###!!! ABORT|Received signal [0-9]|Segmentation fault|AddressSanitizer|exited on signal'
browser_crash() {
    local line=""
    if [ -f "$browser_log" ]; then
        # The log may carry NUL bytes (a crash handler's writing): -a keeps it text.
        line=$(grep -a -m 1 -e 'Check failed:' "$browser_log" ||
            grep -a -m 1 -E "$browser_fatal_pattern" "$browser_log" || true)
        line=$(printf '%s' "$line" | tr -d '\000' | cut -c 1-300)
    fi
    local dump
    dump=$(find "$browser_profile" -name '*.dmp' -print -quit 2> /dev/null || true)
    if grep -aq 'Detected crash of' "$browser_log" 2> /dev/null; then
        # The fatal line says more than the crash's own line, which would only repeat it.
        case $line in *"Detected crash of"*) line="" ;; esac
        echo "$(grep -a -m 1 -o 'Detected crash of [a-z ]*' "$browser_log")${line:+: $line}"
    elif [ -n "$line" ]; then
        echo "a fatal error: $line"
    elif [ -n "$dump" ]; then
        echo "a crash report: $dump"
    elif [ -f "$browser_status_file" ]; then
        echo "the browser process ended with status $(cat "$browser_status_file")"
    fi
}

# Chromium's PipeWire camera takes its list of cameras at the first round trip on the connection
# that the camera portal made for it, and WirePlumber shows the camera to that connection a moment
# after the portal made it. When WirePlumber comes second (on a loaded machine, about one start in
# ten, restart or not), the list is empty, the page's getUserMedia fails with NotFoundError, and
# the browser finds the camera just after: in its log (--vmodule=pipewire_session=1) the list is
# complete before the camera is found. That failure is the browser's, as one line; nothing when
# the page did not fail so. Our camera missing leaves no such line.
browser_late_camera() {
    case $(page_result error) in *'"NotFoundError"'*) ;; *) return 0 ;; esac
    local found
    found=$(tr -d '\000' < "$browser_log" 2> /dev/null | awk '
        /pipewire_session\.cc.*Enumerating PipeWire camera devices complete/ { if (!found) listed = 1 }
        /pipewire_session\.cc.*Found Camera:/ { if (listed && !found) print; found = 1 }' | cut -c 1-300)
    [ -z "$found" ] || echo "its camera list was taken before WirePlumber showed it the camera (NotFoundError), which it found just after: $found"
}

# The guard of the steps (see host_session.sh): leaves the steps' subshell when the browser has
# crashed, before the browser's part is done.
browser_guard() { # wait|fail
    [ "$browser_part_done" = 1 ] && return 0
    # The status file is cheap to look at; the log is read every few rounds.
    browser_guard_round=$((browser_guard_round + 1))
    if [ -f "$browser_status_file" ] || [ $((browser_guard_round % 5)) -eq 0 ] || [ "$1" = fail ]; then
        [ -z "$(browser_crash)" ] || exit "$browser_crashed_status"
    fi
    if [ "$1" = fail ]; then
        [ -z "$(browser_late_camera)" ] || exit "$browser_crashed_status"
    fi
}

browser_done() { browser_part_done=1; }

browser_run() { # chromium|firefox, URL, steps function, browser arguments...
    local name=$1 url=$2 steps=$3
    shift 3
    local status crash fault
    for browser_attempt in $(seq 1 "$browser_attempts"); do
        browser_start "$name" "$url" "$@"
        status=0
        (
            browser_part_done=0
            browser_guard_round=0
            session_guard=browser_guard
            "$steps"
        ) || status=$?
        crash=$(browser_crash)
        if [ "$status" -eq 0 ]; then
            [ -n "$crash" ] && say "$name crashed after the test's part had passed: $crash"
            browser_stop
            return 0
        fi
        fault="crashed by itself"
        if [ -z "$crash" ]; then
            crash=$(browser_late_camera)
            fault="failed by itself"
        fi
        browser_stop
        # A failure of ours, said by the steps: no retry.
        [ "$status" -ne "$browser_crashed_status" ] && [ -z "$crash" ] && exit "$status"
        if [ "$browser_attempt" -lt "$browser_attempts" ]; then
            say "$name $fault (start $browser_attempt of $browser_attempts): $crash; starting it afresh"
        fi
    done
    fail "$name $fault $browser_attempts times; the last time: $crash"
}

# The newest report of a step, as JSON (Firefox escapes the quotes).
page_result() { # step
    sed 's/\\"/"/g' "$browser_log" 2> /dev/null | grep -a -o "ORVANE-RESULT {\"step\":\"$1\".*}" | tail -n 1 |
        sed 's/^ORVANE-RESULT //'
}
page_reported() { # step: true once reported; a reported error fails the test
    local error
    error=$(page_result error)
    [ -n "$error" ] && fail "the page failed: $error"
    [ -n "$(page_result "$1")" ]
}
json_field() { # json, key: a scalar or a flat array as text, a string without its quotes
    printf '%s' "$1" | grep -o "\"$2\":\(\[[^]]*\]\|\"[^\"]*\"\|[-0-9.a-z]*\)" | head -n 1 | cut -d: -f2- |
        sed 's/^"\(.*\)"$/\1/'
}
