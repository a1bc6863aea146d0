# musl for 64-bit ARM as Debian installs it for a foreign architecture
# (dpkg --add-architecture arm64, then package musl-dev:arm64), used with
# the cross compiler of cmake/aarch64-linux-gnu.cmake.
set(COPYFILE_MUSL_INCLUDE /usr/include/aarch64-linux-musl)
set(COPYFILE_MUSL_LIB /usr/lib/aarch64-linux-musl)
set(COPYFILE_MUSL_SPECS ${COPYFILE_MUSL_LIB}/musl-gcc.specs)
set(COPYFILE_MUSL_PACKAGE musl-dev:arm64)
