#!/usr/bin/env bash
# copyfile on OpenZFS as Debian users run it: the modules built from
# Debian's zfs-dkms for Debian's kernel (tests/zfs_modules.sh), a pool in a
# file on the machine's tmpfs, and copyfile beside GNU cp inside a virtual
# machine (see vm.sh). The machine's first process is zfs_init.sh; it prints
# "ok CASE: ..." or "not ok CASE: ...".
# Usage: zfs_test.sh SERIES SUITE COPYFILE
#   SERIES picks the kernel (6.1, 6.12); SUITE the OpenZFS built for it
#   (bookworm: 2.1; bookworm-backports: 2.3), among the folders
#   COPYFILE_TEST_ZFS names, separated by spaces (.ci/run makes them).
#   COPYFILE_ZFS_CHAIN_COPIES sets how many write-then-copy rounds each of
#   the four chains makes for each setting (25 unless set).
set -euo pipefail
series=$1 suite=$2 copyfile=$3
here=$(dirname "$0")
source "$here/vm.sh"

vm_require_kernel_tree "$series"
release=$(basename "$vm_kernel")
release=${release#vmlinuz-}
zfs=
for candidate in ${COPYFILE_TEST_ZFS:-}; do
  [ "$(cat "$candidate/.built" 2>/dev/null)" != "$suite $release" ] || zfs=$candidate
done
[ -n "$zfs" ] ||
  vm_skip "needs OpenZFS of $suite built for $release, named in COPYFILE_TEST_ZFS (.ci/run makes it with tests/zfs_modules.sh)"
busybox=$(vm_busybox)
[ -n "$busybox" ] || vm_skip "needs a static busybox (package busybox-static)"
# The machine traces the calls of a copy into the pool.
[ -x /usr/bin/strace ] || vm_skip "needs strace"

root="$vm_scratch/root"
mkdir -p "$root"/{bin,sbin,etc,usr/sbin,usr/bin,tmp,lib/modules}
# OpenZFS's programs and libraries at their own paths, then the system's
# libraries they need.
cp -a "$zfs/root/." "$root/"
rm -rf "${root:?}/usr/share" "$root/etc/zfs/zed.d" "$root/usr/lib/python3"
export LD_LIBRARY_PATH="$zfs/root/lib/x86_64-linux-gnu:$zfs/root/usr/lib/x86_64-linux-gnu"
for library in $(ldd "$zfs/root/sbin/zpool" "$zfs/root/sbin/zfs" /usr/bin/cp /usr/bin/date /usr/bin/strace \
  2>/dev/null | grep -v ':$' | grep -oE '/[^ ]+' | sort -u); do
  [[ $library == "$zfs/root/"* ]] && continue
  [ -e "$root$library" ] && continue
  mkdir -p "$root$(dirname "$library")"
  cp -L "$library" "$root$library"
done
unset LD_LIBRARY_PATH
cp /usr/bin/cp /usr/bin/date /usr/bin/strace "$root/usr/bin/"
printf 'root:x:0:0:root:/:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
cp "$busybox" "$root/bin/busybox"
cp "$copyfile" "$root/bin/copyfile"
cp "$here/zfs_init.sh" "$root/init"
cp "$here/vm_files.sh" "$root/vm_files.sh"
chmod 0755 "$root/init"
echo "${COPYFILE_ZFS_CHAIN_COPIES:-25}" >"$root/chain_copies"
mkdir -p "$root/lib/modules/zfs"
cp "$zfs"/modules/*.ko "$zfs/modules/order" "$root/lib/modules/zfs/"

# Within forty minutes, however slowly this machine emulates one.
vm_boot "$root" 3072 2400 || exit 1

report=$(vm_report)
echo "$report"
! grep -q '^not ok' <<<"$report" || exit 1
grep -q '^ok ' <<<"$report" || { echo "no case reported:"; tr -d '\r' <"$vm_console" | tail -n 40; exit 1; }
