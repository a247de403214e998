#!/usr/bin/env bash
# The sender page on a weak Wi-Fi keeps its delay from building up: headless Chromium streams its
# fake camera through the page and a bottleneck relay (orvane_weak_link: 1200 kbit/s behind a
# 64 KB router queue, 40 ± 15 ms) into the real orvane, and a camera app reads the index of each
# picture (tests/support/weak_link_session.sh). Over a minute:
#   - the app gets the page's pictures, with their indices;
#   - the delay does not build: the median delay of the last 10 s is within 1 s of the median in
#     seconds 15-25 (a page that sends more than the link carries piles its pictures up in the
#     browser's and the kernel's buffers, tens of seconds of them);
#   - it does not swing either: p95 - p5 of the delay after 15 s is under 2 s.
# The bounds are wide on purpose: a loaded machine moves the delay by some hundreds of ms, a
# backlog by seconds. bench/weak_link.sh measures the same path with figures.
#
# usage: weak_link_in_browser.sh BIN_DIR SOURCE_DIR RELAY INDEXED_Y4M_TOOL INDEX_READER
# Exits 77 (skipped) when Chromium is not installed.
set -euo pipefail
[ -n "${ORVANE_BROWSER_TRACE:-}" ] && set -x
weak_link_relay=$3
y4m_tool=$4
weak_link_reader=$5
. "$(dirname "$0")/../support/host_session.sh"
. "$(dirname "$0")/../support/browser.sh"
. "$(dirname "$0")/../support/weak_link_session.sh"
browser_require chromium
session_begin weak_link_in_chromium 360 -- "$@"

# Ten seconds of pictures in a loop (230 MB): the delay is read right unless the page skips more
# than a whole loop at once, which a page whose delay does not build never does.
weak_link_count=300 weak_link_size=960x540
weak_link_y4m=$out/indexed.y4m
"$y4m_tool" "$weak_link_y4m" 960 540 "$weak_link_count"
weak_link_rate=1200 weak_link_queue=65536 weak_link_delay=40 weak_link_jitter=15 weak_link_seconds=60
weak_link_measure
cat "$weak_link_figures"

pictures=$(weak_link_figure pictures)
mid=$(weak_link_figure median_mid)
end=$(weak_link_figure median_end)
spread=$(weak_link_figure spread)
[ "${pictures:-0}" -ge "$weak_link_seconds" ] ||
    fail "the camera app got ${pictures:-0} indexed pictures in $weak_link_seconds s"
# Both bounds are looked at before failing: a backlog that builds and drains again in waves may
# meet one of them by chance.
problems=()
awk -v mid="$mid" -v end="$end" 'BEGIN { exit !(mid != "nan" && end != "nan" && end - mid <= 1.0 && mid - end <= 1.0) }' ||
    problems+=("its median is $mid s in seconds 15-25 and $end s in the last 10 s (at most 1 s apart)")
awk -v spread="$spread" 'BEGIN { exit !(spread != "nan" && spread < 2.0) }' ||
    problems+=("p95 - p5 is $spread s after the first 15 s (under 2 s)")
if [ ${#problems[@]} -gt 0 ]; then
    text=$(printf '%s; ' "${problems[@]}")
    fail "the delay builds up (from the smallest delay seen): ${text%; }"
fi
say "ok"
