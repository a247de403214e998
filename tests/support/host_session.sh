# The session that the shell tests of the whole product run in, sourced by bash scripts:
# private home, state, config, data and runtime folders, a private D-Bus session bus, optionally a
# network namespace of its own, a private PipeWire daemon with WirePlumber, the host `orvane`
# headless (it starts `orvane-camera` itself) and the pairing link that `orvane-send` uses.
#
#   . "$src/tests/support/host_session.sh"
#   session_begin NAME SECONDS [--netns] [--port N] [--keep DIR] -- "$@"
#                                                   # first thing; the lines after it run inside
#   start_pipewire; start_host; start_sender --pattern ...
#
# session_begin runs the script again inside the session (under `timeout SECONDS`) and exits with
# its status; there it returns. Whatever carries the session's runtime folder in its environment
# (orvane-camera runs detached, in a session of its own) is ended when the run is over, and the
# logs are shown when it failed. --netns needs the right to make a network namespace (root): a
# run without it exits 77, skipped. In a namespace of its own the host listens on its usual port;
# --port N sets the port (one forwarded from outside, say). --keep DIR copies the test's own files
# and the host's log into DIR when the session ends, passed or failed.
#
# Inside: bin (the programs), src (the source tree), out (the test's own files), log (the host's
# log), port, host_pid, link, pids (ended on exit), and the functions below.

session_begin() { # name, seconds, [--netns], --, the script's arguments (BIN_DIR SOURCE_DIR first)
    session_name=$1
    local limit=$2 netns=0 fixed_port="" keep=""
    shift 2
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        case $1 in
            --netns) netns=1; shift ;;
            --port) fixed_port=$2; shift 2 ;;
            --keep) keep=$2; shift 2 ;;
            *) echo "session_begin: unknown option $1" >&2; exit 2 ;;
        esac
    done
    [ "${1:-}" = -- ] && shift
    bin=$(cd "$1" && pwd)
    src=$(cd "$2" && pwd)

    if [ -n "${ORVANE_SESSION_ROOT:-}" ]; then
        out=$ORVANE_SESSION_ROOT/out
        log=$XDG_STATE_HOME/orvane/Library/Logs/Pellix.log
        pids=()
        trap session_end EXIT
        if [ -n "$fixed_port" ]; then
            port=$fixed_port
        elif [ "$netns" = 1 ]; then
            port=47823
        else
            port=$(free_port)
        fi
        return 0
    fi

    local root status=0
    if [ "$netns" = 1 ] && ! unshare -n true 2> /dev/null; then
        echo "$session_name: cannot make a network namespace (needs root): skipped"
        exit 77
    fi
    root=$(mktemp -d "/tmp/orvane-$session_name-XXXXXX")
    for d in home state config data cache run out; do mkdir -p "$root/$d"; done
    chmod 700 "$root/run"
    export HOME=$root/home XDG_STATE_HOME=$root/state XDG_CONFIG_HOME=$root/config \
        XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache XDG_RUNTIME_DIR=$root/run \
        ORVANE_SESSION_ROOT=$root
    unset DISPLAY WAYLAND_DISPLAY PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS
    local run=(timeout -k 10 "$limit" dbus-run-session -- bash "$0" "$@")
    if [ "$netns" = 1 ]; then
        run=(unshare -n -- sh -c 'ip link set lo up && exec "$@"' session "${run[@]}")
    fi
    "${run[@]}" || status=$?
    local pid
    for pid in $(pgrep -f . || true); do
        [ "$pid" = $$ ] && continue
        if tr '\0' '\n' 2> /dev/null < "/proc/$pid/environ" | grep -qx "XDG_RUNTIME_DIR=$root/run"; then
            kill -CONT "$pid" 2> /dev/null || true
            kill "$pid" 2> /dev/null || true
        fi
    done
    if [ -n "$keep" ]; then
        mkdir -p "$keep"
        cp -r "$root/out/." "$keep/" 2> /dev/null || true
        cp "$root/state/orvane/Library/Logs/Pellix.log" "$keep/" 2> /dev/null || true
    fi
    if [ "$status" -ne 0 ]; then
        for f in "$root"/run/*.log "$root"/out/*.log "$root"/state/orvane/Library/Logs/Pellix.log; do
            # A camera app's log has a line per picture: those are left out.
            [ -f "$f" ] && { echo "---- $f"; { grep -av -e 'last-message = chain' -e '^picture ' "$f" || true; } | tail -n 60; }
        done
    fi
    rm -rf "$root"
    exit "$status"
}

session_end() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    wait 2> /dev/null || true
}

# A test may name a guard (session_guard=FUNCTION): it is called with "wait" on every round of a
# wait and with "fail" before a failure, and may end the run in its own way (browser.sh ends it when the browser
# crashed, so that the crash is not taken for a failure of ours).
session_guard=""
guard() { [ -z "$session_guard" ] || "$session_guard" "$1"; }

fail() {
    guard fail
    echo "$session_name: $*" >&2
    exit 1
}
say() { echo "$session_name: $*"; }

# The waits count seconds against the clock, not rounds: on a loaded machine a round of the
# command itself may take a good part of a second.
wait_for() { # seconds, description, command...: polls every 0.1 s, fails past the deadline
    local limit=$1 what=$2
    shift 2
    came_true_within "$limit" "$@" || fail "timed out after $limit s waiting for $what"
}

# Like wait_for, but answers instead of failing: 0 when the command came true in time.
came_true_within() { # seconds, command...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        guard wait
        [ "$SECONDS" -le "$deadline" ] || return 1
        sleep 0.1
    done
}

# Below the kernel's ephemeral range (32768 and up): ss lists only listeners, and a port that another
# test's outgoing connection holds as its local end cannot be listened on either.
free_port() {
    local candidate
    while :; do
        candidate=$(shuf -i 20000-32767 -n 1)
        ss -Hltn "sport = :$candidate" | grep -q . || { echo "$candidate"; return; }
    done
}

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

logged() { [ -f "$log" ] && grep -qF -- "$1" "$log"; }
count_logged() { local n; n=$(grep -cF -- "$1" "$log" 2> /dev/null) || true; echo "${n:-0}"; }
logged_more_than() { [ "$(count_logged "$1")" -gt "$2" ]; }

descriptors() { ls "/proc/$1/fd" 2> /dev/null | wc -l; }

# The orvane-camera processes of this session (the host starts them detached), one a line.
camera_pids() {
    local pid
    for pid in $(pgrep -x orvane-camera || true); do
        if tr '\0' '\n' 2> /dev/null < "/proc/$pid/environ" | grep -qx "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"; then
            echo "$pid"
        fi
    done
}
camera_pid() { camera_pids | head -n 1; }
camera_count() { camera_pids | wc -l; }

camera_node_published() { pw-cli ls Node 2> /dev/null | grep -q 'node.name = "orvane-camera"'; }

# The pixel format that the consumers of the camera node agreed on (I420, NV12, BGRA, BGRx), or
# nothing while none reads it.
camera_format() {
    pw-dump 2> /dev/null | awk '
        /"node.name": "orvane-camera"/ { node = 1 }
        node && /"Format": \[/ { format = 1 }
        node && format && /"format": "/ { sub(/.*"format": "/, ""); sub(/".*/, ""); print; exit }'
}

# A private PipeWire daemon and session manager; they end with the test even if it is killed.
start_pipewire() {
    ORVANE_TEST_PID=$$ sh "$src/tests/outputs/pipewire_session.sh" > "$out/session.log" 2>&1 &
    pids+=($!)
    wait_for 30 "the PipeWire session" test -e "$XDG_RUNTIME_DIR/session-ready"
}

# The host, headless, on $port; arguments go before the program (a wrapper such as
# `bash -c 'ulimit -n 1024 && exec "$@"' limit`). Returns once it listens, has made the pairing
# key and its camera is published; sets host_pid and link.
start_host() {
    QT_QPA_PLATFORM=offscreen ORVANE_TEST_LISTENER_PORT=$port "$@" "$bin/orvane" > "$out/orvane.log" 2>&1 &
    host_pid=$!
    pids+=($host_pid)
    local keyfile=$XDG_DATA_HOME/orvane/secrets/com.mostrel.pellix.pairing/receiver
    wait_for 30 "the pairing key" test -s "$keyfile"
    wait_for 30 "the listener" sh -c "ss -Hltn 'sport = :$port' | grep -q ."
    wait_for 30 "the camera node" camera_node_published
    local key
    key=$(od -An -tx1 -v "$keyfile" | tr -d ' \n')
    [ ${#key} -eq 64 ] || fail "the stored key is not 32 bytes"
    link="pellix://pair?host=$session_name.local&key=$key"
}

# The paired tablet stand-in, in the background, its output in $out/NAME.log; sets sender_pid.
start_sender() { # name, orvane-send options...
    local name=$1
    shift
    "$bin/orvane-send" --link - --host 127.0.0.1 --port "$port" "$@" <<< "$link" > "$out/$name.log" 2>&1 &
    sender_pid=$!
    pids+=($sender_pid)
}

# A camera app reading the camera through PipeWire with GStreamer's pipewiresrc, or with the
# program given and its arguments (it prints "picture N" for each picture); every picture it gets
# is a line in $out/NAME.log. Sets consumer_pid.
start_consumer() { # name, [program [arguments...]]
    if [ -n "${2:-}" ]; then
        "${@:2}" > "$out/$1.log" 2>&1 &
    else
        gst-launch-1.0 -v pipewiresrc target-object=orvane-camera \
            ! video/x-raw,format=BGRx,width=1280,height=720 ! fakesink silent=false \
            > "$out/$1.log" 2>&1 &
    fi
    consumer_pid=$!
    pids+=($consumer_pid)
}
pictures_read() {
    local n
    n=$(grep -c -e 'last-message = chain' -e '^picture ' "$out/$1.log" 2> /dev/null) || true
    echo "${n:-0}"
}
pictures_more_than() { [ "$(pictures_read "$1")" -gt "$2" ]; }
