#!/usr/bin/env bash
# Glass-to-app latency of one or more builds, in the same session, runs interleaved:
#   orvane_bench_latency (paced tablet stand-in over TLS, then sender page stand-in over its
#   WebSocket, or the other way round) -> orvane -> orvane-camera
#   -> orvane_bench_latency (PipeWire consumer)
# Every run gets a private PipeWire daemon, D-Bus session, runtime folder and pairing key;
# orvane-camera is started first, from the given path, so orvane uses it instead of its own.
#
# usage: latency_bench.sh [--runs N] [--seconds S] [--stream FILE] [--microphone DRIFTS]
#            [--microphone-seconds S] BENCH NAME=ORVANE,CAMERA[,JITTER] [...]
#   FILE              keeps the encoded stream for later sessions (made when missing or short)
#   DRIFTS            adds the microphone: sound against picture, then one audio-only case per
#                     sender clock (percent against the computer's, e.g. 0,0.5,-0.5), each S long
#   BENCH             the orvane_bench_latency program
#   NAME=ORVANE,CAMERA  a label and the paths of the two programs of one build
#   JITTER            the sender moves each picture within ± this many ms of its schedule
#                     (default 0: an exact sender); name one build twice to compare senders
# Prints each run's figures, then the pooled latency percentiles of each build and path. Odd runs
# measure the TLS path first, even runs the page path first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)

if [ -n "${ORVANE_BENCH_INNER:-}" ]; then
    # One run, inside its own dbus-run-session: $1 bench, $2 label, $3 orvane, $4 camera, $5 jitter,
    # $6 the order of the paths, then the bench's microphone arguments if any.
    bench=$1 label=$2 orvane=$3 camera=$4 jitter=$5 paths=$6
    shift 6
    root=$ORVANE_BENCH_ROOT
    pids=()
    cleanup() {
        for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
        wait 2>/dev/null || true
    }
    trap cleanup EXIT
    wait_for() { # seconds, description, command...
        local limit=$1 what=$2 i=0; shift 2
        until "$@"; do
            i=$((i + 1))
            [ "$i" -gt $((limit * 10)) ] && { echo "latency_bench: timed out waiting for $what" >&2; return 1; }
            sleep 0.1
        done
    }
    sh "$src/tests/outputs/pipewire_session.sh" > "$root/session.log" 2>&1 &
    pids+=($!)
    wait_for 30 "the PipeWire session" test -e "$XDG_RUNTIME_DIR/session-ready"
    "$camera" > "$root/camera.log" 2>&1 &
    camera_pid=$!
    pids+=($camera_pid)
    wait_for 30 "the camera node" sh -c "pw-cli ls Node 2>/dev/null | grep -q 'node.name = \"orvane-camera\"'"
    port=$(shuf -i 20000-60000 -n 1)
    page_port=$((port + 1))
    QT_QPA_PLATFORM=offscreen ORVANE_TEST_LISTENER_PORT=$port ORVANE_TEST_PAGE_PORT=$page_port "$orvane" \
        > "$root/orvane.log" 2>&1 &
    orvane_pid=$!
    pids=($orvane_pid "${pids[@]}")
    keyfile=$XDG_DATA_HOME/orvane/secrets/com.mostrel.pellix.pairing/receiver
    wait_for 30 "the pairing key" test -s "$keyfile"
    wait_for 30 "the listener" sh -c "ss -Hltn 'sport = :$port' | grep -q ."
    # The page's listener starts once the computer's name is known.
    wait_for 30 "the page's listener" sh -c "ss -Hltn 'sport = :$page_port' | grep -q ."
    if [ $# -gt 0 ]; then
        wait_for 30 "the microphone node" sh -c "pw-cli ls Node 2>/dev/null | grep -q 'node.name = \"orvane.microphone\"'"
    fi
    # Let start-up work settle before the idle figures are taken.
    sleep 2
    key=$(od -An -tx1 -v "$keyfile" | tr -d ' \n')
    "$bench" --key "$key" --port "$port" --page-port "$page_port" --paths "$paths" --seconds "$ORVANE_BENCH_SECONDS" --stream "$ORVANE_BENCH_STREAM" \
        --jitter "$jitter" --orvane-pid "$orvane_pid" --camera-pid "$camera_pid" --label "$label" \
        --latencies "$ORVANE_BENCH_LATENCIES" "$@"
    exit $?
fi

runs=3
seconds=20
microphone=()
mic_drifts=
mic_seconds=60
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --stream) kept_stream=$(realpath "$2"); shift 2 ;;
        --microphone) mic_drifts=$2; shift 2 ;;
        --microphone-seconds) mic_seconds=$2; shift 2 ;;
        *) break ;;
    esac
done
[ $# -ge 2 ] || { sed -n 2,18p "$0" >&2; exit 2; }
# The microphone's cases run after the video paths: each takes its own time, and the simulated
# ten minutes of playout a few seconds per clock.
extra_time=0
if [ -n "$mic_drifts" ]; then
    microphone=(--microphone "$mic_drifts" --microphone-seconds "$mic_seconds")
    cases=$(echo "$mic_drifts" | tr ',' '\n' | grep -c .)
    extra_time=$((seconds + cases * (${mic_seconds%.*} + 30) + 60))
fi
bench=$(realpath "$1"); shift
builds=("$@")
# NAME=ORVANE,CAMERA[,JITTER] -> the globals name orvane camera jitter
split() {
    local rest
    name=${1%%=*} rest=${1#*=}
    orvane=${rest%%,*} rest=${rest#*,}
    camera=${rest%%,*} jitter=0
    [ "$camera" = "$rest" ] || jitter=${rest#*,}
}
for build in "${builds[@]}"; do
    split "$build"
    [ -x "$orvane" ] && [ -x "$camera" ] || { echo "latency_bench: not two programs: $build" >&2; exit 2; }
    [[ $jitter =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "latency_bench: not a jitter in ms: $build" >&2; exit 2; }
done

work=$(mktemp -d /tmp/orvane-latency-XXXXXX)
trap 'rm -rf "$work"' EXIT
# A stream kept from an earlier session is used again when it is long enough, else made anew.
stream=${kept_stream:-$work/stream.h264}
echo "latency_bench: $runs runs of $seconds s per build, load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
for run in $(seq 1 "$runs"); do
    for build in "${builds[@]}"; do
        split "$build"
        orvane=$(realpath "$orvane") camera=$(realpath "$camera")
        root=$work/run-$run-$name
        for d in home state config data run; do mkdir -p "$root/$d"; done
        chmod 700 "$root/run"
        status=0
        paths=tls,page
        [ $((run % 2)) -eq 1 ] || paths=page,tls
        env -u DISPLAY -u WAYLAND_DISPLAY HOME="$root/home" XDG_STATE_HOME="$root/state" \
            XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" XDG_RUNTIME_DIR="$root/run" \
            ORVANE_BENCH_INNER=1 ORVANE_BENCH_ROOT="$root" ORVANE_BENCH_SECONDS="$seconds" \
            ORVANE_BENCH_STREAM="$stream" ORVANE_BENCH_LATENCIES="$work/$name.latencies" \
            timeout -k 10 $((seconds + 180 + extra_time)) dbus-run-session -- "$0" "$bench" "$name #$run" "$orvane" "$camera" "$jitter" "$paths" \
            "${microphone[@]}" 2> "$root/stderr.log" || status=$?
        if [ "$status" -ne 0 ]; then
            echo "latency_bench: run $run of $name failed ($status)" >&2
            for f in "$root"/*.log "$root"/state/orvane/Library/Logs/Pellix.log; do
                [ -f "$f" ] && { echo "---- $f" >&2; tail -n 20 "$f" >&2; }
            done
        fi
    done
done

echo
echo "pooled over the runs (load $(cut -d' ' -f1-3 /proc/loadavg) at the end):"
for build in "${builds[@]}"; do
    name=${build%%=*}
    for path in tls page; do
        file=$work/$name.latencies.$path
        [ -s "$file" ] || { echo "  $name $path: no latencies"; continue; }
        sort -g "$file" | awk -v name="$name $path" '
            { v[NR] = $1 }
            function at(p,   r) { r = int(p / 100 * NR + 0.999999); if (r < 1) r = 1; if (r > NR) r = NR; return v[r] }
            END { printf "  %-14s added latency ms  p50 %.1f  p90 %.1f  p99 %.1f  max %.1f  (%d pictures)\n",
                         name, at(50), at(90), at(99), v[NR], NR }'
        [ -s "$file.opening" ] && sort -g "$file.opening" | awk -v name="$name $path" '
            { v[NR] = $1 }
            function at(p,   r) { r = int(p / 100 * NR + 0.999999); if (r < 1) r = 1; if (r > NR) r = NR; return v[r] }
            END { printf "  %-14s first 3 s latency  p50 %.1f  p99 %.1f  max %.1f  (%d pictures)\n",
                         name, at(50), at(99), v[NR], NR }'
        [ -s "$file.first" ] && awk -v name="$name $path" '
            { late += $1; if ($2 > worst) worst = $2; runs++ }
            END { printf "  %-14s first 5 s: late %d in %d runs, worst %.1f ms\n", name, late, runs, worst }' "$file.first"
    done
    [ -n "$mic_drifts" ] || continue
    file=$work/$name.latencies.mic
    [ -s "$file" ] && sort -g "$file" | awk -v name="$name mic" '
        { v[NR] = $1 }
        function at(p,   r) { r = int(p / 100 * NR + 0.999999); if (r < 1) r = 1; if (r > NR) r = NR; return v[r] }
        END { printf "  %-14s click latency ms  p50 %.1f  p90 %.1f  p99 %.1f  max %.1f  (%d clicks, all clocks)\n",
                     name, at(50), at(90), at(99), v[NR], NR }'
    file=$work/$name.latencies.av
    [ -s "$file" ] && sort -g "$file" | awk -v name="$name av" '
        { v[NR] = $1; if ($1 > 40 || $1 < -40) out++ }
        function at(p,   r) { r = int(p / 100 * NR + 0.999999); if (r < 1) r = 1; if (r > NR) r = NR; return v[r] }
        END { printf "  %-14s sound - picture ms  p1 %+.1f  p50 %+.1f  p99 %+.1f  (%d pairs, %d beyond 40 ms)\n",
                     name, at(1), at(50), at(99), NR, out }'
done
