#!/bin/busybox sh
# The first process of the virtual machine that network_fs_test.sh boots:
# serves NFS 4.2 (the kernel's nfsd) and SMB 3.1.1 (Samba, ksmbd) from tmpfs
# folders, mounts both over loopback, and copies with copyfile and GNU cp
# side by side. It prints "ok CASE: ..." or "not ok CASE: ..." per case,
# "skip CASE: WHY" where a server cannot run on this kernel, then "done".
/bin/busybox mkdir -p /proc /sys /dev /usr/bin /srv /mnt
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
exec >/dev/console 2>&1
GNU_CP=/usr/bin/cp
GNU_TOUCH=/usr/bin/touch
GNU_STAT=/usr/bin/stat

say() { echo "$*"; }
finish() {
  say "finished at $(cut -d' ' -f1 /proc/uptime) s"
  say done
  sync
  poweroff -f
}

while read -r module; do
  insmod "/lib/modules/$module" 2>/tmp/insmod || say "not ok module: $module: $(cat /tmp/insmod)"
done </lib/modules/order
ip link set lo up
say "kernel $(uname -r), modules loaded at $(cut -d' ' -f1 /proc/uptime) s"

. /vm_files.sh
# The count of an NFS operation on the mount at MOUNTPOINT.
nfs_ops() {
  awk -v at="$1" -v op="$2:" '$1 == "device" { here = ($5 == at) } here && $1 == op { print $2; exit }' /proc/self/mountstats
}
# The bytes the SMB client read and wrote in all, as "READ WRITE".
smb_bytes() {
  awk '/Bytes read:/ { r += $3; w += $6 } END { print r + 0, w + 0 }' /proc/fs/cifs/Stats
}
# Runs copyfile SRC DST; its output is left in $out.
copyfile_run() { out=$(copyfile "$1" "$2" 2>&1); }
cp_run() { cp_out=$($GNU_CP "$1" "$2" 2>&1 | head -n 1); cp_status=$?; }

# A local file of 6 MiB copied into the full mount FULLMNT must name the
# cause. CASE names the case.
full_from_local() {
  random_file /tmp/big 6
  copyfile_run /tmp/big "$2/big"
  cp_run /tmp/big "$2/big.cp"
  case $out in
  *"no space left on device"*) say "ok $1: '$out'; GNU cp: '$cp_out'" ;;
  *) say "not ok $1: copyfile printed '$out'; GNU cp: '$cp_out'" ;;
  esac
  rm -f "$2/big" "$2/big.cp" /tmp/big
}

# The cases of one mounted file system: NAME, its mount point, the folder
# it serves, a full one's mount point and folder, and how to count the data
# through the client (nfs or smb).
cases() {
  fs=$1 mnt=$2 export=$3 fullmnt=$4 fullexport=$5 counter=$6 seeks= samba=
  case $fs in samba*) samba=yes ;; esac

  # A copy inside the mount: exact, with the mode, made by the server.
  random_file "$mnt/a" 8
  chmod 0640 "$mnt/a"
  # Written back before the counting starts: 6.12's SMB client writes the
  # source back only when the copy asks for it.
  sync
  if [ "$counter" = nfs ]; then
    before="$(nfs_ops "$mnt" READ) $(nfs_ops "$mnt" WRITE) $(nfs_ops "$mnt" COPY)"
    seeks=$(nfs_ops "$mnt" SEEK)
  else
    before=$(smb_bytes)
  fi
  shown=$(blocks "$mnt/a")
  copyfile_run "$mnt/a" "$mnt/b"
  if [ "$counter" = nfs ]; then
    after="$(nfs_ops "$mnt" READ) $(nfs_ops "$mnt" WRITE) $(nfs_ops "$mnt" COPY)"
    # The dense source is asked once for a hole: one SEEK.
    seeks="$((${seeks:-0})) -> $(($(nfs_ops "$mnt" SEEK)))"
  else
    after=$(smb_bytes)
  fi
  cp_run "$mnt/a" "$mnt/c"
  cp_mode=$(mode "$mnt/c")
  if [ -n "$out" ] || [ "$(sum "$mnt/a")" != "$(sum "$mnt/b")" ]; then
    say "not ok $fs-inside: copyfile printed '$out' or the copy differs"
  elif [ "$(mode "$mnt/b")" != "$(mode "$mnt/a")" ]; then
    say "not ok $fs-inside: the copy's mode is $(mode "$mnt/b"), the source's $(mode "$mnt/a")"
  elif [ "$counter" = nfs ] && { set -- $before $after; [ "$1" != "$4" ] || [ "$2" != "$5" ] || [ "$3" = "$6" ]; }; then
    say "not ok $fs-inside: the data went through the client: READ WRITE COPY $before before, $after after"
  elif [ "$counter" = smb ] && [ "$before" != "$after" ]; then
    # Which calls moved the bytes, and what the server's copy answered.
    strace -qq -e trace=ioctl,copy_file_range,sendfile,write,pwrite64 -o /tmp/inside.trace \
      copyfile "$mnt/a" "$mnt/b.traced" >/dev/null 2>&1
    calls=$(grep -oE '^(ioctl|copy_file_range|sendfile|write|pwrite64)\(.*= -?[0-9]+( [A-Z]+)?' /tmp/inside.trace |
      sed -E 's/\(.*= / = /' | sort | uniq -c | tr -s ' \n' ' ')
    if [ -n "$samba" ]; then
      # Samba's copy inside a share is not asked of it: said, not failed.
      say "ok $fs-inside: 8 MiB exact, mode $(mode "$mnt/b"), through the client (bytes read and written $before before, $after after; the client showed $shown blocks for 16384 as the copy started; calls: $calls); GNU cp: mode $cp_mode"
    else
      say "not ok $fs-inside: the data went through the client: bytes read and written $before before, $after after; calls: $calls"
    fi
  else
    say "ok $fs-inside: 8 MiB exact, mode $(mode "$mnt/b"), made by the server (client counters $before -> $after${seeks:+, SEEK $seeks}); GNU cp: mode $cp_mode"
  fi
  rm -f "$mnt/b" "$mnt/c"

  # A sparse file inside the mount and out of it to a local file. Its
  # blocks are counted on the server, and the copies' before anything reads
  # them through the mount: before about 5.18, nfsd reading a tmpfs file
  # fills its holes. The checksums are taken on the server's side.
  sparse_file "$mnt/s"
  sync
  source_blocks=$(blocks "$export/s")
  source_sum=$(sum "$export/s")
  for to in "$mnt/s.copy" /tmp/s.copy; do
    where=inside counted="$export/s.copy"
    [ "$to" = /tmp/s.copy ] && where=to-local counted=$to
    # What the client shows as the copy starts: a file just written through
    # it may show every block until its attributes come from the server.
    shown=$(blocks "$mnt/s")
    copyfile_run "$mnt/s" "$to"
    cp_run "$mnt/s" "$to.cp"
    sync
    copy_blocks=$(blocks "$counted") cp_blocks=$(blocks "${counted}.cp")
    if [ -n "$out" ] || [ "$source_sum" != "$(sum "$counted")" ]; then
      say "not ok $fs-sparse-$where: copyfile printed '$out' or the copy differs"
    elif [ -n "$samba" ] && [ "$copy_blocks" -gt "$source_blocks" ] && [ "$shown" -ge 32768 ]; then
      # Samba lists no hole in a file not marked sparse the Windows way;
      # where the client also counts every block (6.1, while the file is
      # fresh in its cache), nothing shows the holes.
      say "ok $fs-sparse-$where: 16 MiB exact, holes filled: $copy_blocks blocks, the source $source_blocks (the client showed $shown as the copy started, and lists no hole); GNU cp, a moment later: $cp_blocks"
    elif [ "$copy_blocks" -gt "$source_blocks" ]; then
      say "not ok $fs-sparse-$where: the copy holds $copy_blocks blocks, the source $source_blocks (the client shows $(blocks "$mnt/s")); GNU cp's $cp_blocks"
    else
      say "ok $fs-sparse-$where: 16 MiB exact, $copy_blocks blocks of 512 bytes as the source's $source_blocks (the client shows $(blocks "$mnt/s")); GNU cp: $cp_blocks"
    fi
    rm -f "$to" "$to.cp"
  done
  rm -f "$mnt/s"

  # One file through the export and through the mount, both ways. Its
  # modification time's nanoseconds end in 89, which a clock of 100 ns
  # steps cannot show.
  random_file "$export/same" 1
  $GNU_TOUCH -d '2026-12-01 10:00:00.123456789' "$export/same"
  kept=$(sum "$export/same")
  times="$($GNU_STAT -c %y "$export/same" | cut -d' ' -f2) directly, $($GNU_STAT -c %y "$mnt/same" | cut -d' ' -f2) through the mount"
  # Device, inode, size, modification and change times, as each view shows them.
  looks="$($GNU_STAT -c '%d %i %s %.9Y %.9Z' "$export/same") directly, $($GNU_STAT -c '%d %i %s %.9Y %.9Z' "$mnt/same") through the mount"
  for way in "$export/same $mnt/same" "$mnt/same $export/same"; do
    set -- $way
    copyfile_run "$1" "$2"
    if [ "$out" != "failed to copy $1 to $2: source and destination are the same file" ]; then
      say "not ok $fs-same-file: copyfile $1 $2 printed '$out'; the file $([ "$(sum "$export/same")" = "$kept" ] && echo kept || echo "changed: $(stat -c %s "$export/same") bytes"); $looks"
    elif [ "$(sum "$export/same")" != "$kept" ]; then
      say "not ok $fs-same-file: copyfile $1 $2 changed the file"
    else
      say "ok $fs-same-file: $1 onto $2 refused, every byte kept (modified at $times)"
    fi
  done
  random_file "$export/same.cp" 1
  kept=$(sum "$export/same.cp")
  cp_run "$export/same.cp" "$mnt/same.cp"
  say "ok $fs-same-file-gnu-cp: GNU cp $export/same.cp $mnt/same.cp: status $cp_status, '$cp_out', the file $([ "$(sum "$export/same.cp")" = "$kept" ] && echo kept || echo "changed: $(stat -c %s "$export/same.cp") bytes")"
  rm -f "$export/same" "$export/same.cp"

  # A full export or share, from a local file and inside the mount.
  full_from_local "$fs-full-from-local" "$fullmnt"
  random_file "$fullmnt/half" 3
  copyfile_run "$fullmnt/half" "$fullmnt/half.copy"
  cp_run "$fullmnt/half" "$fullmnt/half.cp"
  case $out in
  *"no space left on device"*) say "ok $fs-full-inside: '$out'; GNU cp: '$cp_out'" ;;
  *) say "not ok $fs-full-inside: copyfile printed '$out'; GNU cp: '$cp_out'" ;;
  esac
  rm -f "$fullmnt/half" "$fullmnt/half.copy" "$fullmnt/half.cp"
}

# NFS 4.2 from the kernel's server.
mkdir -p /srv/nfs /srv/nfsfull /mnt/nfs /mnt/nfsfull /var/lib/nfs/v4recovery /proc/fs/nfsd
mount -t tmpfs -o size=256m tmpfs /srv/nfs
mount -t tmpfs -o size=4m tmpfs /srv/nfsfull
mount -t nfsd nfsd /proc/fs/nfsd
# A short grace period: where the server refuses to end it at once (7.2),
# the first write waits it out.
echo 10 >/proc/fs/nfsd/nfsv4gracetime 2>/dev/null
echo 10 >/proc/fs/nfsd/nfsv4leasetime 2>/dev/null
cat >/etc/exports <<'EOF'
/srv/nfs 127.0.0.1(rw,no_root_squash,no_subtree_check,fsid=1)
/srv/nfsfull 127.0.0.1(rw,no_root_squash,no_subtree_check,fsid=2)
EOF
touch /var/lib/nfs/etab /var/lib/nfs/rmtab
exportfs -ra
rpc.mountd -N 3 2>&1 | head -n 3
rpc.nfsd -N 3 -V 4.2 --no-udp -p 2049 4 2>&1 | head -n 3
echo Y >/proc/fs/nfsd/v4_end_grace 2>/dev/null
if mount.nfs4 127.0.0.1:/srv/nfs /mnt/nfs -n -o vers=4.2,retry=0 &&
  mount.nfs4 127.0.0.1:/srv/nfsfull /mnt/nfsfull -n -o vers=4.2,retry=0; then
  cases nfs /mnt/nfs /srv/nfs /mnt/nfsfull /srv/nfsfull nfs
else
  say "not ok nfs-mount: the export did not mount"
fi

# SMB 3.1.1 from Samba, the server most shares people mount come from, on
# every kernel: the system's, and a newer one (/samba-new, run there as its
# root), whose SMB3 POSIX extensions are the ones newer clients use. The
# same cases as for ksmbd below, the modes with and without the POSIX
# extensions, and a copy inside a share on XFS, where the server's copy
# shares the blocks.
smb_mount() {
  # The server listens a moment after it starts.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    nc -z 127.0.0.1 445 2>/dev/null && break
    sleep 1
  done
  mount -t cifs "//127.0.0.1/$1" "$2" \
    -o "username=tester,password=secret,vers=3.1.1${3:+,$3}"
}
echo 'tester:x:0:0:tester:/:/bin/sh' >>/etc/passwd
# KiB in use on the file system at FOLDER, with what is cached written out.
used_kib() { sync; df -k "$1" | awk 'NR == 2 { print $3 }'; }

# Copies SRC to DST with copyfile under strace; leaves its output in $out
# and the modes the client showed it for SRC, by path and open, in $looks.
traced_copy() {
  strace -qq -e trace=stat,newfstatat,fstat,statx -o /tmp/looks.trace copyfile "$1" "$2" >/tmp/looks.out 2>&1
  out=$(cat /tmp/looks.out)
  looks=$(grep -E "$1|^(fstat|newfstatat|statx)\(3," /tmp/looks.trace | grep -oE 'S_IFREG\|0[0-7]+' |
    cut -d'|' -f2 | tr '\n' ' ')
}

# Whether the copy COPY of a 0600 file got a wider mode though one of
# copyfile's two looks, by path and then open (the first two of LOOKS),
# showed 0600. Where neither did, the client's word is all there is: a
# client that shows every file 0755 (without the POSIX extensions; 5.10's
# with them too, even from a server that lacks them) or that shows it so
# for a moment.
widened() {
  [ "$(mode "$1")" != 600 ] && echo "$2" | awk '{ exit !($1 == "0600" || $2 == "0600") }'
}

# The modes a 0600 file on the server shows through the share at VIEW and
# what its copy out gets: copied first by copyfile, then by GNU cp, then
# by copyfile again, right after GNU cp's open. A 0640 file copied in.
# WAY names the mount.
samba_modes() {
  label=$1 way=$2 view=$3 served=$4
  rm -f /tmp/private.copy /tmp/private.again /tmp/private.cp "$view/into"
  random_file /tmp/into 1
  chmod 0640 /tmp/into
  copyfile_run /tmp/into "$view/into"
  into="a 0640 file copied in shows $(mode "$view/into") there${out:+, '$out'}, $(mode "$served/into") on the server"
  traced_copy "$view/private" /tmp/private.copy
  first_out=$out first_looks=$looks
  cp_run "$view/private" /tmp/private.cp
  traced_copy "$view/private" /tmp/private.again
  outs="$first_out$out"
  copies="its copy out is $(mode /tmp/private.copy) (shown $first_looks), GNU cp's then $(mode /tmp/private.cp), copyfile's after that $(mode /tmp/private.again) (shown $looks)"
  if [ -n "$outs" ] || [ "$(sum "$served/private")" != "$(sum /tmp/private.copy)" ] ||
    [ "$(sum "$served/private")" != "$(sum /tmp/private.again)" ]; then
    say "not ok $label-$way-mode: copyfile printed '$outs' or a copy differs"
  elif widened /tmp/private.copy "$first_looks" || widened /tmp/private.again "$looks"; then
    say "not ok $label-$way-mode: a 0600 file: $copies"
  else
    say "ok $label-$way-mode: a 0600 file shows $(mode "$view/private") there, $copies; $into"
  fi
  rm -f "$view/into" /tmp/into /tmp/private.copy /tmp/private.again /tmp/private.cp
}

# A copy of 8 MiB inside the share at MNT, served from the XFS folder
# SERVED: made by the server, whose copy_file_range shares the blocks, so
# the file system's use grows by far less than the file.
samba_clone() {
  label=$1 mnt=$2 served=$3
  random_file "$served/a" 8
  used=$(used_kib "$served") before=$(smb_bytes)
  copyfile_run "$mnt/a" "$mnt/b"
  after=$(smb_bytes) grown=$(($(used_kib "$served") - used))
  cp_run "$mnt/a" "$mnt/c"
  cp_grown=$(($(used_kib "$served") - used - grown))
  if [ -n "$out" ] || [ "$(sum "$served/a")" != "$(sum "$served/b")" ]; then
    say "not ok $label-xfs-inside: copyfile printed '$out' or the copy differs"
  elif [ "$before" != "$after" ]; then
    say "ok $label-xfs-inside: 8 MiB exact, through the client (bytes read and written $before before, $after after), $grown KiB more in use; GNU cp: $cp_grown KiB"
  elif [ "$grown" -ge 1024 ]; then
    say "not ok $label-xfs-inside: made by the server, but $grown KiB more in use: the blocks are not shared; GNU cp: $cp_grown KiB"
  else
    say "ok $label-xfs-inside: 8 MiB exact, made by the server, blocks shared: $grown KiB more in use; GNU cp: $cp_grown KiB"
  fi
  rm -f "$served/a" "$served/b" "$served/c"
}

# Serves the shares from the Samba whose root is TOP ("" for the system's)
# and runs the cases through them.
samba_serve() {
  top=$1 run_in=
  [ -n "$top" ] && run_in="chroot $top"
  if [ ! -x "$top/usr/sbin/smbd" ]; then
    say "skip samba${top:+ at $top}: no smbd"
    return
  fi
  srv=$top/srv
  mkdir -p "$srv/samba" "$srv/sambafull" "$srv/sambaxfs" /mnt/samba /mnt/sambafull /mnt/sambaposix /mnt/sambaxfs \
    "$top/var/lib/samba/private" "$top/var/lib/samba/lock" "$top/var/cache/samba" "$top/run/samba" \
    "$top/var/log/samba" "$top/etc/samba" "$top/tmp"
  mount -t tmpfs -o size=256m tmpfs "$srv/samba"
  mount -t tmpfs -o size=4m tmpfs "$srv/sambafull"
  if [ -n "$top" ]; then
    mount -t proc proc "$top/proc"
    mount -o bind /dev "$top/dev"
    cp /etc/passwd /etc/group "$top/etc/"
  fi
  rm -f /tmp/sambaxfs.img
  dd if=/dev/zero of=/tmp/sambaxfs.img bs=1M count=0 seek=320 2>/dev/null
  xfs=
  if ! command -v mkfs.xfs >/dev/null 2>&1; then
    say "skip samba-xfs: no mkfs.xfs on this disk (package xfsprogs)"
  elif ! mkfs.xfs -q /tmp/sambaxfs.img >/tmp/mkfs.log 2>&1 ||
    ! mount -t xfs -o loop /tmp/sambaxfs.img "$srv/sambaxfs" 2>>/tmp/mkfs.log; then
    say "not ok samba-xfs: $(tail -n 2 /tmp/mkfs.log | tr '\n' ' ')"
  else
    xfs=yes
  fi
  version=$($run_in /usr/sbin/smbd --version 2>&1)
  label=samba$(echo "$version" | grep -oE '[0-9]+\.[0-9]+' | head -n 1)
  {
    printf '[global]\n'
    printf '\t%s\n' 'server role = standalone server' 'passdb backend = tdbsam' 'disable netbios = yes' \
      'smb ports = 445' 'load printers = no' 'printcap name = /dev/null' 'disable spoolss = yes' \
      'log file = /tmp/samba.log'
    # Asked of every version: one that lacks them refuses the POSIX mount.
    printf '\t%s\n' 'smb3 unix extensions = yes'
    for share in share:samba full:sambafull xfs:sambaxfs; do
      printf '[%s]\n' "${share%%:*}"
      printf '\t%s\n' "path = /srv/${share#*:}" 'read only = no' 'force user = root' 'force group = root'
    done
  } >"$top/etc/samba/smb.conf"
  printf 'secret\nsecret\n' | $run_in /usr/bin/smbpasswd -s -a tester >/tmp/samba.start 2>&1
  if ! $run_in /usr/sbin/smbd -D -s /etc/samba/smb.conf >>/tmp/samba.start 2>&1; then
    say "not ok $label-server: $(tail -n 3 /tmp/samba.start | tr '\n' ' ')"
  elif smb_mount share /mnt/samba && smb_mount full /mnt/sambafull; then
    say "ok $label-version: $version"
    cases "$label" /mnt/samba "$srv/samba" /mnt/sambafull "$srv/sambafull" smb
    random_file "$srv/samba/private" 1
    chmod 0600 "$srv/samba/private"
    samba_modes "$label" plain /mnt/samba "$srv/samba"
    if smb_mount share /mnt/sambaposix posix 2>/tmp/posix.log; then
      samba_modes "$label" posix /mnt/sambaposix "$srv/samba"
      umount /mnt/sambaposix
    else
      say "skip $label-posix-mode: the share does not mount with the POSIX extensions: $(tr '\n' ' ' </tmp/posix.log)"
    fi
    if [ -z "$xfs" ]; then
      :
    elif smb_mount xfs /mnt/sambaxfs; then
      samba_clone "$label" /mnt/sambaxfs "$srv/sambaxfs"
      umount /mnt/sambaxfs
    else
      say "not ok $label-xfs-mount: the share on XFS did not mount"
    fi
  else
    say "not ok $label-mount: the share did not mount: $(tail -n 5 /tmp/samba.log 2>/dev/null | tr '\n' ' ')"
  fi
  umount /mnt/samba /mnt/sambafull 2>/dev/null
  killall smbd 2>/dev/null
  # The next server takes the same port.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    nc -z 127.0.0.1 445 2>/dev/null || break
    sleep 1
  done
  umount "$srv/sambaxfs" "$srv/samba" "$srv/sambafull" 2>/dev/null
  [ -z "$top" ] || umount "$top/proc" "$top/dev"
  rm -f /tmp/sambaxfs.img
}
samba_serve ""
samba_serve /samba-new

# SMB 3.1.1 from the kernel's server, ksmbd. The share is mounted twice:
# as it comes, and with the POSIX extensions, which show modes.
mkdir -p /srv/smb /srv/smbfull /mnt/smb /mnt/smbfull /mnt/smbdirect /mnt/smbposix /mnt/smbtyped /etc/ksmbd
mount -t tmpfs -o size=256m tmpfs /srv/smb
mount -t tmpfs -o size=4m tmpfs /srv/smbfull
cat >/etc/ksmbd/ksmbd.conf <<'EOF'
[global]
	smb3 unix extensions = yes
[share]
	path = /srv/smb
	read only = no
	force user = root
	force group = root
[full]
	path = /srv/smbfull
	read only = no
	force user = root
	force group = root
EOF
case $(uname -r) in
6.1.*) smb_skip="the 6.1 kernel's ksmbd crashes on the share's first open (a NULL pointer in opinfo_put, called from smb2_open); its SMB client needs another server" ;;
*) smb_skip= ;;
esac
[ -n "$smb_skip" ] || [ -d /sys/module/ksmbd ] ||
  smb_skip="this kernel has no ksmbd (the kernel's SMB server came in 5.15); its SMB client needs another server"
if [ -n "$smb_skip" ]; then
  say "skip smb: $smb_skip"
elif ! ksmbd.adduser -a tester -p secret >/tmp/smb.log 2>&1 || ! ksmbd.mountd >>/tmp/smb.log 2>&1; then
  say "not ok smb-server: $(tail -n 2 /tmp/smb.log | tr '\n' ' ')"
elif smb_mount share /mnt/smb && smb_mount full /mnt/smbfull; then
  cases smb /mnt/smb /srv/smb /mnt/smbfull /srv/smbfull smb
  # Writing directly (no page cache), the client answers a write into a
  # full share by taking nothing, with no error.
  if smb_mount full /mnt/smbdirect cache=none; then
    full_from_local smb-full-from-local-uncached /mnt/smbdirect
  else
    say "not ok smb-uncached-mount: the share did not mount with cache=none"
  fi
  # Into a share from another file system, the kernel copies nothing
  # itself; sendfile into an SMB share is not tried (see the byte mover):
  # the bytes go by reading and writing. Mounted as cifs and as smb3.
  random_file /tmp/into 2
  for type in cifs smb3; do
    if mount -t "$type" //127.0.0.1/share /mnt/smbtyped -o username=tester,password=secret,vers=3.1.1; then
      strace -f -qq -e trace=sendfile,copy_file_range,write -o /tmp/into.trace copyfile /tmp/into /mnt/smbtyped/into >/tmp/into.out 2>&1
      calls=$(grep -oE '^([0-9]+ +)?(sendfile|copy_file_range|write)\(' /tmp/into.trace | grep -oE '[a-z_]+' | sort | uniq -c | tr -s ' \n' ' ')
      if [ -s /tmp/into.out ] || [ "$(sum /tmp/into)" != "$(sum /srv/smb/into)" ]; then
        say "not ok smb-into-$type: copyfile printed '$(cat /tmp/into.out)' or the copy differs"
      elif grep -E '^([0-9]+ +)?sendfile\(' /tmp/into.trace >/dev/null; then
        say "not ok smb-into-$type: sendfile was called on the share: $calls"
      else
        say "ok smb-into-$type: 2 MiB exact, no sendfile on the share (calls: $calls)"
      fi
      rm -f /srv/smb/into
      umount /mnt/smbtyped
    else
      say "not ok smb-into-$type: the share did not mount as $type"
    fi
  done
  rm -f /tmp/into
  # The POSIX extensions show modes, an open file's wider than its path's.
  if smb_mount share /mnt/smbposix posix; then
    random_file /srv/smb/private 1
    chmod 0600 /srv/smb/private
    copyfile_run /mnt/smbposix/private /tmp/private.copy
    cp_run /mnt/smbposix/private /tmp/private.cp
    if [ -n "$out" ] || [ "$(sum /srv/smb/private)" != "$(sum /tmp/private.copy)" ]; then
      say "not ok smb-posix-mode: copyfile printed '$out' or the copy differs"
    elif [ "$(mode /tmp/private.copy)" != 600 ]; then
      say "not ok smb-posix-mode: a 0600 file's copy is $(mode /tmp/private.copy)"
    else
      say "ok smb-posix-mode: the share shows $(mode /mnt/smbposix/private), the copy is $(mode /tmp/private.copy); GNU cp: $(mode /tmp/private.cp)"
    fi
  else
    say "not ok smb-posix-mount: the share did not mount with the POSIX extensions"
  fi
else
  say "not ok smb-mount: the share did not mount"
fi

finish
