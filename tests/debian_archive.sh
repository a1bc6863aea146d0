#!/usr/bin/env bash
# Packages from Debian suites other than the system's, for the tests that
# boot a virtual machine: kernels from bullseye to sid, and the SMB
# servers from bookworm-backports (ksmbd's tools, a newer Samba).
#
# Usage: debian_archive.sh kernels CACHE SUITE:PACKAGE...
#   Fetches each kernel (SUITE a Debian suite such as bullseye, bookworm or
#   sid; PACKAGE a kernel's metapackage there, such as linux-image-amd64 or
#   linux-image-6.12-amd64) and unpacks it with its modules into
#   CACHE/PACKAGE (never installed), in one layout whatever the package's:
#   boot/vmlinuz-RELEASE and lib/modules/RELEASE/ with depmod's index.
#   Prints the folders, separated by spaces, for COPYFILE_TEST_KERNELS. A
#   folder already complete is kept. A kernel the archive no longer serves
#   (a suite gone, a package renamed or split anew) is left out with a line
#   "skip SUITE:PACKAGE: REASON" on standard error; the others still come.
# Usage: debian_archive.sh unpack CACHE SUITE PACKAGE...
#   Unpacks the PACKAGEs of SUITE, not installed, into one folder,
#   CACHE/FIRST-PACKAGE (kept where it holds those packages already), and
#   prints that folder. Where the archive no longer serves them, prints
#   nothing, says "skip SUITE PACKAGE...: REASON" on standard error, and
#   exits 0: the tests that need them skip.
#
# Each suite is read with apt lists of its own, kept under CACHE/apt/SUITE,
# with its updates and security fixes where it has them: the system's
# sources are neither read nor changed. They ask for amd64 alone, the
# architecture of the kernels and servers the virtual machines run, whatever
# foreign architectures dpkg knows: a suite that has stopped serving one of
# those (bullseye-security for armhf) must not fail the others.
set -euo pipefail
command=$1 cache=$2
shift 2
mkdir -p "$cache"

apt_options() {
  local suite=$1
  echo "-o Dir::Etc::sourcelist=$cache/apt/$suite/sources.list -o Dir::Etc::sourceparts=-"
  echo "-o Dir::State::Lists=$cache/apt/$suite/lists -o Dir::Cache=$cache/apt/$suite"
  echo "-o Debug::NoLocking=1 -o APT::Sandbox::User=root -o APT::Architectures=amd64"
}

declare -A lists_read=()
apt_lists() {
  local suite=$1 dir="$cache/apt/$1" keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -z "${lists_read[$suite]:-}" ] || return 0
  mkdir -p "$dir/lists/partial" "$dir/archives/partial"
  {
    echo "deb [signed-by=$keyring] http://deb.debian.org/debian $suite main contrib"
    if [ "$suite" != sid ] && [ "$suite" != unstable ] && [[ $suite != *-backports ]]; then
      echo "deb [signed-by=$keyring] http://deb.debian.org/debian $suite-updates main contrib"
      echo "deb [signed-by=$keyring] http://deb.debian.org/debian-security $suite-security main contrib"
    fi
  } >"$dir/sources.list"
  # shellcheck disable=SC2046
  apt-get $(apt_options "$suite") update -qq >&2
  lists_read[$suite]=yes
}

# The kernel package that METAPACKAGE of SUITE depends on.
kernel_of() {
  local suite=$1 meta=$2
  # shellcheck disable=SC2046
  apt-cache $(apt_options "$suite") depends "$meta" 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}

# Downloads PACKAGE of SUITE into the current folder and unpacks it there.
unpack() {
  local suite=$1 package=$2
  # shellcheck disable=SC2046
  apt-get $(apt_options "$suite") download -qq "$package" >&2
  dpkg-deb -x "$package"_*.deb .
  rm -f "$package"_*.deb
}

complete() {
  ls "$1"/boot/vmlinuz-* >/dev/null 2>&1 && ls "$1"/lib/modules/*/modules.dep >/dev/null 2>&1
}

# Runs this script's strict form of a command (which stops at the first
# failure) and prints what it prints; where it fails, says which request is
# skipped and why (the archive's last word) and prints nothing.
attempt() {
  local what=$1 log out
  shift
  log=$(mktemp)
  if out=$(bash "$0" "$@" 2>"$log"); then
    cat "$log" >&2
    rm -f "$log"
    echo "$out"
    return 0
  fi
  echo "skip $what: $(grep -v '^$' "$log" | tail -n 1)" >&2
  rm -f "$log"
}

case "$command" in
unpack)
  attempt "$*" unpack-strict "$cache" "$@"
  exit 0
  ;;
kernels)
  trees=()
  for wanted in "$@"; do
    tree=$(attempt "$wanted" kernel-strict "$cache" "$wanted")
    [ -z "$tree" ] || trees+=("$tree")
  done
  echo "${trees[*]}"
  exit 0
  ;;
unpack-strict)
  suite=$1 folder="$cache/$2"
  shift
  if [ "$(cat "$folder/.unpacked" 2>/dev/null)" != "$suite $*" ]; then
    apt_lists "$suite"
    rm -rf "$folder"
    mkdir -p "$folder"
    for package in "$@"; do
      (cd "$folder" && unpack "$suite" "$package")
    done
    echo "$suite $*" >"$folder/.unpacked"
  fi
  echo "$folder"
  exit 0
  ;;
kernel-strict) ;;
*)
  echo "usage: debian_archive.sh kernels|unpack CACHE ..." >&2
  exit 2
  ;;
esac

wanted=$1
suite=${wanted%%:*} meta=${wanted#*:}
# A tree already unpacked for this suite's metapackage is used as it is:
# the lists need not be read again.
record="$cache/$suite-$meta"
if [ -r "$record" ] && complete "$(cat "$record")"; then
  cat "$record"
  exit 0
fi
apt_lists "$suite"
package=$(kernel_of "$suite" "$meta")
[ -n "$package" ] || { echo "no kernel package behind $meta in $suite" >&2; exit 1; }
tree="$cache/$package"
if ! complete "$tree"; then
  rm -rf "$tree"
  mkdir -p "$tree"
  (
    cd "$tree"
    unpack "$suite" "$package"
    release=${package#linux-image-}
    # Newer kernels split the image package: the kernel, its modules and
    # the modules' lists come in packages of their own, under usr/lib.
    if ! ls boot/vmlinuz-* >/dev/null 2>&1; then
      for part in linux-binary linux-modules linux-base; do
        unpack "$suite" "$part-$release"
      done
    fi
    if [ -d "usr/lib/modules/$release" ] && [ ! -d "lib/modules/$release" ]; then
      mkdir -p lib/modules
      mv "usr/lib/modules/$release" "lib/modules/$release"
    fi
    if ! ls boot/vmlinuz-* >/dev/null 2>&1; then
      mkdir -p boot
      mv "lib/modules/$release/vmlinuz" "boot/vmlinuz-$release"
    fi
    depmod -b . "$release"
  )
  complete "$tree" || { echo "$package did not unpack into a kernel and its modules" >&2; exit 1; }
fi
echo "$tree" >"$record"
echo "$tree"
