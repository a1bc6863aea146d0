#!/usr/bin/env bash
# What a user installs: `cmake --install` into a prefix, and the Debian
# package unpacked into a scratch root; both must give a command that copies
# and its manual page.
# Usage: packaging_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A real copy with the installed command: content and mode must arrive.
check_copy() {
  local command=$1
  printf 'packaged bytes\n' >"$scratch/src"
  chmod 0751 "$scratch/src"
  out=$("$command" "$scratch/src" "$scratch/dst")
  [ -z "$out" ] || { echo "$command printed: $out"; exit 1; }
  cmp -s "$scratch/src" "$scratch/dst" || { echo "$command: the copy differs"; exit 1; }
  [ "$(stat -c %a "$scratch/dst")" = 751 ] || { echo "$command: mode $(stat -c %a "$scratch/dst")"; exit 1; }
  rm -f "$scratch/dst"
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for file in bin/copyfile share/man/man1/copyfile.1; do
  [ -f "$scratch/prefix/$file" ] || { echo "cmake --install did not install $file"; exit 1; }
done
check_copy "$scratch/prefix/bin/copyfile"
echo "install: bin/copyfile and share/man/man1/copyfile.1"

command -v dpkg-deb >/dev/null || { echo "skipped the package: dpkg-deb is not installed"; exit 77; }
(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
package=$(ls "$scratch"/package/copyfile_*.deb)
for field in Package Version Maintainer Description Section Architecture; do
  [ -n "$(dpkg-deb -f "$package" "$field")" ] || { echo "the package has no $field"; exit 1; }
done
[ "$(dpkg-deb -f "$package" Version)" = "$version" ] || { echo "package version $(dpkg-deb -f "$package" Version)"; exit 1; }
dpkg-deb -x "$package" "$scratch/root"
[ -f "$scratch/root/usr/share/man/man1/copyfile.1" ] || { echo "the package has no manual page"; exit 1; }
grep -qF "copyfile $version" "$scratch/root/usr/share/man/man1/copyfile.1" ||
  { echo "the packaged manual page does not name version $version"; exit 1; }
check_copy "$scratch/root/usr/bin/copyfile"
echo "package: $(basename "$package") unpacks to a working copyfile and its manual page"
