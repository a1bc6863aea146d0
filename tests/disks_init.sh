#!/bin/busybox sh
# The first process of the virtual machine that disks_test.sh boots: makes
# the file systems people copy onto most (vfat and exFAT on USB sticks and
# SD cards, NTFS through the kernel's ntfs3 and through the FUSE ntfs-3g,
# F2FS with compression) on loop images, with Debian's own tools, and
# copies onto, within and out of each with copyfile and GNU cp side by
# side. It prints "ok CASE: ..." or "not ok CASE: ..." per case, then
# "done".
#
# A copy's mode is what the file system itself gives a new file asked for
# that mode: a probe file is made and changed with chmod. copyfile must
# give the same, and print "failed to apply permission on DST" only where
# that chmod is refused.
/bin/busybox mkdir -p /proc /sys /dev /tmp /mnt /usr/bin
/bin/busybox --install -s /bin
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o size=75% tmpfs /tmp
exec >/dev/console 2>&1
GNU_CP=/usr/bin/cp

say() { echo "$*"; }
while read -r module; do
  insmod "/lib/modules/$module" 2>/tmp/insmod || say "not ok module: $module: $(cat /tmp/insmod)"
done </lib/modules/order
say "kernel $(uname -r)"

. /vm_files.sh
copyfile_run() { out=$(copyfile "$1" "$2" 2>&1); }
cp_run() { cp_out=$($GNU_CP "$1" "$2" 2>&1 | head -n 1); }

# What the file system at DIR gives a new file asked for MODE: "MODE
# refused" where chmod fails, else "MODE".
fs_gives() {
  rm -f "$1/probe"
  : >"$1/probe"
  if chmod "$2" "$1/probe" 2>/dev/null; then
    echo "$(mode "$1/probe")"
  else
    echo "$(mode "$1/probe") refused"
  fi
  rm -f "$1/probe"
}

# Copies SRC to DST with copyfile (GNU cp to DST.cp) and checks the copy
# against the mode WANT ("MODE" or "MODE refused"). CASE names the case.
check_copy() {
  case=$1 src=$2 dst=$3 want=$4
  rm -f "$dst" "$dst.cp"
  copyfile_run "$src" "$dst"
  cp_run "$src" "$dst.cp"
  line=
  [ "${want#* }" = refused ] && line="failed to apply permission on $dst"
  got_mode=$(mode "$dst" 2>/dev/null)
  if [ ! -f "$dst" ] || [ "$(sum "$src")" != "$(sum "$dst")" ]; then
    say "not ok $case: the copy differs (copyfile printed '$out')"
  elif [ "$out" != "$line" ]; then
    say "not ok $case: copyfile printed '$out', where the file system $([ -n "$line" ] && echo refuses || echo takes) the mode"
  elif [ "$got_mode" != "${want%% *}" ]; then
    say "not ok $case: the copy's mode is $got_mode, a new file asked for it there shows ${want%% *}"
  else
    say "ok $case: exact, mode $got_mode${out:+, '$out'}; GNU cp: mode $(mode "$dst.cp")${cp_out:+, '$cp_out'}"
  fi
}

# The cases of one mounted file system: NAME and its mount point.
cases() {
  fs=$1 mnt=$2
  mkdir -p /tmp/$fs
  for m in 644 600 755 4755; do
    random_file "/tmp/$fs/m$m" 1
    chmod "$m" "/tmp/$fs/m$m"
    check_copy "$fs-onto-$m" "/tmp/$fs/m$m" "$mnt/m$m" "$(fs_gives "$mnt" "$m")"
    if [ -f "$mnt/m$m" ]; then
      check_copy "$fs-within-$m" "$mnt/m$m" "$mnt/w$m" "$(fs_gives "$mnt" "$(mode "$mnt/m$m")")"
      # Out of it, the copy gets the bits the source shows.
      check_copy "$fs-out-of-$m" "$mnt/m$m" "/tmp/$fs/o$m" "$(fs_gives /tmp/$fs "$(mode "$mnt/m$m")")"
      rm -f "$mnt/w$m" "$mnt/w$m.cp" "$mnt/m$m.cp"
    fi
  done
  rm -f "$mnt"/m*

  # A sparse file onto the file system and out of it: exact, and no more
  # blocks than GNU cp's copy.
  sparse_file /tmp/$fs/sparse
  for way in "/tmp/$fs/sparse $mnt/sparse" "$mnt/sparse /tmp/$fs/sparse.out"; do
    set -- $way
    rm -f "$2" "$2.cp"
    copyfile_run "$1" "$2"
    cp_run "$1" "$2.cp"
    sync
    where=onto
    [ "$2" = "/tmp/$fs/sparse.out" ] && where=out-of
    if [ -n "$out" ] || [ "$(sum "$1")" != "$(sum "$2")" ]; then
      say "not ok $fs-sparse-$where: copyfile printed '$out' or the copy differs"
    elif [ "$(blocks "$2")" -gt "$(blocks "$2.cp")" ]; then
      say "not ok $fs-sparse-$where: the copy holds $(blocks "$2") blocks, GNU cp's $(blocks "$2.cp")"
    else
      say "ok $fs-sparse-$where: 16 MiB exact, $(blocks "$2") blocks of 512 bytes, the source's $(blocks "$1"); GNU cp: $(blocks "$2.cp")"
    fi
  done
  rm -f "$mnt/sparse" "$mnt/sparse.cp"

  # A compressible file within the file system and out of it.
  compressible_file "$mnt/text.txt"
  sync
  if [ "$fs" = f2fs ]; then
    # Blocks kept for a compressed file until they are released; released,
    # the count falls below the data, and the file is immutable.
    before=$(blocks "$mnt/text.txt")
    f2fs_io release_cblocks "$mnt/text.txt" >/tmp/release 2>&1 ||
      say "not ok f2fs-release: $(cat /tmp/release)"
    say "ok f2fs-compressed: 8 MiB shows $before blocks, $(blocks "$mnt/text.txt") after release_cblocks ($(tr '\n' ' ' </tmp/release))"
  fi
  for to in "$mnt/text.copy" "/tmp/$fs/text.out"; do
    where=within
    [ "$to" = "/tmp/$fs/text.out" ] && where=out-of
    rm -f "$to" "$to.cp"
    copyfile_run "$mnt/text.txt" "$to"
    cp_run "$mnt/text.txt" "$to.cp"
    if [ -n "$out" ] || [ "$(sum "$mnt/text.txt")" != "$(sum "$to")" ]; then
      say "not ok $fs-compressible-$where: copyfile printed '$out' or the copy differs"
    else
      say "ok $fs-compressible-$where: 8 MiB exact, $(blocks "$to") blocks, the source's $(blocks "$mnt/text.txt"); GNU cp: $(blocks "$to.cp")"
    fi
    rm -f "$to" "$to.cp"
  done

  # One file through a bind mount and through a bindfs view of it: refused
  # both ways, every byte kept.
  random_file "$mnt/same" 1
  kept=$(sum "$mnt/same")
  mkdir -p "/mnt/$fs-bind" "/mnt/$fs-bindfs"
  if mount --bind "$mnt" "/mnt/$fs-bind" && bindfs "$mnt" "/mnt/$fs-bindfs"; then
    for view in "/mnt/$fs-bind" "/mnt/$fs-bindfs"; do
      for way in "$mnt/same $view/same" "$view/same $mnt/same"; do
        set -- $way
        copyfile_run "$1" "$2"
        if [ "$out" != "failed to copy $1 to $2: source and destination are the same file" ]; then
          say "not ok $fs-same-file: copyfile $1 $2 printed '$out'"
        elif [ "$(sum "$mnt/same")" != "$kept" ]; then
          say "not ok $fs-same-file: copyfile $1 $2 changed the file"
        else
          say "ok $fs-same-file: $1 onto $2 refused, every byte kept (modified at $(stat -c %y "$1" | cut -d' ' -f2) and $(stat -c %y "$2" | cut -d' ' -f2))"
        fi
      done
    done
  else
    say "not ok $fs-same-file: the views did not mount"
  fi
  umount "/mnt/$fs-bindfs" 2>/dev/null
  umount "/mnt/$fs-bind" 2>/dev/null
  rm -f "$mnt/same" "$mnt"/*.cp
}

# Each file system on an image of its own in /tmp, through a loop device.
image() {
  rm -f "/tmp/$1.img"
  truncate -s 256M "/tmp/$1.img"
}
# Makes and mounts NAME with MKFS at /mnt/NAME as TYPE, with OPTIONS, and
# runs its cases.
disk() {
  name=$1 type=$2 mkfs=$3 options=$4
  mkdir -p "/mnt/$name"
  if ! image "$name" || ! $mkfs "/tmp/$name.img" >/tmp/mkfs.log 2>&1; then
    say "not ok $name-mkfs: $(tail -n 2 /tmp/mkfs.log | tr '\n' ' ')"
  elif ! mount -t "$type" -o "loop${options:+,$options}" "/tmp/$name.img" "/mnt/$name" 2>/tmp/mount.log; then
    say "not ok $name-mount: $(tr '\n' ' ' </tmp/mount.log)"
  else
    cases "$name" "/mnt/$name"
    umount "/mnt/$name"
  fi
}

disk vfat vfat mkfs.fat ""
disk exfat exfat mkfs.exfat ""
disk ntfs3 ntfs3 "mkntfs -F -Q" ""
# The same NTFS image through the FUSE driver.
mkdir -p /mnt/ntfs-3g
if ntfs-3g /tmp/ntfs3.img /mnt/ntfs-3g 2>/tmp/mount.log; then
  cases ntfs-3g /mnt/ntfs-3g
  umount /mnt/ntfs-3g
else
  say "not ok ntfs-3g-mount: $(tr '\n' ' ' </tmp/mount.log)"
fi
disk f2fs f2fs "mkfs.f2fs -q -O extra_attr,compression" "compress_algorithm=lz4,compress_extension=txt"

say done
sync
poweroff -f
