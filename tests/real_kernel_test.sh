#!/usr/bin/env bash
# copyfile as a 32-bit program on a real kernel: an emulator that runs its
# calls on this machine's 64-bit kernel cannot show how a 32-bit process is
# treated (files past 2 GiB need O_LARGEFILE there). Boots a Linux kernel
# for x86-64 under qemu-system-x86_64 with an initial RAM disk of INIT and
# the i386 COPYFILE, and reads what INIT reports on the serial console.
# Usage: real_kernel_test.sh INIT COPYFILE
# The kernel is COPYFILE_TEST_KERNEL, or the newest /boot/vmlinuz-*.
set -euo pipefail
init=$1 copyfile=$2
skip() { echo "skipped: $*"; exit 77; }

kernel=${COPYFILE_TEST_KERNEL:-$(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1 || true)}
[ -n "$kernel" ] && [ -r "$kernel" ] ||
  skip "needs a Linux kernel for x86-64: set COPYFILE_TEST_KERNEL to a vmlinuz (apt-get download linux-image-6.1.0-*-amd64; .ci/run does)"
command -v qemu-system-x86_64 >/dev/null || skip "needs qemu-system-x86_64 (package qemu-system-x86)"
command -v cpio >/dev/null || skip "needs cpio"

scratch=$(mktemp -d)
qemu_pid=
# A test killed or failing leaves no virtual machine behind.
trap '[ -z "$qemu_pid" ] || kill -9 "$qemu_pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT

mkdir "$scratch/root"
cp "$init" "$scratch/root/init"
cp "$copyfile" "$scratch/root/copyfile"
(cd "$scratch/root" && find . | cpio -o -H newc --quiet) >"$scratch/initrd"

accel=tcg
[ -w /dev/kvm ] && accel=kvm
echo "booting $kernel ($accel)"
qemu-system-x86_64 -machine "accel=$accel" -m 4096 -nographic -no-reboot \
  -kernel "$kernel" -initrd "$scratch/initrd" \
  -append "console=ttyS0 panic=-1 quiet" </dev/null >"$scratch/console" 2>&1 &
qemu_pid=$!
# Within ten minutes, however slowly this machine emulates one.
for _ in $(seq 1200); do
  kill -0 "$qemu_pid" 2>/dev/null || break
  grep -q '^done' "$scratch/console" 2>/dev/null && break
  sleep 0.5
done
for _ in $(seq 20); do
  kill -0 "$qemu_pid" 2>/dev/null || break
  sleep 0.5
done
kill -9 "$qemu_pid" 2>/dev/null || true
qemu_pid=

# The firmware's screen codes may stand before the first line.
report=$(tr -d '\r' <"$scratch/console" | grep -oE '(not ok|ok) [a-z]+: .*|done$' || true)
echo "$report"
grep -q '^done' <<<"$report" || { echo "the virtual machine never finished:"; tail -n 30 "$scratch/console"; exit 1; }
! grep -q '^not ok' <<<"$report" || exit 1
[ "$(grep -c "^ok" <<<"$report")" = 2 ] || { echo "a case did not report:"; tail -n 30 "$scratch/console"; exit 1; }
