#!/usr/bin/env bash
# A test killed at its time limit must leave no mount, loop device or daemon
# behind. Starts the file-system matrix's FUSE piece (loop images, tmpfs,
# ramfs, overlayfs and a bindfs daemon), kills it with SIGKILL once all of it
# is mounted, and looks for what is left.
# Usage: killed_test_leaves_nothing_test.sh END_TO_END_TESTS_COMMAND...
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "skipped: needs root to mount"; exit 77; }
[ -w /dev/fuse ] || { echo "skipped: needs /dev/fuse"; exit 77; }
for tool in mkfs.ext4 mkfs.xfs mkfs.btrfs mksquashfs mkfs.erofs bindfs losetup; do
  command -v "$tool" >/dev/null || { echo "skipped: needs $tool"; exit 77; }
done
fail() { echo "$*"; exit 1; }

# The test makes its folders in one of this script's own: other tests that
# run meanwhile have theirs beside it, and what is cleaned up or counted
# here is only ever the killed test's.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/copyfile-killed-XXXXXX")
TMPDIR=$tmp "$@" --gtest_filter='Sources/FromEachFileSystem.EveryShapeCopiesToEveryKind/fuse' \
  >/dev/null 2>&1 &
test_pid=$!

# Whatever way this script ends, the test is gone and so is all it made:
# should the kernel not have taken its mounts, loop devices and daemons
# away with it, they are taken away here, and then its folders.
clean_up() {
  kill -9 "$test_pid" 2>/dev/null || true
  wait "$test_pid" 2>/dev/null || true
  local folder
  for folder in $(ls -d "$tmp"/copyfile-test-* 2>/dev/null || true); do
    pkill -9 -f "bindfs -f .*${folder##*/}" 2>/dev/null || true
    for mount in $(grep -o " $folder/[^ ]*" /proc/self/mountinfo | sort -r || true); do
      umount -l "$mount" 2>/dev/null || true
    done
    for loop in $(losetup -a | grep -F "$folder/" | cut -d: -f1 || true); do
      losetup -d "$loop" 2>/dev/null || true
    done
  done
  rm -rf "$tmp"
}
trap clean_up EXIT

# The FUSE mount points in the test's namespace that lie in a sandbox
# folder it made: other FUSE mounts of the machine (fusectl, a user's, other
# tests') are not the test's.
own_fuse_mounts() {
  awk '{ for (i = 7; i <= NF && $i != "-"; i++) {} if ($(i + 1) ~ /^fuse(\.|$)/) print $5 }' \
    "/proc/$test_pid/mountinfo" 2>/dev/null | { grep -E "^$tmp/copyfile-test-[^/]+/" || true; }
  return 0
}

# Wait until the test's own namespace holds its bindfs mount, the last made.
mount_point=
for _ in $(seq 600); do
  mount_point=$(own_fuse_mounts | tail -n 1)
  [ -n "$mount_point" ] && break
  if ! kill -0 "$test_pid" 2>/dev/null; then
    status=0
    wait "$test_pid" || status=$?
    fail "the test ended (status $status) before it mounted bindfs: run it alone to see why"
  fi
  sleep 0.1
done
[ -n "$mount_point" ] || fail "the test made no bindfs mount of its own within 60 s"
sandbox=$(grep -oE "^$tmp/copyfile-test-[^/]+" <<<"$mount_point")
daemons=$(pgrep -f "bindfs -f .*${sandbox##*/}" || true)
[ -n "$daemons" ] || fail "no bindfs daemon found for $sandbox"
echo "killing the test while it holds $(grep -c copyfile-test "/proc/$test_pid/mountinfo") mounts"
kill -9 "$test_pid"
wait "$test_pid" 2>/dev/null || true
sandbox_mounts=$(grep -c "${sandbox##*/}" /proc/self/mountinfo || true)

# The kernel tears the namespace down and clears the loop devices shortly.
for _ in $(seq 100); do
  left_loops=$(losetup -a | grep -c "${sandbox##*/}" || true)
  left_daemons=$(pgrep -f "bindfs -f .*${sandbox##*/}" || true)
  [ "$left_loops" = 0 ] && [ -z "$left_daemons" ] && break
  sleep 0.1
done
[ -z "$left_daemons" ] || fail "bindfs is still running: $left_daemons"
[ "$left_loops" = 0 ] || fail "loop devices left behind: $(losetup -a | grep "${sandbox##*/}")"
[ "$sandbox_mounts" = 0 ] || fail "mounts left behind in this namespace"
[ "$(losetup -a | grep -c "$tmp/" || true)" = 0 ] || fail "loop devices left"
echo "nothing left: no mount, no loop device, no daemon"
