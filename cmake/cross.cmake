# Cross builds for another Debian architecture, named by COPYFILE_ARCH
# (armhf, arm64, i386, ...: the rows of architectures.cmake), with Debian's
# cross toolchain for it (packages g++-TRIPLET, libc6-dev-ARCH-cross,
# libstdc++-12-dev-ARCH-cross) and its musl (musl-dev:ARCH, after
# dpkg --add-architecture ARCH). The executables run here under
# qemu-user-static, through binfmt_misc or the emulator named below.
if(NOT COPYFILE_ARCH)
  message(FATAL_ERROR "cmake/cross.cmake needs COPYFILE_ARCH, a Debian architecture such as armhf")
endif()
# The compiler checks configure projects of their own, which see only the
# variables named here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES COPYFILE_ARCH)
include(${CMAKE_CURRENT_LIST_DIR}/architectures.cmake)
copyfile_architecture(${COPYFILE_ARCH})

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${COPYFILE_ARCH_PROCESSOR})

set(CMAKE_C_COMPILER ${COPYFILE_ARCH_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${COPYFILE_ARCH_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${COPYFILE_ARCH_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The test programs link the C library dynamically: the emulator finds the
# target's loader and libraries under the cross toolchain's root. Not for
# i386: qemu-i386 (7.2) hangs a dynamically linked glibc program in fork,
# both parent and child, so there they link statically.
if(COPYFILE_ARCH STREQUAL "i386")
  set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
endif()
find_program(COPYFILE_QEMU qemu-${COPYFILE_ARCH_QEMU}-static)
if(COPYFILE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${COPYFILE_QEMU} -L ${CMAKE_FIND_ROOT_PATH})
endif()
