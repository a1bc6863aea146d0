#!/usr/bin/env bash
# Where KVM is there but does not run a guest (a /dev/kvm whose processor
# has no vmx or svm), the virtual machine must still boot, by emulation.
# The probe is made to fail as such a KVM fails, by a processor that never
# starts; the machine then boots under TCG and reports.
set -euo pipefail
source "$(dirname "$0")/vm.sh"
vm_require
[ -e /dev/kvm ] || vm_skip "no /dev/kvm here: no probe is made, so none can fail"
busybox=$(vm_busybox)
[ -n "$busybox" ] || vm_skip "needs a static busybox (package busybox-static)"

root="$vm_scratch/root"
mkdir -p "$root/bin"
cp "$busybox" "$root/bin/busybox"
cat >"$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox echo "ok booted: $(/bin/busybox uname -r)"
/bin/busybox echo done
/bin/busybox poweroff -f
INIT
chmod 0755 "$root/init"

unset COPYFILE_VM_ACCEL
export COPYFILE_VM_PROBE_QEMU_ARGS=-S COPYFILE_VM_PROBE_SECONDS=5
status=0
vm_boot "$root" 256 300 >"$vm_scratch/boot.log" || status=$?
cat "$vm_scratch/boot.log"
((status == 0)) || exit 1
grep -q '^virtual machine: tcg (KVM did not boot a probe within 5 s;' "$vm_scratch/boot.log" ||
  { echo "the failed probe did not lead to TCG"; exit 1; }
vm_report
vm_report | grep '^ok booted: ' >/dev/null || { echo "the machine did not report"; exit 1; }
