#!/usr/bin/env bash
# copyfile onto, within and out of the file systems people copy onto most:
# vfat and exFAT (USB sticks, SD cards), NTFS through the kernel's ntfs3 and
# through the FUSE ntfs-3g (disks shared with Windows), and F2FS with
# compression (phones, SD cards). This machine's kernel has none of them:
# Debian's kernel has them all as modules, so they are made and mounted on
# loop images inside a virtual machine (see vm.sh), with Debian's own tools
# for each. The machine's first process is disks_init.sh; it prints
# "ok CASE: ..." or "not ok CASE: ...".
# Usage: disks_test.sh SERIES COPYFILE
set -euo pipefail
series=$1 copyfile=$2
here=$(dirname "$0")
source "$here/vm.sh"

vm_require_kernel_tree "$series"
busybox=$(vm_busybox)
[ -n "$busybox" ] || vm_skip "needs a static busybox (package busybox-static)"
tools=(/sbin/mkfs.vfat /sbin/mkfs.exfat /sbin/mkntfs /bin/ntfs-3g /sbin/mkfs.f2fs /usr/sbin/f2fs_io
       /usr/bin/bindfs /usr/bin/fusermount3)
for tool in "${tools[@]}"; do
  [ -x "$tool" ] || vm_skip "needs $tool (packages dosfstools, exfatprogs, ntfs-3g, f2fs-tools, bindfs, fuse3)"
done

root="$vm_scratch/root"
mkdir -p "$root"/{bin,sbin,etc,usr/sbin,usr/bin,tmp}
for tool in "${tools[@]}" /usr/bin/cp; do vm_add_program "$root" "$(realpath "$tool")"; done
printf 'root:x:0:0:root:/:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
cp "$busybox" "$root/bin/busybox"
cp "$copyfile" "$root/bin/copyfile"
cp "$here/disks_init.sh" "$root/init"
cp "$here/vm_files.sh" "$root/vm_files.sh"
chmod 0755 "$root/init"

# vfat takes its default character set (ascii) and code page (437) from
# modules; f2fs its checksums.
vm_add_modules "$root" loop fuse vfat nls_ascii nls_cp437 nls_utf8 exfat ntfs3 crc32_generic f2fs lz4_compress lz4_decompress

# Within twenty minutes, however slowly this machine emulates one.
vm_boot "$root" 2048 1200 || exit 1

report=$(vm_report)
echo "$report"
! grep -q '^not ok' <<<"$report" || exit 1
grep -q '^ok ' <<<"$report" || { echo "no case reported:"; tr -d '\r' <"$vm_console" | tail -n 40; exit 1; }
