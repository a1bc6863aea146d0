#!/usr/bin/env bash
# What a user installs: `cmake --install` into a prefix, the Debian package
# (which lintian must pass without an error or a warning) and the release
# archive with its checksums. Two builds of the same sources with the same
# SOURCE_DATE_EPOCH must give the same bytes.
# Usage: packaging_test.sh SOURCE_DIR BUILD_DIR VERSION DEB_ARCH MACHINE [CMAKE_ARGUMENT...]
# (amd64 x86_64; or, for another architecture, armhf armv7l and the
# arguments that choose its cross toolchain, -DCMAKE_TOOLCHAIN_FILE=... and
# -DCOPYFILE_ARCH=armhf: its executables then run under qemu-user-static
# through binfmt_misc.)
set -euo pipefail
source_dir=$1 build=$2 version=$3 deb_arch=$4 processor=$5
shift 5
cross=("$@")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$*"; exit 1; }

# A real copy with an installed command: content and mode must arrive.
check_copy() {
  local command=$1
  printf 'packaged bytes\n' >"$scratch/src"
  chmod 0751 "$scratch/src"
  out=$("$command" "$scratch/src" "$scratch/dst")
  [ -z "$out" ] || fail "$command printed: $out"
  cmp -s "$scratch/src" "$scratch/dst" || fail "$command: the copy differs"
  [ "$(stat -c %a "$scratch/dst")" = 751 ] || fail "$command: mode $(stat -c %a "$scratch/dst")"
  rm -f "$scratch/dst"
}

# The files a user's system gets, under ROOT.
check_tree() {
  local root=$1
  for file in bin/copyfile share/man/man1/copyfile.1.gz share/doc/copyfile/copyright \
              share/doc/copyfile/changelog.gz; do
    [ -f "$root/$file" ] || fail "$root lacks $file"
  done
  zcat "$root/share/man/man1/copyfile.1.gz" | grep -qF "copyfile $version" ||
    fail "the manual page does not name version $version"
  zcat "$root/share/doc/copyfile/changelog.gz" | head -n 1 | grep -qF "copyfile ($version)" ||
    fail "the changelog's latest entry is not version $version"
  check_copy "$root/bin/copyfile"
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_tree "$scratch/prefix"
if command -v man >/dev/null; then
  found=$(MANPATH="$scratch/prefix/share/man" man -w copyfile)
  [ "$found" = "$scratch/prefix/share/man/man1/copyfile.1.gz" ] || fail "man finds: $found"
fi
echo "install: bin/copyfile, its manual page, changelog and copyright; man finds the page"

command -v dpkg-deb >/dev/null || { echo "skipped the package: dpkg-deb is not installed"; exit 77; }

# The package and the archive, from a build of their own; twice, to compare.
release() {
  export SOURCE_DATE_EPOCH=1765843200
  cmake -S "$source_dir" -B "$1" -DCMAKE_BUILD_TYPE=Release -DCOPYFILE_TESTS=OFF "${cross[@]}" >/dev/null
  cmake --build "$1" -j2 --target package >/dev/null
}
release "$scratch/first"
release "$scratch/second"
first=$scratch/first
package=$first/copyfile_${version}_${deb_arch}.deb
archive=$first/copyfile-$version-linux-$processor.tar.gz
sums=SHA256SUMS-$processor
# An RPM package too, for x86-64 and arm64, where rpmbuild is installed.
rpm_package=
if [[ $deb_arch =~ ^(amd64|arm64)$ ]] && command -v rpmbuild >/dev/null; then
  rpm_package=$first/copyfile-$version-1.$processor.rpm
fi
for name in "$(basename "$package")" "$(basename "$archive")" ${rpm_package:+"$(basename "$rpm_package")"} "$sums"; do
  cmp -s "$first/$name" "$scratch/second/$name" || fail "two builds differ in $name"
done
echo "reproducible: the packages, the archive and $sums are byte for byte the same twice"

(cd "$first" && sha256sum --quiet -c "$sums") || fail "$sums does not match"
expected=2
[ -z "$rpm_package" ] || expected=3
[ "$(wc -l <"$first/$sums")" = "$expected" ] || fail "$sums should cover the packages and the archive"

for field in Package Version Maintainer Description Section Architecture; do
  [ -n "$(dpkg-deb -f "$package" "$field")" ] || fail "the package has no $field"
done
[ "$(dpkg-deb -f "$package" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$package" Version)"
[ "$(dpkg-deb -f "$package" Architecture)" = "$deb_arch" ] ||
  fail "package architecture $(dpkg-deb -f "$package" Architecture)"
dpkg-deb -x "$package" "$scratch/root"
check_tree "$scratch/root/usr"
[ -f "$scratch/root/usr/share/lintian/overrides/copyfile" ] || fail "the package has no lintian override"
echo "package: $(basename "$package") unpacks to a working copyfile with its documents"

mkdir "$scratch/unpacked"
tar -xzf "$archive" -C "$scratch/unpacked"
top=$scratch/unpacked/copyfile-$version-linux-$processor
for file in copyfile copyfile.1 README.md LICENSE; do
  [ -f "$top/$file" ] || fail "the archive lacks $file"
done
check_copy "$top/copyfile"
echo "archive: $(basename "$archive") holds a working copyfile, its manual page, README and LICENSE"

if [ -n "$rpm_package" ]; then
  [ "$(rpm -qp --qf '%{VERSION} %{ARCH}' "$rpm_package" 2>/dev/null)" = "$version $processor" ] ||
    fail "the RPM says $(rpm -qp --qf '%{VERSION} %{ARCH}' "$rpm_package" 2>/dev/null)"
  rpm -qp --changelog "$rpm_package" 2>/dev/null | grep -qF -- "- $version-1" ||
    fail "the RPM's changelog does not name $version"
  mkdir "$scratch/rpmroot"
  (cd "$scratch/rpmroot" && rpm2cpio "$rpm_package" | cpio -idm --quiet)
  check_tree "$scratch/rpmroot/usr"
  [ ! -e "$scratch/rpmroot/usr/share/lintian" ] || fail "the RPM holds the lintian override"
  echo "RPM: $(basename "$rpm_package") unpacks to a working copyfile with its documents"
  if command -v rpmlint >/dev/null; then
    # The static executable is filtered by the project's rpmlintrc; an
    # unsigned package is what a build makes, signing is the publisher's.
    findings=$(rpmlint -r "$source_dir/packaging/copyfile.rpmlintrc" "$rpm_package" 2>&1 |
      grep -E '^copyfile\.[^:]+: E: ' | grep -v ': E: no-signature$' || true)
    [ -z "$findings" ] || fail "rpmlint finds errors: $findings"
    echo "rpmlint: no errors beyond the unsigned package"
  fi
fi

if ! command -v lintian >/dev/null; then
  echo "skipped lintian: it is not installed (apt-get install lintian)"
  exit 77
fi
# Its notes on standard error (such as one about running as root) are not findings.
if ! report=$(lintian --fail-on error,warning "$package" 2>"$scratch/lintian.err"); then
  printf 'lintian finds errors or warnings:\n%s\n' "$report"
  cat "$scratch/lintian.err"
  exit 1
fi
echo "lintian: no errors, no warnings${report:+; it says:}"
[ -z "$report" ] || printf '%s\n' "$report"
