#!/usr/bin/env bash
# The end-to-end tests whose outcome rests on the kernel's answers (hole
# listings, kernel-side copies, FIFOs and pipes, /proc, terminals, one file
# through two views, races held by strace, large files) run again inside a
# virtual machine (see vm.sh) on one of Debian's kernels.
# Usage: kernel_matrix_test.sh SERIES END_TO_END_TESTS COPYFILE [FAULT_FS]
#   SERIES is a kernel series (5.10, 6.1, 6.12, 7.2; see vm.sh).
#   The executables keep their paths there, as the tests know them.
set -euo pipefail
series=$1 tests=$2 copyfile=$3 fault_fs=${4:-}
here=$(dirname "$0")
source "$here/vm.sh"

vm_require_kernel_tree "$series"
busybox=$(vm_busybox)
[ -n "$busybox" ] || vm_skip "needs a static busybox (package busybox-static)"

root="$vm_scratch/root"
mkdir -p "$root"/{bin,etc}
cp "$busybox" "$root/bin/busybox"
cp "$here/kernel_matrix_init.sh" "$root/init"
chmod 0755 "$root/init"
printf 'root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
tests=$(realpath "$tests")
vm_add_program "$root" "$tests"
echo "$tests" >"$root/tests"
mkdir -p "$root$(dirname "$(realpath "$copyfile")")"
cp "$copyfile" "$root$(realpath "$copyfile")"
for tool in /usr/bin/strace /usr/bin/setpriv /usr/bin/setsid /usr/bin/bindfs "$fault_fs"; do
  [ -n "$tool" ] && [ -x "$tool" ] && vm_add_program "$root" "$(realpath "$tool")"
done
[ ! -x /usr/bin/fusermount3 ] || vm_add_program "$root" /usr/bin/fusermount3
vm_add_modules "$root" fuse overlay

# Left out: what needs more than the machine's disk holds (mkfs tools,
# images of other file systems), and what rests on strace's injected
# answers or on the program alone rather than on the kernel's answers
# (every call failed in turn, the messages, the command line, the record
# of copied extents, whose tens of thousands of calls through FUSE take
# minutes in a virtual machine).
filter='*'
filter+=':-FileSystemMatrix.*:XfsImage.*:BtrfsImage.*:Sources/FromEachFileSystem.*'
filter+=':FileSystems/HonestSparseFile.*'
filter+=':Roads/FailureMatrix.*:Table/InjectedFailures.*:EachAnswer/Refused.*'
filter+=':Table/CopyCommand.*:Table/ShownPath.*:Startup.*:LongestArgument.*'
filter+=':ManyExtents.*'
# COPYFILE_VM_FILTER picks other tests (a gtest filter), COPYFILE_VM_REPEAT
# runs them that many times: a flaky test is run again and again this way.
echo "${COPYFILE_VM_FILTER:-$filter}" >"$root/filter"
echo "${COPYFILE_VM_REPEAT:-1}" >"$root/repeat"

# Within twenty minutes, however slowly this machine emulates one.
vm_boot "$root" 2048 1200 || exit 1

report=$(vm_report)
echo "$report"
tr -d '\r' <"$vm_console" | grep -E '^\[  SKIPPED \] [A-Za-z]' || true
if grep -q '^not ok' <<<"$report"; then
  tr -d '\r' <"$vm_console" | grep -A 6 ': Failure$' | cut -c1-300 | head -n 80
  exit 1
fi
grep -q '^ok matrix' <<<"$report" || exit 1
