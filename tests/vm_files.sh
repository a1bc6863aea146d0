# The files and looks that the virtual machines' first processes share
# (network_fs_init.sh, disks_init.sh, zfs_init.sh), sourced by them from
# /vm_files.sh.

# The bytes of FILE as a checksum.
sum() { md5sum "$1" | cut -d' ' -f1; }
mode() { stat -c %a "$1"; }
blocks() { stat -c %b "$1"; }
# Makes FILE of MIB MiB of random bytes.
random_file() { dd if=/dev/urandom of="$1" bs=1M count="$2" 2>/dev/null; }
# Makes FILE of 16 MiB with 256 KiB of random bytes at its start, at 8 MiB
# and at its end, holes between.
sparse_file() {
  rm -f "$1"
  dd if=/dev/urandom of="$1" bs=64K count=4 2>/dev/null
  dd if=/dev/urandom of="$1" bs=64K count=4 seek=128 conv=notrunc 2>/dev/null
  dd if=/dev/urandom of="$1" bs=64K count=4 seek=252 conv=notrunc 2>/dev/null
}
# 8 MiB of text that compresses well.
compressible_file() {
  i=0
  while [ $i -lt 64 ]; do echo "line $i of a file that compresses well"; i=$((i + 1)); done >/tmp/text
  while [ "$(stat -c %s /tmp/text)" -lt 8388608 ]; do cat /tmp/text /tmp/text >/tmp/text2 && mv /tmp/text2 /tmp/text; done
  truncate -s 8388608 /tmp/text
  rm -f "$1"
  cat /tmp/text >"$1"
  rm -f /tmp/text
}
