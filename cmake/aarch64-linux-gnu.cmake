# Cross-builds for 64-bit ARM with Debian's cross toolchain
# (g++-aarch64-linux-gnu libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross).
# The executables run here under qemu-user-static, through binfmt_misc or
# the emulator named below.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The test programs link the C library dynamically: the emulator finds the
# target's loader and libraries under the cross toolchain's root.
find_program(COPYFILE_QEMU_AARCH64 qemu-aarch64-static)
if(COPYFILE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${COPYFILE_QEMU_AARCH64} -L ${CMAKE_FIND_ROOT_PATH})
endif()
