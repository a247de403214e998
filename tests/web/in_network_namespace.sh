#!/bin/sh
# Runs a test program in a network namespace of its own, where it may add interfaces, addresses
# and routes without touching the machine's: exit 77 (skipped) where none can be made.
if ! unshare -rn true 2> /dev/null; then
    echo "no network namespace can be made here"
    exit 77
fi
exec unshare -rn sh -c 'ip link set lo up && ORVANE_TEST_OWN_NETNS=1 exec "$@"' sh "$@"
