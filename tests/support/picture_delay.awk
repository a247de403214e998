# The delay of a sender's pictures as a camera app saw them, from the lines of
# orvane_bench_index_reader ("<CLOCK_MONOTONIC seconds> <index or -1>", one per buffer) while the
# sender played a file of `count` indexed pictures in a loop at 30 a second (Chromium's fake
# camera and orvane_bench_indexed_y4m). Shared by bench/weak_link.sh and
# tests/web/weak_link_in_browser.sh; plain POSIX awk (Debian's mawk).
#
#   awk -f picture_delay.awk -v count=N -v seconds=S [-v rates=FILE] [-v series=FILE] READER_LINES
#
# The window is the `seconds` after the first buffer that carried an index. A picture is new when
# its index differs from the one before. Its raw delay, arrival less index/30, holds the unknown
# instant the file started playing and jumps by a loop (count/30 s) each time the file starts
# over, so the delay is followed from picture to picture instead: the pictures come in the order
# they were taken (one TCP stream, one decoder), so from one new picture to the next the file
# went forward by 1 to `count` pictures, and the delay changed by the time between their
# arrivals less that advance / 30. This reads a standing delay, a backlog piling up, a stall and
# a backlog thrown away alike; it reads wrongly only when more than a whole loop of pictures is
# skipped between two that the app gets (the steps that skip more than half a loop are counted
# and shown). A picture that would go backwards (an index misread, its damage keeping the
# parity) is left out. Delays are printed from the smallest one seen, the base.
# rates: the lines of orvane_weak_link ("rate KBITS at SECONDS", the first one its starting
# rate); for each change in the window, how long until the delay is under 0.3 s and stays so for
# 2 s. series: each new picture as "<seconds into the window> <delay> <index>".
# The last line is "figures name=value ...", for scripts.

function sort(a, n,    gap, i, j, v) { # shell sort of a[1..n], ascending
    for (gap = int(n / 2); gap > 0; gap = int(gap / 2)) {
        for (i = gap + 1; i <= n; i++) {
            v = a[i]
            for (j = i; j > gap && a[j - gap] > v; j -= gap) a[j] = a[j - gap]
            a[j] = v
        }
    }
}
function percentile(a, n, p,    at) { # of a sorted a[1..n]; nearest rank
    if (n == 0) return "nan"
    at = int(p / 100 * n + 0.5)
    if (at < 1) at = 1
    if (at > n) at = n
    return a[at]
}
# Pictures the file went forward from index a to index b: 1 to count.
function advance(a, b,    n) {
    n = (b - a) % count
    if (n <= 0) n += count
    return n
}
# The delays (from the base) of the new pictures that arrived in [from, to) of the window, sorted
# into picked[1..]; returns how many.
function pick(from, to,    i, n) {
    n = 0
    for (i = 1; i <= pictures; i++) {
        if (when[i] >= from && when[i] < to) picked[++n] = delay[i] - base
    }
    sort(picked, n)
    return n
}
function figure(x) { return x == "nan" ? "nan" : sprintf("%.3f", x) }

BEGIN {
    if (count <= 0 || seconds <= 0) {
        print "picture_delay.awk: needs count and seconds" > "/dev/stderr"
        exit 2
    }
    previous = -1
    changes = 0
    if (rates != "") {
        first = 1
        while ((getline line < rates) > 0) {
            if (split(line, f, " ") == 4 && f[1] == "rate" && f[3] == "at") {
                if (!first) { changes++; changeRate[changes] = f[2]; changeAt[changes] = f[4] }
                first = 0
            }
        }
        close(rates)
    }
}

NF == 2 && $1 ~ /^[0-9]+\.[0-9]+$/ {
    t = $1 + 0
    seen = $2 + 0
    if (start == "") {
        if (seen < 0) next
        start = t
    }
    if (t > start + seconds) next
    buffers++
    if (seen < 0) { unread++; next }
    if (seen == previous) next
    previous = seen
    read_++
    readAt[read_] = t - start
    readIndex[read_] = seen
}

END {
    if (start == "") {
        print "no buffer carried an index"
        print "figures pictures=0"
        exit 0
    }
    # A picture is kept when it lies between the last one kept and the next one read; then its
    # delay follows from the last one kept.
    for (i = 1; i <= read_; i++) {
        b = readIndex[i]
        if (pictures > 0) {
            a = shown[pictures]
            if (b == a) continue
            if (i < read_ && (readIndex[i + 1] == a || advance(a, b) > advance(a, readIndex[i + 1]))) { misread++; continue }
            step = advance(a, b)
            if (step > count / 2) skips++
            d = delay[pictures] + (readAt[i] - when[pictures]) - step / 30
        } else {
            d = start + readAt[i] - b / 30
        }
        pictures++
        when[pictures] = readAt[i]
        delay[pictures] = d
        shown[pictures] = b
        if (pictures == 1 || d < base) base = d
    }

    printf "new pictures a second      %.1f (%d in %g s; %d buffers, %d without an index, %d left out as misread)\n", pictures / seconds, pictures, seconds, buffers, unread, misread
    if (skips > 0) printf "NOTE: %d times more than half a loop (%.1f s) of pictures skipped at once; a whole loop would be misread\n", skips, count / 60
    printf "delay base                 %.6f s (CLOCK_MONOTONIC less index/30, the smallest delay; the figures below are from it)\n", base
    nMid = pick(15, 25)
    mid = percentile(picked, nMid, 50)
    nEnd = pick(seconds - 10, seconds + 1)
    last = percentile(picked, nEnd, 50)
    buildUp = (mid == "nan" || last == "nan") ? "nan" : last - mid
    printf "median delay 15-25 s       %s s (%d pictures)\n", figure(mid), nMid
    printf "median delay last 10 s     %s s (%d pictures)\n", figure(last), nEnd
    printf "build-up                   %s s\n", figure(buildUp)
    nAfter = pick(15, seconds + 1)
    p5 = percentile(picked, nAfter, 5)
    p95 = percentile(picked, nAfter, 95)
    spread = (nAfter == 0) ? "nan" : p95 - p5
    printf "spread p95-p5 after 15 s   %s s (p5 %s, p50 %s, p95 %s, max %s)\n", figure(spread), figure(p5), figure(percentile(picked, nAfter, 50)), figure(p95), figure(percentile(picked, nAfter, 100))
    line = "delay by 5 s (median)     "
    for (from = 0; from < seconds; from += 5) {
        n = pick(from, from + 5)
        line = line " " (n > 0 ? sprintf("%.2f", percentile(picked, n, 50)) : "-")
    }
    print line
    for (c = 1; c <= changes; c++) {
        at = changeAt[c] - start
        if (at < 0 || at > seconds) continue
        # The first new picture from which the delay stays under 0.3 s for 2 s, none of the
        # pictures in between more than half a second apart.
        calm = ""
        good = ""
        for (i = 1; i <= pictures && calm == ""; i++) {
            if (when[i] < at) continue
            if (delay[i] - base >= 0.3) { good = ""; continue }
            if (good == "" || when[i] - when[i - 1] > 0.5) good = when[i]
            if (when[i] - good >= 2) calm = good
        }
        if (calm == "") printf "rate %s kbit/s at %.1f s    the delay did not settle under 0.3 s for 2 s\n", changeRate[c], at
        else printf "rate %s kbit/s at %.1f s    delay under 0.3 s for 2 s from %.1f s after it\n", changeRate[c], at, calm - at
    }
    if (series != "") {
        for (i = 1; i <= pictures; i++) printf "%.3f %.3f %d\n", when[i], delay[i] - base, shown[i] > series
        close(series)
    }
    printf "figures pictures=%d per_second=%.2f unread=%d misread=%d skips=%d median_mid=%s median_end=%s build_up=%s spread=%s\n", pictures, pictures / seconds, unread, misread + 0, skips + 0, figure(mid), figure(last), figure(buildUp), figure(spread)
}
