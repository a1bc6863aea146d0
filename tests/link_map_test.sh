#!/usr/bin/env bash
# The executable is linked with musl and nothing of the C++ library: no
# member of libstdc++ or libsupc++ is pulled into the link, and no operator
# new, exception or type-information symbol is in the executable.
# Usage: link_map_test.sh EXECUTABLE NM
set -euo pipefail
executable=$1 nm=$2
map=$executable.map
fail() { echo "$*"; exit 1; }
[ -f "$map" ] || fail "no link map at $map"

grep -qE '^LOAD .*-linux-musl[^/]*/libc\.a$' "$map" || fail "the link did not take musl's libc.a"
members=$(grep -oE '[^ ]*lib(stdc|supc)\+\+\.a\([^)]*\)' "$map" | sort -u || true)
[ -z "$members" ] || fail "members of the C++ library were linked in: $members"
# glibc's libc.a lies in a folder named by a GNU triplet (x86_64-linux-gnu,
# arm-linux-gnueabihf, mips64el-linux-gnuabi64, ...), or in a cross
# toolchain's sysroot below one; musl's in one whose triplet ends in -musl.
glibc=$(grep -oE '^[^ ]*/[^/ ]*-linux-gnu[^/ ]*/(lib/)?libc\.a\([^)]*\)' "$map" | sort -u || true)
[ -z "$glibc" ] || fail "members of glibc were linked in: $glibc"
symbols=$("$nm" "$executable" | grep -E ' (_Znw|_Zna|_Zdl|_Zda|__cxa_|__gxx_personality|_ZTI|_ZTV)' || true)
[ -z "$symbols" ] || fail "C++ library symbols in the executable: $symbols"
echo "linked with musl's libc.a; nothing of libstdc++, libsupc++ or glibc"
