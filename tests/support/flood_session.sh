# The flood tests' shared part, sourced after host_session.sh once session_begin has run in a
# network namespace: the loopback's round trip and the /64, the flood of idle connections, the
# tries of a real client through it, and the flood from one address at full speed.
#
# A test sets its own `try NAME`: true when its client got in within 5 s, setting took (the
# client's own milliseconds to get in) and, where the client counts them, attempts.
# shellcheck shell=bash

flood_sources=200
flood_per_source=10
flood_ipv6_connections=400
# Connects a second in all: more than the 2000-5000 that kept the tablet out before, and what a
# shared 2-core machine can both make and take.
flood_rate=5000
flood_tries=10
# The most pending connections one address (or /64) may hold.
per_address_cap=8

flood_prepare() { # IPv6 prefix of the flooding host
    ipv6_prefix=$1
    # 10 ms each way on the loopback: every packet of the namespace crosses it once.
    if tc qdisc add dev lo root netem delay 10ms 2> /dev/null; then
        round_trip="20 ms (tc netem)"
    else
        round_trip="the loopback's own (this kernel has no netem)"
    fi
    # The /64 is this host's own, so any address in it can be a connection's source.
    ip -6 route add local "$ipv6_prefix/64" dev lo || fail "cannot route $ipv6_prefix/64 to the loopback"
}

settle() { # pid, descriptors it should come down to
    [ "$(descriptors "$1")" -le "$2" ]
}

# Connections to PORT that the host has accepted and holds, of all or only those whose line has
# FILTER (those still in its accept queue belong to no process yet).
host_holds() { # port [filter]
    ss -Htnp state established "( sport = :$1 )" 2> /dev/null | grep -F "${2:-}" |
        grep -c "pid=$host_pid," || true
}

table_filled() { # port, connections
    [ "$(host_holds "$1")" -ge "$2" ]
}

one_opened() { # connects the flood from one address has made at least
    [ "$(awk '{ for (i = 1; i <= NF; ++i) if ($i ~ /^opened=/) { sub(/^opened=/, "", $i); print $i } }' \
        "$out/flood-one.status" 2> /dev/null || echo 0)" -ge "$1" ]
}

# The flood against PORT until the host's table is full, then `flood_tries` tries through it.
# Sets through, times, retried (tries that needed more than one attempt), p90, host_peak and
# ipv6_held (the most connections of the /64 the host held at once); the flood ends with it.
flood_run() { # flood program, port, who (for the report)
    local program=$1 port=$2 who=$3 flood_pid i held status_at_end
    "$program" --port "$port" --connections $((flood_sources * flood_per_source)) --sources "$flood_sources" \
        --ipv6 "$ipv6_prefix" --ipv6-connections "$flood_ipv6_connections" --rate "$flood_rate" \
        --status "$out/flood.status" > "$out/flood.log" 2>&1 &
    flood_pid=$!
    pids+=("$flood_pid")
    wait_for 60 "the flood to fill the host's table" table_filled "$port" 300
    say "flood ($round_trip round trip): the host holds $(host_holds "$port") of its connections"
    host_peak=$(descriptors "$host_pid")
    ipv6_held=$(host_holds "$port" "[${ipv6_prefix%::}:")
    through=0
    retried=0
    times=()
    for i in $(seq 1 "$flood_tries"); do
        attempts=1
        if try "try-$i"; then
            through=$((through + 1))
            times+=("$took")
            [ "$attempts" -eq 1 ] || retried=$((retried + 1))
        else
            times+=(">5000")
        fi
        kill -0 "$host_pid" 2> /dev/null || fail "the host died under the flood"
        held=$(host_holds "$port" "[${ipv6_prefix%::}:")
        ipv6_held=$((held > ipv6_held ? held : ipv6_held))
    done
    held=$(descriptors "$host_pid")
    host_peak=$((held > host_peak ? held : host_peak))
    status_at_end=$(cat "$out/flood.status" 2> /dev/null)
    kill "$flood_pid"
    wait "$flood_pid" 2> /dev/null || true
    say "flood at its end: $status_at_end; the host held up to $host_peak descriptors"
    p90=$(printf '%s\n' "${times[@]}" | sed 's/^>//' | sort -n | sed -n "$(((flood_tries * 9 + 9) / 10))p")
    say "$through of $flood_tries tries of $who got in (ms: ${times[*]}); p90 $p90 ms"
    [ "$through" -eq "$flood_tries" ] || fail "only $through of $flood_tries tries got in within 5 s"
    say "the host held at most $ipv6_held connections of the /64 at once (of $flood_ipv6_connections it kept opening)"
    [ "$ipv6_held" -le "$per_address_cap" ] ||
        fail "the host held $ipv6_held connections of the /64 at once, more than the $per_address_cap of one address"
}

# One address at full speed against PORT: everything past its cap is closed at accept, fast
# enough that the host's accept queue never holds a client's connect back for long. 5 tries must
# get through.
flood_from_one_address() { # flood program, port
    local program=$1 port=$2 flood_pid i one_through=0 one_times=() one_tries=5 slowest
    "$program" --port "$port" --connections 400 --sources 1 --status "$out/flood-one.status" \
        > "$out/flood-one.log" 2>&1 &
    flood_pid=$!
    pids+=("$flood_pid")
    wait_for 60 "the flood from one address to get going" one_opened 5000
    for i in $(seq 1 "$one_tries"); do
        if try "one-$i"; then
            one_through=$((one_through + 1))
            one_times+=("$took")
        else
            one_times+=(">5000")
        fi
    done
    say "one address at full speed: $(cat "$out/flood-one.status")"
    kill "$flood_pid"
    wait "$flood_pid" 2> /dev/null || true
    slowest=$(printf '%s\n' "${one_times[@]}" | sed 's/^>//' | sort -n | tail -n 1)
    say "$one_through of $one_tries tries got in through it (ms: ${one_times[*]}); the slowest $slowest ms"
    [ "$one_through" -eq "$one_tries" ] || fail "only $one_through of $one_tries tries got in through one address's flood"
}
