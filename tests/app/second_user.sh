#!/usr/bin/env bash
# Another user of the computer cannot get in Orvane's way through shared places. Two throwaway
# users (user ids without a passwd entry) stand for the user and for someone else:
# - a single-instance socket planted by the other user, in a shared runtime folder or in the
#   temporary folder where an older Orvane looked: Orvane does not take it for itself (it does not
#   leave as "already running") and sends it nothing;
# - the log path in /tmp that an older Orvane used without a home, planted with a link to the
#   other user's file: Orvane refuses to start and writes nothing there;
# - a pairing key file of the other user in the user's key store: refused, logged, kept;
# - the camera's runtime folder made first by the other user: orvane-camera does not start and
#   logs why.
#
# usage: second_user.sh ORVANE ORVANE_CAMERA PLANTED_SOCKET
# Exits 77 (skipped) when not run as root, which it needs to act as two users.
set -euo pipefail
orvane=$1
camera=$2
planted=$3
name=second_user
if [ "$(id -u)" != 0 ]; then
    echo "$name: needs root to act as two users: skipped"
    exit 77
fi
user=64123
other=64124
for id in $user $other; do
    if getent passwd "$id" > /dev/null; then
        echo "$name: user id $id is taken here: skipped"
        exit 77
    fi
done

root=$(mktemp -d "/tmp/orvane-$name-XXXXXX")
chmod 755 "$root"
# The build may lie where the two users cannot reach (a clone in a private folder): they run
# copies from a folder they can, side by side as orvane expects its camera program.
mkdir -m 755 "$root/bin"
cp "$orvane" "$camera" "$planted" "$root/bin/"
orvane=$root/bin/$(basename "$orvane")
camera=$root/bin/$(basename "$camera")
planted=$root/bin/$(basename "$planted")
pids=()
# Every process of the two throwaway users: only this test runs as them (orvane starts its camera
# process detached, so it is no child of ours).
their_processes() {
    local status
    for status in /proc/[0-9]*/status; do
        awk -v a="$user" -v b="$other" '$1 == "Uid:" && ($2 == a || $2 == b) { found = 1 } END { exit !found }' \
            "$status" 2> /dev/null && basename "$(dirname "$status")"
    done
}
cleanup() {
    local pid
    for pid in "${pids[@]}" $(their_processes); do kill "$pid" 2> /dev/null || true; done
    wait 2> /dev/null || true
    [ -n "${planted_log_root:-}" ] && rm -rf "$planted_log_root"
    rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "$name: $*" >&2; exit 1; }
say() { echo "$name: $*"; }
as() { # uid, command...: runs it as that user, with nothing of ours in its environment
    local id=$1
    shift
    setpriv --reuid="$id" --regid="$id" --clear-groups -- env -i PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen "$@"
}
within() { # seconds, command...: polls until it is true
    local limit=$1 i=0
    shift
    until "$@"; do
        i=$((i + 1))
        [ "$i" -gt $((limit * 10)) ] && return 1
        sleep 0.1
    done
}

# Like /tmp: everyone may create, nobody may remove what is another's.
shared=$root/shared
mkdir -m 1777 "$shared"
home=$root/home
mkdir -m 700 "$home"
chown "$user:$user" "$home"
mine=(HOME="$home" XDG_STATE_HOME="$home/state" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data")
log=$home/state/orvane/Library/Logs/Pellix.log

plant_socket() { # path, received file: the other user's socket, listening
    as "$other" "$planted" "$1" "$2" &
    pids+=($!)
    within 10 test -e "$2" || fail "the planted socket at $1 does not listen"
}

# 1. A runtime folder that others share (a session that set XDG_RUNTIME_DIR carelessly), with the
# other user's socket in it: not a running Orvane of ours, and told nothing.
plant_socket "$shared/orvane-instance" "$shared/received-1"
as "$user" "${mine[@]}" XDG_RUNTIME_DIR="$shared" "$orvane" --background > "$root/orvane-1.out" 2>&1 &
started=$!
pids+=($started)
within 30 grep -q "was served by another user" "$root/orvane-1.out" ||
    fail "orvane did not refuse the other user's socket: $(cat "$root/orvane-1.out")"
kill -0 "$started" 2> /dev/null || fail "orvane left as if an instance of its own were running"
kill "$started"
wait "$started" 2> /dev/null || true
[ ! -s "$shared/received-1" ] || fail "the other user's socket was sent: $(cat "$shared/received-1")"
say "a planted socket in a shared runtime folder: refused, sent nothing"

# 2. No runtime folder set: the other user made the folders first, in the temporary folder,
# where Orvane looked before (with a socket in it) and where it would make its own.
mkdir -m 777 "$shared/orvane-$user"
chown "$other:$other" "$shared/orvane-$user"
plant_socket "$shared/orvane-$user/orvane-instance" "$shared/received-2"
as "$other" mkdir -m 700 "$shared/orvane-runtime-$user"
status=0
as "$user" "${mine[@]}" TMPDIR="$shared" timeout 30 "$orvane" --background > "$root/orvane-2.out" 2>&1 || status=$?
[ "$status" = 1 ] || fail "orvane ended with $status, not 1: $(cat "$root/orvane-2.out")"
grep -q "no private runtime folder for its sockets: $shared/orvane-runtime-$user: not a private folder of this user" \
    "$root/orvane-2.out" || fail "orvane did not say why: $(cat "$root/orvane-2.out")"
[ ! -s "$shared/received-2" ] || fail "the other user's socket was sent: $(cat "$shared/received-2")"
say "a runtime folder made first by the other user: orvane refuses with its reason"

# The same for the camera process: it does not start, and the log says why.
status=0
as "$user" "${mine[@]}" TMPDIR="$shared" timeout 30 "$camera" > "$root/camera.out" 2>&1 || status=$?
[ "$status" = 1 ] || fail "orvane-camera ended with $status, not 1"
grep -qF "orvane-camera：起動できません（自分専用の実行時フォルダがありません：$shared/orvane-runtime-$user: not a private folder of this user）" \
    "$log" 2> /dev/null || fail "orvane-camera did not log why it did not start: $(cat "$log" 2> /dev/null)"
say "orvane-camera logs why it does not start"

# 3. No home at all (no HOME, no passwd entry): the log once fell back to /tmp/orvane, where the
# other user can plant a link to a file of theirs.
if [ -e /tmp/orvane ]; then
    say "/tmp/orvane exists on this machine: the planted log case is left out"
else
    planted_log_root=/tmp/orvane
    as "$other" mkdir -p -m 777 /tmp/orvane/Library/Logs
    as "$other" sh -c "umask 0; : > '$shared/their-file'; ln -s '$shared/their-file' /tmp/orvane/Library/Logs/Pellix.log"
    status=0
    as "$user" TMPDIR="$shared" XDG_RUNTIME_DIR="$shared" timeout 30 "$orvane" --background > "$root/orvane-3.out" 2>&1 ||
        status=$?
    [ "$status" = 1 ] || fail "orvane without a home ended with $status, not 1: $(cat "$root/orvane-3.out")"
    grep -q "no home folder for the log and the settings" "$root/orvane-3.out" ||
        fail "orvane without a home did not say why: $(cat "$root/orvane-3.out")"
    as "$user" TMPDIR="$shared" timeout 30 "$camera" > "$root/camera-3.out" 2>&1 || true
    [ ! -s "$shared/their-file" ] || fail "the other user's file was written: $(cat "$shared/their-file")"
    say "no home: orvane refuses to start and nothing reaches the planted log"
fi

# 4. A pairing key file of the other user in the user's own key store (copied in, or a folder
# shared by mistake): refused with its reason, and kept as it is.
store=$home/data/orvane/secrets/com.mostrel.pellix.pairing
as "$user" mkdir -p -m 700 "$store"
head -c 32 /dev/urandom > "$store/receiver"
chown "$other:$other" "$store/receiver"
chmod 644 "$store/receiver"
before=$(stat -c '%U %a %s' "$store/receiver")$(sha256sum < "$store/receiver")
status=0
as "$user" "${mine[@]}" TMPDIR="$shared" "$orvane" --pairing-link > "$root/link.out" 2> "$root/link.err" || status=$?
[ "$status" = 1 ] || fail "orvane --pairing-link ended with $status, not 1"
[ ! -s "$root/link.out" ] || fail "a pairing link was made from the other user's key"
grep -qF "ペアリングキーを使えません（$store/receiver: owned by another user (uid $other)）" "$log" ||
    fail "the foreign key file was not logged: $(tail -n 3 "$log")"
[ "$(stat -c '%U %a %s' "$store/receiver")$(sha256sum < "$store/receiver")" = "$before" ] ||
    fail "the other user's key file was changed"
say "a key file of the other user: refused, logged and kept"
say "ok"
