#!/usr/bin/env bash
# Builds copyfile with GCC, and then with that release's Clang, in a clean
# chroot of another Debian release, and runs its tests there with each, but
# those that TESTS_SKIP (a ctest -E expression) names:
#
#   release_chroot.sh RELEASE CACHE [TESTS_SKIP]
#
# The chroot is made by mmdebstrap from Debian's archive, with the packages
# below, and kept in CACHE as a tarball named by the release and a digest of
# that list, so a changed list makes a new one; a tarball older than a week
# is made anew, as the release moves. Each run unpacks it afresh into a
# folder of its own and copies the sources in, in a mount namespace of its
# own, so that no mount outlives the run, and removes the folder after.
set -euo pipefail
release=$1 cache=$2 skip=${3:-}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

packages=(g++ clang cmake make musl-dev libgtest-dev libgmock-dev googletest strace file util-linux
          e2fsprogs xfsprogs btrfs-progs squashfs-tools erofs-utils fuse3 libfuse3-dev pkg-config
          bindfs groff-base man-db lintian)
digest=$(printf '%s\n' "${packages[@]}" | sha256sum | cut -c1-12)
tarball=$cache/chroot-$release-$digest.tar
mkdir -p "$cache"
if [ ! -s "$tarball" ] || [ -n "$(find "$tarball" -mtime +7)" ]; then
  rm -f "$cache"/chroot-"$release"-*.tar
  echo "making a $release chroot with mmdebstrap"
  log=$(mktemp)
  # A mirror that is a snapshot serves sid's Release file past its
  # Valid-Until date; its signature is still checked.
  if ! mmdebstrap --quiet --variant=apt --format=tar \
    --aptopt='Acquire::Check-Valid-Until "false"' --include="$(
    IFS=,
    echo "${packages[*]}"
  )" "$release" "$tarball.part" http://deb.debian.org/debian >"$log" 2>&1; then
    # The archive is not this project's: a release it cannot give now is
    # left out with its reason, as the virtual machines' kernels are.
    cat "$log" >&2
    echo "skip $release chroot: $(grep -E '^E:' "$log" | tail -n 1 || tail -n 1 "$log")"
    rm -f "$log" "$tarball.part"
    exit 0
  fi
  rm -f "$log"
  mv "$tarball.part" "$tarball"
fi

root=$(mktemp -d /var/tmp/copyfile-chroot.XXXXXX)
trap 'rm -rf --one-file-system "$root"' EXIT
tar -xf "$tarball" -C "$root"
mkdir -p "$root/src"
git -C "$source_dir" ls-files -z | (cd "$source_dir" && xargs -0 cp --parents -t "$root/src")
cp /etc/resolv.conf "$root/etc/" 2>/dev/null || true

unshare --mount --propagation private bash -euo pipefail -c '
  root=$1 skip=$2
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount -t tmpfs tmpfs "$root/tmp"
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    bash -euo pipefail -c "
      cd /src
      echo \"\$(. /etc/os-release && echo \"\$PRETTY_NAME\"), \$(g++ --version | head -n 1)\"
      cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCOPYFILE_LIBC_WANTED=musl >/dev/null
      cmake --build build -j2
      ctest --test-dir build --output-on-failure -j2 \${0:+-E \"\$0\"}
      echo \"\$(clang --version | head -n 1)\"
      CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release \\
        -DCOPYFILE_LIBC_WANTED=musl >/dev/null
      cmake --build build-clang -j2
      ctest --test-dir build-clang --output-on-failure -j2 \${0:+-E \"\$0\"}
    " "$skip"
' bash "$root" "$skip"
