#!/bin/busybox sh
# The first process of the virtual machine that zfs_test.sh boots: loads
# OpenZFS, makes a pool in a file on tmpfs, and copies on it with copyfile
# and GNU cp side by side. It prints "ok CASE: ..." or "not ok CASE: ..."
# per case, then "done". Every copy is judged as on the other file
# systems: exact and silent, or the side and its cause named and a prefix
# of the source left; holes kept. The times (of whole runs, in seconds)
# compare the two programs; where copyfile's road can regress, its median
# must stay within a bound of GNU cp's (see too_slow).
/bin/busybox mkdir -p /proc /sys /dev /tmp /mnt /usr/bin /etc/zfs
/bin/busybox --install -s /bin
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o size=75% tmpfs /tmp
ln -sf /proc/self/mounts /etc/mtab
exec >/dev/console 2>&1
GNU_CP=/usr/bin/cp

say() { echo "$*"; }
loaded=yes
while read -r module; do
  insmod "/lib/modules/zfs/$module" 2>/tmp/insmod || { say "not ok module: $module: $(cat /tmp/insmod)"; loaded=; }
done </lib/modules/zfs/order
version=$(cat /sys/module/zfs/version 2>/dev/null)
version=${version%%-*}
v=zfs${version%.*}
say "kernel $(uname -r), OpenZFS $version"
. /vm_files.sh

# GNU date, for nanoseconds: busybox's shows none.
now() { /usr/bin/date +%s.%N; }
took() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
param() { echo "$2" >"/sys/module/zfs/parameters/$1"; }
copyfile_run() { out=$(copyfile "$1" "$2" 2>&1); }
cp_run() { cp_out=$($GNU_CP "$1" "$2" 2>&1 | head -n 1); }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'; }
# Times copies of SRC to DST with each program, in turns, RUNS (3) each,
# each copy removed and the pool synced before the next: "copyfile X s,
# GNU cp Y s, ratio R" of the medians, in TIMES.
bench() {
  b_src=$1 b_dst=$2 b_runs=${3:-3}
  : >/tmp/times.copyfile
  : >/tmp/times.cp
  b_i=0
  while [ $b_i -lt "$b_runs" ]; do
    for b_prog in copyfile $GNU_CP; do
      rm -f "$b_dst"
      zpool sync
      b_start=$(now)
      $b_prog "$b_src" "$b_dst" >/dev/null 2>&1
      echo "$(took "$b_start" "$(now)")" >>"/tmp/times.${b_prog##*/}"
    done
    b_i=$((b_i + 1))
  done
  rm -f "$b_dst"
  zpool sync
  b_a=$(median </tmp/times.copyfile)
  b_b=$(median </tmp/times.cp)
  TIMES="copyfile $b_a s, GNU cp $b_b s, ratio $(awk -v a="$b_a" -v b="$b_b" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }') (medians of $b_runs)"
}
# Whether copyfile's median in the last bench is over BOUND times GNU
# cp's. Written into ZFS by sendfile, the full pool and the quota took
# 1.76 to 1.91 times GNU cp's; every bounded row ran at 0.57 to 1.02 of it
# under emulation on a loaded machine, so 1.45 fails the one and leaves
# the other room for a machine of two cores busy with other tests.
bound=1.45
too_slow() { awk -v a="$b_a" -v b="$b_b" -v k="$bound" 'BEGIN { exit !(a > k * b) }'; }
SLOW="copyfile's median over $bound times GNU cp's"

if [ -z "$loaded" ] || ! truncate -s 2G /tmp/pool.img ||
  ! zpool create -f -o ashift=12 -O compression=off -O mountpoint=/tank tank /tmp/pool.img >/tmp/zpool.log 2>&1; then
  say "not ok $v-pool: $(tr '\n' ' ' </tmp/zpool.log 2>/dev/null)"
  say done
  poweroff -f
fi
cloning=no
[ -e /sys/module/zfs/parameters/zfs_bclone_enabled ] && cloning=yes

# Issue 15526's pattern: a file copied as soon as it is written, in four
# chains side by side, each copy the next one's source. A hole reported
# over data not yet written back gives a copy with zeros.
chain() {
  prog=$1 dir=$2 rounds=$3
  mkdir -p "$dir"
  i=0 wrong=0
  while [ $i -lt "$rounds" ]; do
    dd if=/dev/urandom of="$dir/w$i" bs=1M count=1 2>/dev/null
    if [ "$prog" = copyfile ]; then
      o=$(copyfile "$dir/w$i" "$dir/c$i" 2>&1)
    else
      o=$($GNU_CP "$dir/w$i" "$dir/c$i" 2>&1)
    fi
    [ -z "$o" ] && cmp -s "$dir/w$i" "$dir/c$i" || wrong=$((wrong + 1))
    rm -f "$dir/w$i"
    i=$((i + 1))
  done
  rm -rf "$dir"
  echo $wrong >"$dir.wrong"
}
chains() {
  name=$1 rounds=$(cat /chain_copies)
  rm -f /tmp/chain.*
  # Each program twice, in turns, so that neither always meets the pool
  # the other left.
  for prog in copyfile cp cp copyfile; do
    start=$(now)
    for c in 1 2 3 4; do chain $prog "/tank/$prog-chain$c" "$rounds" & done
    wait
    echo "$(took "$start" "$(now)") s" >>/tmp/chain.$prog.time
    cat /tank/$prog-chain*.wrong >>/tmp/chain.$prog.wrong
    rm -f /tank/$prog-chain*.wrong
    zpool sync tank
  done
  copyfile_time=$(paste -sd' ' /tmp/chain.copyfile.time)
  cp_time=$(paste -sd' ' /tmp/chain.cp.time)
  copyfile_wrong=$(awk '{ s += $1 } END { print s }' /tmp/chain.copyfile.wrong)
  cp_wrong=$(awk '{ s += $1 } END { print s }' /tmp/chain.cp.wrong)
  total=$((rounds * 4 * 2))
  if [ "$copyfile_wrong" -ne 0 ]; then
    say "not ok $v-$name: $copyfile_wrong of $total copies wrong or not silent; GNU cp $cp_wrong"
  else
    say "ok $v-$name: $total write-then-copy of 1 MiB, all exact; in two runs of $((rounds * 4)), copyfile $copyfile_time, GNU cp $cp_time ($cp_wrong wrong)"
  fi
}
for sync in 1 0; do
  param zfs_dmu_offset_next_sync $sync
  if [ $cloning = yes ]; then
    for clone in 1 0; do
      param zfs_bclone_enabled $clone
      chains "chains-next-sync$sync-cloning$clone"
    done
  else
    chains "chains-next-sync$sync"
  fi
done
param zfs_dmu_offset_next_sync 1
[ $cloning = yes ] && param zfs_bclone_enabled 1

# A sparse file copied right after it is written, and after write-back.
sparse_file /tank/sparse
for when in written synced; do
  [ $when = synced ] && zpool sync tank
  rm -f /tank/sparse.copy /tank/sparse.cp /tmp/sparse.out
  copyfile_run /tank/sparse /tank/sparse.copy
  cp_run /tank/sparse /tank/sparse.cp
  zpool sync tank
  bench /tank/sparse /tank/sparse.bench
  if [ -n "$out" ] || [ "$(sum /tank/sparse)" != "$(sum /tank/sparse.copy)" ]; then
    say "not ok $v-sparse-$when: copyfile printed '$out' or the copy differs"
  elif [ "$(blocks /tank/sparse.copy)" -gt "$(blocks /tank/sparse.cp)" ] &&
    [ "$(blocks /tank/sparse.copy)" -gt "$(blocks /tank/sparse)" ]; then
    say "not ok $v-sparse-$when: the copy holds $(blocks /tank/sparse.copy) blocks, the source $(blocks /tank/sparse), GNU cp's $(blocks /tank/sparse.cp)"
  elif too_slow; then
    say "not ok $v-sparse-$when: $SLOW: $TIMES"
  else
    say "ok $v-sparse-$when: 16 MiB exact, $(blocks /tank/sparse.copy) blocks, the source's $(blocks /tank/sparse), GNU cp's $(blocks /tank/sparse.cp); $TIMES"
  fi
done
rm -f /tank/sparse*

# Compressed datasets: text, and 64 MiB of zeros written as data, which
# compression keeps as (almost) no blocks at all. The zeros' times are not
# bounded: their file shows one block and no data, as ZFS also shows data
# not yet written back, so copyfile reads all 64 MiB (out of the dataset,
# and within it on 2.1, which cannot clone) where GNU cp goes by the
# listing alone, and takes 2.0 to 2.8 times as long.
for algorithm in lz4 zstd; do
  zfs create -o compression=$algorithm "tank/$algorithm"
  d=/tank/$algorithm
  compressible_file "$d/text"
  dd if=/dev/zero of="$d/zeros" bs=1M count=64 2>/dev/null
  zpool sync tank
  for file in text zeros; do
    for to in "$d/$file.copy" "/tmp/$file.out"; do
      where=within
      [ "$to" = "/tmp/$file.out" ] && where=out-of
      rm -f "$to" "$to.cp"
      copyfile_run "$d/$file" "$to"
      cp_run "$d/$file" "$to.cp"
      zpool sync tank
      bench "$d/$file" "$to.bench"
      if [ -n "$out" ] || [ "$(sum "$d/$file")" != "$(sum "$to")" ]; then
        say "not ok $v-$algorithm-$file-$where: copyfile printed '$out' or the copy differs"
      elif [ $file = text ] && too_slow; then
        say "not ok $v-$algorithm-$file-$where: $SLOW: $TIMES"
      else
        say "ok $v-$algorithm-$file-$where: $(stat -c %s "$to") bytes exact, $(blocks "$to") blocks, the source's $(blocks "$d/$file"), GNU cp's $(blocks "$to.cp"); $TIMES"
      fi
      rm -f "$to" "$to.cp"
    done
  done
  zfs destroy "tank/$algorithm"
done

# A large file within the pool: shared where OpenZFS clones, else copied
# inside the kernel.
random_file /tank/large 256
zpool sync tank
copyfile_run /tank/large /tank/large.copy
if [ -n "$out" ] || [ "$(sum /tank/large)" != "$(sum /tank/large.copy)" ]; then
  say "not ok $v-large-within: copyfile printed '$out' or the copy differs"
else
  rm -f /tank/large.copy
  bench /tank/large /tank/large.copy
  if too_slow; then
    say "not ok $v-large-within: $SLOW: $TIMES"
  else
    say "ok $v-large-within: 256 MiB exact; $TIMES"
  fi
fi
rm -f /tank/large /tank/large.copy
zpool sync tank

# Cloning: a copy within a dataset and into another shares its blocks.
if [ $cloning = yes ]; then
  zfs create tank/other
  random_file /tank/big 64
  zpool sync tank
  for to in /tank/big.copy /tank/other/big.copy; do
    where=within
    [ "$to" = /tank/other/big.copy ] && where=across
    used=$(zpool get -Hp -o value bcloneused tank)
    allocated=$(zpool get -Hp -o value allocated tank)
    start=$(now)
    copyfile_run /tank/big "$to"
    end=$(now)
    zpool sync tank
    grown=$(($(zpool get -Hp -o value bcloneused tank) - used))
    more=$(($(zpool get -Hp -o value allocated tank) - allocated))
    if [ -n "$out" ] || [ "$(sum /tank/big)" != "$(sum "$to")" ]; then
      say "not ok $v-clone-$where: copyfile printed '$out' or the copy differs"
    elif [ "$grown" -lt 67108864 ] || [ "$more" -ge 4194304 ]; then
      say "not ok $v-clone-$where: bcloneused grew by $grown bytes, the pool allocated $more more"
    else
      say "ok $v-clone-$where: 64 MiB exact, bcloneused grew by $grown bytes, $more more allocated; copyfile $(took "$start" "$end") s"
    fi
    # Freed before the next copy is weighed.
    rm -f "$to"
    zpool sync tank
  done
  rm -f /tank/big
  zfs destroy tank/other
else
  say "skip $v-clone: OpenZFS $version has no block cloning"
fi

# One file through a bind mount: refused both ways, every byte kept. From
# a snapshot onto the live file, which shows the same inode number on
# another device, the copy is made.
random_file /tank/same 1
kept=$(sum /tank/same)
mkdir -p /mnt/bind /mnt/snap
mount --bind /tank /mnt/bind
for way in "/tank/same /mnt/bind/same" "/mnt/bind/same /tank/same"; do
  set -- $way
  copyfile_run "$1" "$2"
  if [ "$out" != "failed to copy $1 to $2: source and destination are the same file" ]; then
    say "not ok $v-same-file: copyfile $1 $2 printed '$out'"
  elif [ "$(sum /tank/same)" != "$kept" ]; then
    say "not ok $v-same-file: copyfile $1 $2 changed the file"
  else
    say "ok $v-same-file: $1 onto $2 refused, every byte kept"
  fi
done
umount /mnt/bind
zfs snapshot tank@before
random_file /tank/same 1
if ! mount -t zfs tank@before /mnt/snap 2>/tmp/mount.log; then
  say "not ok $v-snapshot: $(tr '\n' ' ' </tmp/mount.log)"
else
  copyfile_run /mnt/snap/same /tank/same
  if [ -n "$out" ] || [ "$(sum /tank/same)" != "$kept" ]; then
    say "not ok $v-snapshot: copyfile printed '$out' or the live file is not the snapshot's"
  else
    say "ok $v-snapshot: the snapshot's file (inode $(stat -c %i /mnt/snap/same)) copied onto the live one (inode $(stat -c %i /tank/same))"
  fi
  umount /mnt/snap
fi
zfs destroy tank@before
rm -f /tank/same

# The set-ID and sticky bits stay.
for m in 4755 2755 1755 755 600; do
  random_file /tank/m$m 1
  chmod $m /tank/m$m
  copyfile_run /tank/m$m /tank/m$m.copy
  cp_run /tank/m$m /tank/m$m.cp
  if [ -n "$out" ] || [ "$(mode /tank/m$m.copy)" != $m ] || ! cmp -s /tank/m$m /tank/m$m.copy; then
    say "not ok $v-mode-$m: copyfile printed '$out', mode $(mode /tank/m$m.copy)"
  else
    say "ok $v-mode-$m: exact, mode $m; GNU cp: $(mode /tank/m$m.cp)"
  fi
  rm -f /tank/m$m*
done

# Into the pool from another file system (tmpfs), which copy_file_range
# turns down: the bytes go by plain writes, never by sendfile, whose
# pipe-sized pieces each wait for space near a full pool (the byte mover).
# The trace must show the copy's own writes into the pool, every byte, or
# it did not watch the road it guards.
random_file /tmp/into 8
strace -qq -y -s 0 -e trace=copy_file_range,sendfile,write -o /tmp/into.trace \
  copyfile /tmp/into /tank/into >/tmp/into.out 2>&1
calls=$(grep -oE '^(copy_file_range|sendfile|write)\(' /tmp/into.trace | tr -d '(' | sort | uniq -c |
  awk '{ printf "%s%d %s", (NR > 1 ? ", " : ""), $1, $2 }')
written=$(awk '/^write\([0-9]+<\/tank\/into>,/ && match($0, /= [0-9]+$/) { s += substr($0, RSTART + 2) }
  END { print s + 0 }' /tmp/into.trace)
if [ -s /tmp/into.out ] || [ "$(sum /tmp/into)" != "$(sum /tank/into)" ]; then
  say "not ok $v-into-from-tmpfs: copyfile printed '$(cat /tmp/into.out)' or the copy differs"
elif grep -E '^sendfile\(' /tmp/into.trace >/dev/null; then
  say "not ok $v-into-from-tmpfs: sendfile wrote into the pool: $(grep -E '^sendfile\(' /tmp/into.trace | head -n 1)"
elif [ "$written" -ne 8388608 ]; then
  say "not ok $v-into-from-tmpfs: the trace shows $written bytes written into the pool of 8388608 (calls: $calls)"
else
  say "ok $v-into-from-tmpfs: 8 MiB exact, all by write, no sendfile (calls: $calls)"
fi
rm -f /tmp/into /tmp/into.trace /tmp/into.out /tank/into

# A pool that fills, and a dataset's quota: the write is named, and the
# copy is a prefix of the source.
full() {
  name=$1 src=$2 dst=$3 want=$4
  copyfile_run "$src" "$dst"
  size=$(stat -c %s "$dst" 2>/dev/null || echo 0)
  kept_ok=yes
  head -c "$size" "$src" | cmp -s - "$dst" || kept_ok=
  # GNU cp meets the same space: copyfile's copy is gone first.
  rm -f "$dst"
  zpool sync
  cp_run "$src" "$dst.cp"
  rm -f "$dst.cp"
  bench "$src" "$dst.bench"
  if [ "$out" != "failed to copy $src to $dst: write $dst: $want" ]; then
    say "not ok $v-$name: copyfile printed '$out'"
  elif [ -z "$kept_ok" ]; then
    say "not ok $v-$name: the $size bytes left are not the source's first"
  elif too_slow; then
    say "not ok $v-$name: $SLOW: $TIMES"
  else
    say "ok $v-$name: '$out', $size bytes kept, the source's first; GNU cp: '$cp_out'; $TIMES"
  fi
  rm -f "$dst.cp"
  zpool sync
}
random_file /tmp/fill 71
truncate -s 128M /tmp/small.img
if zpool create -f -o ashift=12 -O compression=off -O mountpoint=/small small /tmp/small.img >/tmp/zpool.log 2>&1; then
  full full-pool /tmp/fill /small/fill "no space left on device"
  zpool destroy small
else
  say "not ok $v-full-pool: $(tr '\n' ' ' </tmp/zpool.log)"
fi
zfs create -o quota=8M tank/quota
random_file /tmp/quota 16
full quota /tmp/quota /tank/quota/q "disk quota exceeded"
zfs destroy tank/quota
rm -f /tmp/fill /tmp/quota

zpool export tank
say done
sync
poweroff -f
