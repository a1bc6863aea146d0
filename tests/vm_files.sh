# The files and looks that the virtual machines' first processes share
# (network_fs_init.sh, disks_init.sh), sourced by them from /vm_files.sh.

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
