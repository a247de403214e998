# The sender page through a weak link, measured where an app gets the pictures; sourced by bash
# scripts after host_session.sh and browser.sh, inside session_begin:
#
#   weak_link_rate=1200 weak_link_queue=65536 weak_link_delay=40 weak_link_jitter=15
#   weak_link_seconds=60 weak_link_y4m=FILE weak_link_count=N weak_link_size=960x540
#   weak_link_relay=orvane_weak_link weak_link_reader=orvane_bench_index_reader
#   weak_link_measure        # sets weak_link_figures: the file of the figures
#
# Headless Chromium opens the page through orvane_weak_link (the relay on the loopback in front
# of the page's port: a bottleneck of weak_link_rate kbit/s, or a schedule, behind a router queue,
# with delay and jitter), its fake camera playing a y4m of indexed pictures in a loop
# (orvane_bench_indexed_y4m: weak_link_count pictures of weak_link_size). A camera app
# (orvane_bench_index_reader) reads the camera, which makes the host ask the page for pictures.
# Once it sees the first indexed picture, the measurement runs weak_link_seconds of the reader's
# own clock; tests/support/picture_delay.awk turns its lines into the figures. The page's Host and
# Origin are then the relay's address, which the page's same-origin check takes as its own.

# The token of the stored key, as the sender link carries it in its fragment.
page_token() {
    local keyfile=$XDG_DATA_HOME/orvane/secrets/com.mostrel.pellix.pairing/receiver
    printf 'orvane sender page token' |
        openssl dgst -sha256 -mac HMAC -macopt "hexkey:$(od -An -tx1 -v "$keyfile" | tr -d ' \n')" -binary |
        head -c 16 | base64 | tr '+/' '-_' | tr -d '='
}

# The reader's lines of the current browser start: a start after a crash of the browser measures
# afresh.
weak_link_lines() { echo "$out/reader-$browser_attempt.log"; }
weak_link_indexed() { awk '$2 >= 0 { found = 1; exit } END { exit !found }' "$(weak_link_lines)" 2> /dev/null; }
# True once the reader has a line weak_link_seconds after its first indexed one.
weak_link_measured() {
    awk -v span="$weak_link_seconds" '
        $2 >= 0 && first == "" { first = $1 }
        first != "" && $1 >= first + span { done = 1; exit }
        END { exit !done }' "$(weak_link_lines)" 2> /dev/null
}

weak_link_steps() {
    wait_for 60 "the page to prove its token through the relay" page_said "connected to"
    start_consumer "reader-$browser_attempt" "$weak_link_reader" --source "$weak_link_size"
    wait_for 90 "the camera app to see an indexed picture" weak_link_indexed
    say "the camera app sees indexed pictures; measuring $weak_link_seconds s (load $(cut -d' ' -f1-3 /proc/loadavg))"
    # The reader's clock says when the span is over; a camera that stopped getting pictures ends
    # the wait too, and the figures show the stop.
    if ! came_true_within $((weak_link_seconds * 2 + 30)) weak_link_measured; then
        say "the camera app's lines stopped before the span was over"
    fi
    kill "$consumer_pid"
    wait "$consumer_pid" 2> /dev/null || true
    browser_done
}

page_said() { grep -aqF "\"orvane: $1" "$browser_log"; }

weak_link_measure() {
    start_pipewire
    local page_port
    page_port=$(free_port)
    while [ "$page_port" = "$port" ]; do page_port=$(free_port); done
    export ORVANE_TEST_PAGE_PORT=$page_port
    start_host
    wait_for 30 "the page's listener" sh -c "ss -Hltn 'sport = :$page_port' | grep -q ."

    "$weak_link_relay" --listen 0 --to "$page_port" --rate "$weak_link_rate" --queue "$weak_link_queue" \
        --delay "$weak_link_delay" --jitter "$weak_link_jitter" > "$out/relay.log" 2> "$out/relay.err" &
    pids+=($!)
    relay_listens() { grep -q '^listening [0-9]' "$out/relay.log"; }
    wait_for 30 "the relay to listen" relay_listens
    local relay_port
    relay_port=$(awk '$1 == "listening" { print $2; exit }' "$out/relay.log")

    browser_run chromium "https://127.0.0.1:$relay_port/#$(page_token)" weak_link_steps \
        --use-fake-device-for-media-stream "--use-file-for-fake-video-capture=$weak_link_y4m" \
        --ignore-certificate-errors --autoplay-policy=no-user-gesture-required

    weak_link_figures=$out/figures.txt
    awk -f "$src/tests/support/picture_delay.awk" -v count="$weak_link_count" -v seconds="$weak_link_seconds" \
        -v rates="$out/relay.log" -v series="$out/delays.txt" "$(weak_link_lines)" > "$weak_link_figures"
    # The page's own account: how often it changed its encoder's bit rate, and the last rate.
    local changes last
    changes=$(grep -ac '"orvane: bitrate ' "$browser_log" || true)
    last=$(grep -ao '"orvane: \(bitrate\|encoder\) [^"]*' "$browser_log" | tail -n 1 | sed 's/^"orvane: //')
    echo "page: ${changes:-0} bitrate lines${last:+, the last: $last}" >> "$weak_link_figures"
}

# A figure of the figures' last line ("figures name=value ...").
weak_link_figure() { # name
    awk -v name="$1" '$1 == "figures" { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) print kv[2] } }' \
        "$weak_link_figures"
}
