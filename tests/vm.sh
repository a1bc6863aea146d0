# A virtual machine for the tests that need a real kernel, sourced by them.
# It boots a Linux kernel for x86-64 (Debian's, unpacked from its package,
# never installed) under qemu-system-x86_64, with an initial RAM disk made
# of this machine's own files, and reads what the first process of the
# machine reports on the serial console. Its qemu is killed on every way
# out of the script that sources it.
#
# KVM is used only where a short boot proves that it runs a guest: a
# writable /dev/kvm can still fail to run one (no vmx or svm under the
# hypervisor: the guest then spins at its first instructions). Otherwise,
# and wherever the probe cannot run, qemu emulates the processor (TCG).
#
# Environment:
#   COPYFILE_TEST_KERNEL         the vmlinuz to boot (else the newest
#                                /boot/vmlinuz-*)
#   COPYFILE_VM_ACCEL            kvm or tcg, chosen without a probe
#   COPYFILE_VM_PROBE_SECONDS    how long the probe may take (20)
#   COPYFILE_VM_PROBE_QEMU_ARGS  more qemu arguments for the probe alone,
#                                with which a test makes it fail (-S: the
#                                processor never starts)

vm_scratch=$(mktemp -d)
vm_console="$vm_scratch/console"
vm_qemu_pid=
vm_cleanup() {
  if [ -n "$vm_qemu_pid" ]; then
    kill -9 "$vm_qemu_pid" 2>/dev/null || true
    wait "$vm_qemu_pid" 2>/dev/null || true
  fi
  vm_qemu_pid=
  # COPYFILE_VM_KEEP keeps the console and the disk, for a look after a run.
  if [ -n "${COPYFILE_VM_KEEP:-}" ]; then
    echo "kept in $vm_scratch"
  else
    rm -rf "$vm_scratch"
  fi
}
trap vm_cleanup EXIT
trap 'exit 143' TERM INT HUP

vm_skip() { echo "skipped: $*"; exit 77; }

# Sets vm_kernel, or skips the test with what it lacks.
vm_require() {
  vm_kernel=${COPYFILE_TEST_KERNEL:-$(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1 || true)}
  [ -n "$vm_kernel" ] && [ -r "$vm_kernel" ] ||
    vm_skip "needs a Linux kernel for x86-64: set COPYFILE_TEST_KERNEL to a vmlinuz (apt-get download linux-image-6.1.0-*-amd64; .ci/run does)"
  command -v qemu-system-x86_64 >/dev/null || vm_skip "needs qemu-system-x86_64 (package qemu-system-x86)"
  command -v cpio >/dev/null || vm_skip "needs cpio"
}

# The static busybox, or nothing.
vm_busybox() {
  local candidate
  for candidate in /bin/busybox /usr/bin/busybox; do
    if [ -x "$candidate" ] && file -L "$candidate" | grep 'statically linked' >/dev/null; then
      echo "$candidate"
      return
    fi
  done
}

# Packs the folder ROOT into the initial RAM disk OUT.
vm_pack() {
  local root=$1 out=$2
  (cd "$root" && find . | cpio -o -H newc --quiet) >"$out"
}

# Boots INITRD with ACCEL and MEMORY (MiB), the console going to CONSOLE,
# until a line matching END shows there, qemu ends, or SECONDS pass. Fails
# unless END showed. EXTRA_ARGS (an array's name) are more qemu arguments.
vm_run() {
  local initrd=$1 accel=$2 memory=$3 console=$4 end=$5 seconds=$6 extra_name=${7:-}
  local -a extra=()
  [ -z "$extra_name" ] || eval "extra=(\"\${${extra_name}[@]}\")"
  : >"$console"
  # Killed with this script, even where the script itself is killed outright.
  setpriv --pdeathsig KILL qemu-system-x86_64 -machine "accel=$accel" -m "$memory" -nographic -no-reboot \
    -kernel "$vm_kernel" -initrd "$initrd" \
    -append "console=ttyS0 panic=-1 quiet" "${extra[@]}" </dev/null >"$console" 2>&1 &
  vm_qemu_pid=$!
  local deadline=$((SECONDS + seconds)) found=1
  # grep reads the whole console, never -q: under pipefail, a grep that
  # leaves at its first match fails the pipeline with SIGPIPE once the
  # console outgrows a pipe's buffer.
  while ((SECONDS < deadline)); do
    if tr -d '\r' <"$console" | grep -E "$end" >/dev/null; then
      found=0
      break
    fi
    kill -0 "$vm_qemu_pid" 2>/dev/null || break
    sleep 0.5
  done
  if ((found != 0)) && tr -d '\r' <"$console" | grep -E "$end" >/dev/null; then
    found=0
  fi
  # Let a machine that reported power off by itself, then make sure it is
  # gone.
  for _ in $(seq $((found == 0 ? 20 : 0))); do
    kill -0 "$vm_qemu_pid" 2>/dev/null || break
    sleep 0.5
  done
  kill -9 "$vm_qemu_pid" 2>/dev/null || true
  wait "$vm_qemu_pid" 2>/dev/null || true
  vm_qemu_pid=
  return "$found"
}

# The last line of a console with words on it, without the firmware's
# screen codes.
vm_last_line() {
  tr -d '\r' <"$1" | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g; s/\x1b[a-zA-Z]//g' | grep '[[:alnum:]]' | tail -n 1
}

# Sets vm_accel to kvm or tcg and says which, and why.
vm_choose_accel() {
  if [ -n "${COPYFILE_VM_ACCEL:-}" ]; then
    vm_accel=$COPYFILE_VM_ACCEL
    echo "virtual machine: $vm_accel (COPYFILE_VM_ACCEL)"
    return
  fi
  vm_accel=tcg
  if [ ! -e /dev/kvm ]; then
    echo "virtual machine: tcg (no /dev/kvm)"
    return
  fi
  local busybox
  busybox=$(vm_busybox)
  if [ -z "$busybox" ]; then
    echo "virtual machine: tcg (no static busybox to probe KVM with: package busybox-static)"
    return
  fi
  local root="$vm_scratch/probe"
  mkdir -p "$root/bin"
  cp "$busybox" "$root/bin/busybox"
  printf '#!/bin/busybox sh\n/bin/busybox echo copyfile-vm-probe-up\n/bin/busybox poweroff -f\n' >"$root/init"
  chmod 0755 "$root/init"
  vm_pack "$root" "$vm_scratch/probe.initrd"
  local -a probe_args
  read -r -a probe_args <<<"${COPYFILE_VM_PROBE_QEMU_ARGS:-}"
  local seconds=${COPYFILE_VM_PROBE_SECONDS:-20}
  if vm_run "$vm_scratch/probe.initrd" kvm 256 "$vm_scratch/probe.console" \
      '^copyfile-vm-probe-up' "$seconds" probe_args; then
    vm_accel=kvm
    echo "virtual machine: kvm (a probe booted in it)"
  else
    echo "virtual machine: tcg (KVM did not boot a probe within $seconds s; its console last said: $(vm_last_line "$vm_scratch/probe.console"))"
  fi
}

# Boots the machine with the folder ROOT as its initial RAM disk (ROOT/init
# runs first), MEMORY MiB, and waits up to SECONDS (fitted to TCG on two
# cores) for a line "done" on the console, which is left in vm_console.
# Fails if that line never came.
vm_boot() {
  local root=$1 memory=$2 seconds=$3
  vm_choose_accel
  vm_pack "$root" "$vm_scratch/initrd"
  echo "booting $vm_kernel ($vm_accel, up to $seconds s)"
  vm_run "$vm_scratch/initrd" "$vm_accel" "$memory" "$vm_console" '^done' "$seconds" && return 0
  echo "the virtual machine never finished:"
  tr -d '\r' <"$vm_console" | tail -n 30
  return 1
}

# The report lines of the console: "ok NAME: ...", "not ok NAME: ...",
# "skip NAME: WHY", "done"; the firmware's screen codes may stand before
# the first.
vm_report() {
  tr -d '\r' <"$vm_console" | grep -oE '(not ok|ok|skip) [a-z0-9_.-]+: .*|done$' || true
}

# For a test that needs a kernel's modules: finds Debian's kernel package
# of SERIES (5.10, 6.1, 6.12, or "newest": the newest there is) among the
# unpacked ones that COPYFILE_TEST_KERNELS names (folders, separated by
# spaces, each holding boot/ and lib/modules/, with depmod's modules.dep),
# and sets vm_kernel and vm_modules; or skips.
vm_require_kernel_tree() {
  local series=$1 candidate image tree= pattern="vmlinuz-$1.*"
  [ "$series" != newest ] || pattern='vmlinuz-*'
  for candidate in ${COPYFILE_TEST_KERNELS:-}; do
    for image in "$candidate"/boot/$pattern; do
      [ -r "$image" ] || continue
      if [ -z "$tree" ] || [ "$(printf '%s\n%s\n' "$COPYFILE_TEST_KERNEL" "$image" | sort -V | tail -n 1)" = "$image" ]; then
        tree=$candidate
        COPYFILE_TEST_KERNEL=$image
      fi
    done
  done
  [ -n "$tree" ] ||
    vm_skip "needs Debian's linux-image-$series.*-amd64 unpacked with its modules, named in COPYFILE_TEST_KERNELS (.ci/run does, with tests/debian_archive.sh)"
  vm_require
  local release
  release=$(basename "$vm_kernel")
  release=${release#vmlinuz-}
  vm_modules="$tree/lib/modules/$release"
  [ -r "$vm_modules/modules.dep" ] || vm_skip "no modules.dep in $vm_modules (depmod -b $tree $release makes it)"
  command -v xz >/dev/null || vm_skip "needs xz to unpack the kernel's modules"
  command -v modinfo >/dev/null || vm_skip "needs modinfo (package kmod)"
}

# Puts PROGRAM of this machine into the folder ROOT with the shared
# libraries it needs, each at its own path.
vm_add_program() {
  local root=$1 program=$2 library
  mkdir -p "$root$(dirname "$program")"
  cp -L "$program" "$root$program"
  for library in $(ldd "$program" 2>/dev/null | grep -oE '/[^ ]+'); do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
}

# Puts the shared libraries that the programs or libraries FILE... need
# into the folder ROOT, each once, at its own path: for a server that
# brings hundreds of libraries of its own.
vm_add_libraries() {
  local root=$1 library
  shift
  # ldd heads each file's list with the file's name and a colon.
  for library in $(ldd "$@" 2>/dev/null | grep -v ':$' | grep -oE '/[^ ]+' | sort -u); do
    [ -e "$root$library" ] && continue
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
}

# Puts the kernel modules NAME... into ROOT/lib/modules, unpacked, with
# what each needs first (its dependencies and the modules it asks for
# beforehand); ROOT/lib/modules/order lists them in the order to load. A
# name without a module is built into the kernel.
declare -A vm_added_modules=()
vm_add_modules() {
  local root=$1 name line file dep soft base alias
  shift
  mkdir -p "$root/lib/modules"
  touch "$root/lib/modules/order"
  for name in "$@"; do
    line=$(grep -E "/${name//[-_]/[-_]}\.ko(\.xz)?:" "$vm_modules/modules.dep" || true)
    if [ -z "$line" ]; then
      # A name the modules answer to (a soft dependency such as crc32c):
      # the generic module behind it, which runs on any processor. Where
      # only modules for one kind of processor answer (aesni_intel for
      # aes), the kernel has the generic code built in.
      alias=$(awk -v name="$name" '$1 == "alias" && $2 == name && $3 ~ /_generic$/ { print $3; exit }' \
        "$vm_modules/modules.alias" 2>/dev/null)
      [ -n "$alias" ] && [ "$alias" != "$name" ] && vm_add_modules "$root" "$alias"
      continue
    fi
    file=${line%%:*}
    [ -z "${vm_added_modules[$file]:-}" ] || continue
    vm_added_modules[$file]=1
    for soft in $(modinfo -F softdep "$vm_modules/$file" 2>/dev/null | tr ' ' '\n' | grep -vE '^(pre|post):$' || true); do
      vm_add_modules "$root" "${soft#crypto-}"
    done
    for dep in ${line#*:}; do
      dep=$(basename "$dep")
      vm_add_modules "$root" "${dep%%.ko*}"
    done
    base=$(basename "$file")
    base=${base%.xz}
    if [[ $file == *.xz ]]; then
      xz -dc "$vm_modules/$file" >"$root/lib/modules/$base"
    else
      cp "$vm_modules/$file" "$root/lib/modules/$base"
    fi
    echo "$base" >>"$root/lib/modules/order"
  done
}
