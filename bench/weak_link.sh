#!/usr/bin/env bash
# The sender page on a weak Wi-Fi: headless Chromium streams its fake camera (a y4m of indexed
# pictures) through the page and a bottleneck relay on the loopback into the real orvane, and a
# camera app notes when each picture reaches it. Prints how many distinct pictures a second the
# app gets and the delay of each new picture over the run: whether it builds up, how much it
# spreads, and with a rate schedule how soon it is low again after each change of rate.
#
# usage: bench/weak_link.sh BIN_DIR SOURCE_DIR [--rate KBITS|SCHEDULE] [--delay MS] [--jitter MS]
#            [--queue BYTES] [--seconds S] [--count N] [--cache DIR] [--keep DIR] [--browser chromium]
#            [--relay PROGRAM] [--reader PROGRAM] [--y4m-tool PROGRAM]
#   BIN_DIR     the folder of orvane and orvane-camera (build/bin); the tools are looked for beside
#               it, in ../bench and ../tests/tools, unless given
#   --rate      the bottleneck in kbit/s, or a schedule "3000:25,600:20,3000" (kbit/s:seconds
#               segments from the relay's start; the measurement starts some 10-20 s after it)
#   defaults: --rate 1200 --delay 40 --jitter 15 --queue 65536 --seconds 75 --count 450
#   --cache     where the y4m (COUNT pictures of 960 x 540, 1.2 MB each) is made once and kept
#               (default /tmp/orvane-weak-link)
#   --keep      copies the run's files there: the reader's lines, the delay of each new picture
#               (delays.txt: seconds into the run, delay, index), the relay's and the browser's logs
# The delays are relative: the clocks of the fake camera and of the app are one, but the instant
# the browser started playing the file is not known, so the smallest delay seen is the base.
set -euo pipefail
[ $# -ge 2 ] || { sed -n 2,25p "$0" >&2; exit 2; }
. "$(dirname "$0")/../tests/support/host_session.sh"
. "$(dirname "$0")/../tests/support/browser.sh"
. "$(dirname "$0")/../tests/support/weak_link_session.sh"

bin_dir=$(cd "$1" && pwd)
weak_link_rate=1200 weak_link_delay=40 weak_link_jitter=15 weak_link_queue=65536 weak_link_seconds=75
weak_link_count=450 weak_link_size=960x540
cache=/tmp/orvane-weak-link keep=() browser=chromium
weak_link_relay=$bin_dir/../tests/tools/orvane_weak_link
weak_link_reader=$bin_dir/../bench/orvane_bench_index_reader
y4m_tool=$bin_dir/../bench/orvane_bench_indexed_y4m
arguments=("$@")
set -- "${@:3}"
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || { echo "weak_link: no value for $1" >&2; exit 2; }
    case $1 in
        --rate) weak_link_rate=$2 ;;
        --delay) weak_link_delay=$2 ;;
        --jitter) weak_link_jitter=$2 ;;
        --queue) weak_link_queue=$2 ;;
        --seconds) weak_link_seconds=$2 ;;
        --count) weak_link_count=$2 ;;
        --cache) cache=$2 ;;
        --keep) keep=(--keep "$(realpath -m "$2")") ;;
        --browser) browser=$2 ;;
        --relay) weak_link_relay=$(realpath "$2") ;;
        --reader) weak_link_reader=$(realpath "$2") ;;
        --y4m-tool) y4m_tool=$(realpath "$2") ;;
        *) echo "weak_link: unknown option $1" >&2; exit 2 ;;
    esac
    shift 2
done
# Only Chromium's fake camera plays a file.
[ "$browser" = chromium ] || { echo "weak_link: only chromium can play the indexed pictures" >&2; exit 2; }
if ! [[ $weak_link_seconds =~ ^[0-9]+$ ]] || [ "$weak_link_seconds" -lt 30 ]; then
    echo "weak_link: --seconds must be a whole number of at least 30" >&2
    exit 2
fi
for program in "$weak_link_relay" "$weak_link_reader" "$y4m_tool"; do
    [ -x "$program" ] || { echo "weak_link: $program is not built" >&2; exit 2; }
done
browser_require chromium
session_begin weak_link $((weak_link_seconds * 3 + 240)) "${keep[@]}" -- "${arguments[@]}"

mkdir -p "$cache"
weak_link_y4m=$cache/indexed-$weak_link_size-$weak_link_count.y4m
if [ ! -f "$weak_link_y4m" ]; then
    say "making $weak_link_y4m"
    "$y4m_tool" "$weak_link_y4m" "${weak_link_size%x*}" "${weak_link_size#*x}" "$weak_link_count"
fi
say "rate $weak_link_rate kbit/s, delay $weak_link_delay ± $weak_link_jitter ms, queue $weak_link_queue bytes," \
    "$weak_link_seconds s; load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
weak_link_measure
cat "$weak_link_figures"
say "load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
