#!/usr/bin/env bash
# V4L2 readers get the camera's pictures through Debian 12's own v4l2loopback (0.12.x), which
# cannot be loaded on a development or CI machine: a QEMU VM boots Debian's kernel with the module
# (scripts/vm/run-in-vm) and runs v4l2_readers_guest.sh there. The tablet stand-in, orvane-send,
# runs here and reaches the host inside the VM through a forwarded port: x264 encoding under TCG
# would take the CPU that the pictures' path inside the VM needs.
#
# usage: v4l2_readers_vm.sh BIN_DIR SOURCE_DIR
# ORVANE_VM_KEEP=1 keeps the job folder (the guest's logs, pictures and timestamps are in guest/).
# Exit 77 (skipped): QEMU cannot run on this machine at all.
set -euo pipefail
bin=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
colour=3366CC
# Few pictures from the tablet: the readers must still get about 30 a second from the writer.
send_fps=2

if ! qemu-system-x86_64 -accel help 2>/dev/null | grep -qx tcg; then
    echo "v4l2_readers_vm: QEMU (qemu-system-x86_64 with TCG) cannot run here" >&2
    exit 77
fi

out=$(mktemp -d /tmp/orvane-vm-readers-XXXXXX)
vm_pid=""
send_pid=""
cleanup() {
    [ -n "$send_pid" ] && kill "$send_pid" 2>/dev/null || true
    [ -n "$vm_pid" ] && kill "$vm_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    if [ -n "${ORVANE_VM_KEEP:-}" ]; then
        echo "v4l2_readers_vm: the job folder is kept: $out" >&2
    else
        rm -rf "$out"
    fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

fail() { echo "v4l2_readers_vm: $*" >&2; exit 1; }

started=$SECONDS
"$src/scripts/vm/run-in-vm" --out "$out" --forward 47823 --timeout 480 --share "$src" --share "$bin" \
    "$src/tests/vm/v4l2_readers_guest.sh" "$bin" "$src" "$colour" "$send_fps" &
vm_pid=$!

# The guest hands out the pairing link once its listener is up.
until [ -s "$out/link" ]; do
    kill -0 "$vm_pid" 2>/dev/null || break
    [ $((SECONDS - started)) -lt 400 ] || fail "no pairing link from the VM after 400 s"
    sleep 0.2
done
if [ -s "$out/link" ]; then
    "$bin/orvane-send" --link-file "$out/link" --host 127.0.0.1 --port "$(cat "$out/forwarded-port")" \
        --colour "$colour" --size 1280x720 --fps "$send_fps" > "$out/send.log" 2>&1 &
    send_pid=$!
fi

status=0
wait "$vm_pid" || status=$?
vm_pid=""
if [ -f "$out/results.txt" ]; then
    echo "---- measured (whole run $((SECONDS - started)) s)"
    cat "$out/results.txt"
fi
if [ "$status" -ne 0 ] && [ -f "$out/send.log" ]; then
    echo "---- the tablet stand-in's output"
    tail -n 40 "$out/send.log"
fi
exit "$status"
