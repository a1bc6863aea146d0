# The Debian architectures copyfile is built for, one row each:
#   Debian name | processor (GNU) | GNU triplet | musl's folder name | uname -m | qemu-user name
# The GNU triplet names the cross compiler and its root (/usr/TRIPLET); musl
# for a foreign architecture lies under /usr/lib/MUSL and /usr/include/MUSL
# (package musl-dev:ARCH); uname -m names the release archive, as the
# machine it runs on names itself.
set(COPYFILE_ARCHITECTURES
  "amd64|x86_64|x86_64-linux-gnu|x86_64-linux-musl|x86_64|x86_64"
  "arm64|aarch64|aarch64-linux-gnu|aarch64-linux-musl|aarch64|aarch64"
  "armhf|arm|arm-linux-gnueabihf|arm-linux-musleabihf|armv7l|arm"
  "armel|arm|arm-linux-gnueabi|arm-linux-musleabi|armv5tel|arm"
  "i386|i686|i686-linux-gnu|i386-linux-musl|i686|i386"
  "ppc64el|powerpc64le|powerpc64le-linux-gnu|powerpc64le-linux-musl|ppc64le|ppc64le"
  "s390x|s390x|s390x-linux-gnu|s390x-linux-musl|s390x|s390x"
  "mips64el|mips64el|mips64el-linux-gnuabi64|mips64el-linux-musl|mips64|mips64el")

# Sets COPYFILE_ARCH_PROCESSOR, _TRIPLET, _MUSL, _UNAME and _QEMU for the
# Debian architecture ARCH, or stops configuring with the names it knows.
function(copyfile_architecture arch)
  set(known "")
  foreach(row IN LISTS COPYFILE_ARCHITECTURES)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(APPEND known ${name})
    if(name STREQUAL arch)
      list(GET fields 1 processor)
      list(GET fields 2 triplet)
      list(GET fields 3 musl)
      list(GET fields 4 uname)
      list(GET fields 5 qemu)
      set(COPYFILE_ARCH_PROCESSOR ${processor} PARENT_SCOPE)
      set(COPYFILE_ARCH_TRIPLET ${triplet} PARENT_SCOPE)
      set(COPYFILE_ARCH_MUSL ${musl} PARENT_SCOPE)
      set(COPYFILE_ARCH_UNAME ${uname} PARENT_SCOPE)
      set(COPYFILE_ARCH_QEMU ${qemu} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  list(JOIN known ", " known)
  message(FATAL_ERROR "copyfile knows no Debian architecture '${arch}'; it knows ${known}")
endfunction()

# The Debian architecture of a native build: dpkg's word where dpkg is
# there, else the first row of the processor.
function(copyfile_native_architecture out)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR arch STREQUAL "")
    foreach(row IN LISTS COPYFILE_ARCHITECTURES)
      string(REPLACE "|" ";" fields "${row}")
      list(GET fields 1 processor)
      if(processor STREQUAL CMAKE_SYSTEM_PROCESSOR)
        list(GET fields 0 arch)
        break()
      endif()
    endforeach()
  endif()
  if(arch STREQUAL "")
    message(FATAL_ERROR "copyfile knows no Debian architecture for the processor ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(${out} ${arch} PARENT_SCOPE)
endfunction()
