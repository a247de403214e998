#!/bin/sh
# A private PipeWire daemon and session manager for the output tests. Run it under
# dbus-run-session with XDG_RUNTIME_DIR (and HOME, XDG_STATE_HOME, XDG_CONFIG_HOME) pointing to
# private folders; it touches "$XDG_RUNTIME_DIR/session-ready" once WirePlumber has loaded its
# policy, and runs until it is terminated (the test kills its whole process group).
set -u
: "${XDG_RUNTIME_DIR:?needs a private XDG_RUNTIME_DIR}"

pipewire >"$XDG_RUNTIME_DIR/pipewire.log" 2>&1 &
pw=$!
trap 'kill $pw ${wp:-} 2>/dev/null; wait; exit 0' TERM INT HUP

# The waits count seconds against the clock: on a loaded machine one round of pw-cli alone may
# take a good part of a second.
deadline=$(($(date +%s) + 30))
until [ -S "$XDG_RUNTIME_DIR/pipewire-0" ]; do
  [ "$(date +%s)" -gt "$deadline" ] && exit 1
  kill -0 $pw 2>/dev/null || exit 1
  sleep 0.05
done

wireplumber >"$XDG_RUNTIME_DIR/wireplumber.log" 2>&1 &
wp=$!

# The "default" metadata appears once WirePlumber's modules are loaded, and with them the policy
# that links a consumer to its target node.
deadline=$(($(date +%s) + 30))
until pw-cli ls Metadata 2>/dev/null | grep -q 'metadata.name = "default"'; do
  [ "$(date +%s)" -gt "$deadline" ] && exit 1
  sleep 0.05
done
: >"$XDG_RUNTIME_DIR/session-ready"

# Ends with the test that started it, even when the test was killed before it could clean up.
if [ -n "${ORVANE_TEST_PID:-}" ]; then
  while kill -0 "$ORVANE_TEST_PID" 2>/dev/null && kill -0 $pw 2>/dev/null; do sleep 0.5; done
  kill $pw $wp 2>/dev/null
fi
wait
