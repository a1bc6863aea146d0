#!/usr/bin/env bash
# copyfile as a 32-bit program on a real kernel: an emulator that runs its
# calls on this machine's 64-bit kernel cannot show how a 32-bit process is
# treated (files past 2 GiB need O_LARGEFILE there). Boots a Linux kernel
# for x86-64 (see vm.sh) with an initial RAM disk of INIT and the i386
# COPYFILE, and reads what INIT reports.
# Usage: real_kernel_test.sh INIT COPYFILE [SERIES]
#   With SERIES (6.1, 6.12), the kernel is Debian's of that series among
#   those that COPYFILE_TEST_KERNELS names; else COPYFILE_TEST_KERNEL.
set -euo pipefail
init=$1 copyfile=$2 series=${3:-}
source "$(dirname "$0")/vm.sh"
if [ -n "$series" ]; then
  vm_require_kernel_tree "$series"
else
  vm_require
fi

root="$vm_scratch/root"
mkdir "$root"
cp "$init" "$root/init"
cp "$copyfile" "$root/copyfile"
# Within ten minutes, however slowly this machine emulates one.
vm_boot "$root" 4096 600 || exit 1

report=$(vm_report)
echo "$report"
! grep -q '^not ok' <<<"$report" || exit 1
[ "$(grep -c "^ok" <<<"$report")" = 2 ] || { echo "a case did not report:"; tr -d '\r' <"$vm_console" | tail -n 30; exit 1; }
