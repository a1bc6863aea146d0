#!/usr/bin/env bash
# OpenZFS for the virtual machines: its kernel modules, built from Debian's
# zfs-dkms source against Debian's headers for one unpacked kernel, and its
# programs (zpool, zfs) with their libraries, unpacked, never installed.
#
# Usage: zfs_modules.sh CACHE KERNEL_TREE SUITE
#   KERNEL_TREE is a folder tests/debian_archive.sh made (boot/vmlinuz-R);
#   SUITE the suite whose zfs-dkms and zfsutils-linux to take (bookworm:
#   2.1; bookworm-backports: 2.3). The headers come from bookworm, with its
#   security updates, where Debian 12's kernels are. Prints the folder, kept
#   in CACHE for the next run: modules/ (the .ko files, without their debug
#   sections) with modules/order, the order to load them in, and root/ (the
#   programs and their libraries at their own paths). Where the archive no
#   longer serves a package, prints nothing, says "skip zfs SUITE RELEASE:
#   REASON" on standard error, and exits 0: the tests that need it skip.
#   A build that fails fails.
set -euo pipefail
cache=$1 tree=$2 suite=$3
here=$(cd "$(dirname "$0")" && pwd)

kernel=$(ls "$tree"/boot/vmlinuz-* 2>/dev/null | head -n 1)
release=${kernel##*/vmlinuz-}
out="$cache/zfs-$suite-$release"
if [ -r "$out/.built" ]; then
  echo "$out"
  exit 0
fi

mkdir -p "$cache"
log=$(mktemp)
work=$(mktemp -d)
trap 'rm -rf "$work" "$log"' EXIT
skip() {
  echo "skip zfs $suite $release: $*" >&2
  exit 0
}

# Unpacks packages of a suite into a folder under INTO (debian_archive.sh
# keeps one that holds them already, and names it by its first package:
# OpenZFS's packages of each suite get an INTO of their own). One fetch at
# a time, since builds for two kernels may run side by side and share the
# suites' lists.
unpack() {
  local folder into=$1
  shift
  folder=$(flock "$cache/.zfs-fetch.lock" bash "$here/debian_archive.sh" unpack "$into" "$@" 2>"$log")
  [ -n "$folder" ] || skip "$(grep -v '^$' "$log" | tail -n 1)"
  echo "$folder"
}
case "$suite" in
bookworm) libraries="libnvpair3linux libuutil3linux libzfs4linux libzpool5linux" ;;
*) libraries="libnvpair3linux libuutil3linux libzfs6linux libzpool6linux" ;;
esac
# Each in a command substitution: where the archive fails, the skip is said
# there and nothing is printed, and this stops here.
headers=$(unpack "$cache" bookworm "linux-headers-$release" "linux-headers-${release%-amd64}-common")
[ -n "$headers" ] || exit 0
# The headers' scripts are the kbuild package's, named by their link.
kbuild_link=$(readlink "$headers/usr/src/linux-headers-$release/scripts")
kbuild=${kbuild_link#../../lib/}
kbuild=${kbuild%/scripts}
kbuild=$(unpack "$cache" bookworm "$kbuild")
[ -n "$kbuild" ] || exit 0
source_tree=$(unpack "$cache/zfs-$suite" "$suite" zfs-dkms)
[ -n "$source_tree" ] || exit 0
# shellcheck disable=SC2086
programs=$(unpack "$cache/zfs-$suite" "$suite" zfsutils-linux $libraries)
[ -n "$programs" ] || exit 0

# One tree, as the headers expect to lie: their Makefile includes the
# common part by its absolute path, which is made this tree's.
mkdir -p "$work/root"
cp -a "$headers/usr" "$kbuild/usr" "$work/root/"
sed -i "s|include /usr/src/|include $work/root/usr/src/|" "$work/root/usr/src/linux-headers-$release/Makefile"
zfs_source=$(ls -d "$source_tree"/usr/src/zfs-* | head -n 1)
cp -a "$zfs_source" "$work/zfs"
# 6.12's modules carry their types (BTF), which pahole makes.
command -v pahole >/dev/null || { echo "zfs_modules.sh: needs pahole (package dwarves)" >&2; exit 1; }
(
  cd "$work/zfs" &&
    ./configure --with-config=kernel \
      --with-linux="$work/root/usr/src/linux-headers-${release%-amd64}-common" \
      --with-linux-obj="$work/root/usr/src/linux-headers-$release" &&
    make -j"$(nproc)" -C module
) >"$log" 2>&1 || {
  echo "zfs_modules.sh: OpenZFS of $suite did not build for $release:" >&2
  tail -n 20 "$log" >&2
  exit 1
}

rm -rf "$out"
mkdir -p "$out/modules"
for module in $(find "$work/zfs/module" -name '*.ko'); do
  strip --strip-debug -o "$out/modules/$(basename "$module")" "$module"
done
# Each module after those it depends on.
: >"$out/modules/order"
add() {
  local name=$1 dep
  grep -qx "$name.ko" "$out/modules/order" && return 0
  for dep in $(modinfo -F depends "$out/modules/$name.ko" | tr ',' ' '); do
    [ -r "$out/modules/$dep.ko" ] && add "$dep"
  done
  echo "$name.ko" >>"$out/modules/order"
}
for module in "$out"/modules/*.ko; do
  name=$(basename "$module")
  add "${name%.ko}"
done
cp -a "$programs" "$out/root"
echo "$suite $release" >"$out/.built"
echo "$out"
