#!/usr/bin/env bash
# copyfile on NFS 4.2 and SMB 3.1.1, each served and mounted over loopback
# inside a virtual machine (see vm.sh) that runs one of Debian's kernels,
# with GNU cp beside it for comparison. The machine's first process is
# network_fs_init.sh; it prints "ok CASE: ..." or "not ok CASE: ...".
# Usage: network_fs_test.sh SERIES COPYFILE
#   SERIES is a kernel series such as 6.1 or 6.12, looked for among the
#   unpacked kernel packages (with their modules) that COPYFILE_TEST_KERNELS
#   names, separated by spaces; .ci/run unpacks them.
set -euo pipefail
series=$1 copyfile=$2
here=$(dirname "$0")
source "$here/vm.sh"

vm_require_kernel_tree "$series"
busybox=$(vm_busybox)
[ -n "$busybox" ] || vm_skip "needs a static busybox (package busybox-static)"
# ksmbd's tools conflict with Samba's package: they may be unpacked
# elsewhere (.ci/run does), and named in COPYFILE_TEST_KSMBD_TOOLS.
ksmbd_tools=${COPYFILE_TEST_KSMBD_TOOLS:-/usr/libexec/ksmbd.tools}
for tool in /usr/sbin/rpc.nfsd /usr/sbin/rpc.mountd /usr/sbin/exportfs /sbin/mount.nfs \
  "$ksmbd_tools" /sbin/mount.cifs; do
  [ -x "$tool" ] || vm_skip "needs $tool (packages nfs-kernel-server, ksmbd-tools, cifs-utils)"
done

root="$vm_scratch/root"
mkdir -p "$root"/{bin,sbin,etc,usr/sbin,usr/bin,usr/libexec,var/lib/nfs,run,tmp}

# GNU cp, and GNU touch and stat for times to the nanosecond.
for tool in cp touch stat; do vm_add_program "$root" "/usr/bin/$tool"; done
for tool in rpc.nfsd rpc.mountd exportfs; do vm_add_program "$root" "/usr/sbin/$tool"; done
vm_add_program "$root" /sbin/mount.nfs
ln -s mount.nfs "$root/sbin/mount.nfs4"
vm_add_program "$root" /sbin/mount.cifs
ln -s mount.cifs "$root/sbin/mount.smb3"
vm_add_program "$root" /usr/bin/strace
mkdir -p "$root/usr/libexec"
cp "$ksmbd_tools" "$root/usr/libexec/ksmbd.tools"
vm_add_program "$root" "$ksmbd_tools"
for tool in mountd adduser addshare control; do ln -s /usr/libexec/ksmbd.tools "$root/usr/sbin/ksmbd.$tool"; done
# Samba's server, with its own libraries and the modules it loads itself.
if [ -x /usr/sbin/smbd ] && [ -x /usr/bin/smbpasswd ]; then
  vm_add_program "$root" /usr/sbin/smbd
  vm_add_program "$root" /usr/bin/smbpasswd
  samba_libs=/usr/lib/x86_64-linux-gnu/samba
  mkdir -p "$root$samba_libs"
  cp -a "$samba_libs/." "$root$samba_libs/"
  # shellcheck disable=SC2046
  vm_add_libraries "$root" $(find "$samba_libs" -name '*.so*' -type f)
else
  echo "Samba is not installed (package samba): its cases are skipped"
fi
# A newer Samba, unpacked from its packages (COPYFILE_TEST_SAMBA_NEW names
# the folder; .ci/run fills it from bookworm-backports), runs in a folder
# of its own under the machine's root, /samba-new, with the libraries of
# its version there at the paths its programs look in: the system's Samba
# keeps the same paths for its own.
samba_new=${COPYFILE_TEST_SAMBA_NEW:-}
if [ -n "$samba_new" ] && [ -x "$samba_new/usr/sbin/smbd" ]; then
  new_root="$root/samba-new"
  mkdir -p "$new_root"/{bin,etc,dev,proc,tmp,srv,run}
  cp -a "$samba_new/usr" "$new_root/"
  new_libs="$samba_new/usr/lib/x86_64-linux-gnu"
  # The system's libraries that the newer Samba needs; its own are in
  # place. One the machine's root holds already is linked, not copied: the
  # RAM disk then holds it once.
  for library in $(LD_LIBRARY_PATH="$new_libs/samba:$new_libs" ldd "$samba_new/usr/sbin/smbd" \
    "$samba_new/usr/bin/smbpasswd" $(find "$new_libs" -name '*.so*' -type f) 2>/dev/null |
    grep -v ':$' | grep -oE '/[^ ]+' | grep -v "^$samba_new" | sort -u); do
    [ -e "$new_root$library" ] && continue
    mkdir -p "$new_root$(dirname "$library")"
    ln "$root$library" "$new_root$library" 2>/dev/null || cp -L "$library" "$new_root$library"
  done
else
  echo "No newer Samba is unpacked (COPYFILE_TEST_SAMBA_NEW): its cases are skipped"
fi
# XFS, whose copies within itself share blocks, behind a share of each Samba.
if [ -x /sbin/mkfs.xfs ]; then
  vm_add_program "$root" /sbin/mkfs.xfs
else
  echo "mkfs.xfs is missing (package xfsprogs): the Samba shares on XFS are skipped"
fi
cp /etc/netconfig "$root/etc/netconfig"
printf 'root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
cp "$busybox" "$root/bin/busybox"
cp "$copyfile" "$root/bin/copyfile"
cp "$here/network_fs_init.sh" "$root/init"
cp "$here/vm_files.sh" "$root/vm_files.sh"
chmod 0755 "$root/init"

# SMB's signing and encryption ask for SHA-512, for GCM, whose GHASH and CTR,
# and (5.10) for CMAC over AES, where they are modules, the kernel would load
# on demand with a modprobe this disk does not have.
vm_add_modules "$root" nfsd nfsv4 sha512_generic ghash-generic ctr cmac aes_generic cifs ksmbd xfs loop

# Within twenty minutes, however slowly this machine emulates one.
vm_boot "$root" 1536 1200 || exit 1

report=$(vm_report)
echo "$report"
! grep -q '^not ok' <<<"$report" || exit 1
grep -q '^ok ' <<<"$report" || { echo "no case reported:"; tr -d '\r' <"$vm_console" | tail -n 40; exit 1; }
