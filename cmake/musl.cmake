# Links the copyfile executable statically with musl rather than glibc:
# glibc's static start-up costs more than the copy of a small file, and its
# executable is ten times the size. The runtime sources are compiled a
# second time for it, against musl's C headers and the C++ library's own
# headers (only those that need nothing of the C library's locale); the
# tests, the sanitizers and the fuzzers keep glibc.
#
# copyfile_use_musl(TARGET) sets TARGET up so, and COPYFILE_LIBC says which
# C library the executable links: musl, or glibc where musl is missing or
# the build is not static.

set(COPYFILE_LIBC_WANTED auto CACHE STRING "C library of the copyfile executable: auto, musl or glibc")
set_property(CACHE COPYFILE_LIBC_WANTED PROPERTY STRINGS auto musl glibc)

# musl as Debian installs it (package musl-dev, or musl-dev:ARCH for a
# foreign architecture): the C headers, the static C library, its start
# files and the specs file that points gcc's driver at them, in folders
# named by the row of architectures.cmake that COPYFILE_DEB_ARCH chose.
# Clang reads no specs: it is handed the same start files and library
# itself, with the compiler's own runtime library (libgcc, or
# compiler-rt's builtins) that its driver names.
set(COPYFILE_LIBC glibc)
set(COPYFILE_MUSL_INCLUDE /usr/include/${COPYFILE_ARCH_MUSL})
set(COPYFILE_MUSL_LIB /usr/lib/${COPYFILE_ARCH_MUSL})
set(COPYFILE_MUSL_SPECS ${COPYFILE_MUSL_LIB}/musl-gcc.specs)
set(COPYFILE_MUSL_RUNTIME "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  foreach(rtlib IN ITEMS "" --rtlib=compiler-rt)
    execute_process(COMMAND ${CMAKE_C_COMPILER} ${rtlib} -print-libgcc-file-name
                    OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(IS_ABSOLUTE "${runtime}" AND EXISTS "${runtime}")
      set(COPYFILE_MUSL_RUNTIME ${runtime})
      break()
    endif()
  endforeach()
endif()
if(CMAKE_CROSSCOMPILING)
  set(COPYFILE_MUSL_PACKAGE musl-dev:${COPYFILE_DEB_ARCH})
else()
  set(COPYFILE_MUSL_PACKAGE musl-dev)
endif()
set(musl_why "")
if(NOT COPYFILE_STATIC)
  set(musl_why "the build is not static")
elseif(COPYFILE_LIBC_WANTED STREQUAL "glibc")
  set(musl_why "COPYFILE_LIBC_WANTED is glibc")
elseif(NOT EXISTS ${COPYFILE_MUSL_LIB}/libc.a OR NOT EXISTS ${COPYFILE_MUSL_SPECS}
       OR NOT EXISTS ${COPYFILE_MUSL_INCLUDE}/stdlib.h)
  set(musl_why "musl for ${COPYFILE_DEB_ARCH} is not installed (package ${COPYFILE_MUSL_PACKAGE})")
elseif(NOT CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  set(musl_why "the musl build knows gcc's and Clang's drivers, not ${CMAKE_CXX_COMPILER_ID}'s")
elseif(NOT CMAKE_C_COMPILER_ID STREQUAL CMAKE_CXX_COMPILER_ID)
  set(musl_why "the executable is linked by the C compiler (${CMAKE_C_COMPILER_ID}), which is not \
the C++ one (${CMAKE_CXX_COMPILER_ID}): set CC to match CXX")
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT COPYFILE_MUSL_RUNTIME)
  set(musl_why "Clang names no runtime library to link with musl (libgcc.a, package \
libgcc-dev, or compiler-rt's builtins, package libclang-rt-dev)")
else()
  set(COPYFILE_LIBC musl)
endif()
if(COPYFILE_LIBC_WANTED STREQUAL "musl" AND NOT COPYFILE_LIBC STREQUAL "musl")
  message(FATAL_ERROR "copyfile cannot link with musl: ${musl_why}")
endif()
if(COPYFILE_LIBC STREQUAL "musl")
  message(STATUS "copyfile executable: static, linked with musl (${COPYFILE_MUSL_LIB})")
elseif(COPYFILE_STATIC)
  message(STATUS "copyfile executable: static, linked with glibc, since ${musl_why}")
else()
  message(STATUS "copyfile executable: dynamic, linked with glibc, since ${musl_why}")
endif()

function(copyfile_use_musl target)
  # The C++ library's header folders, without the C library's: with
  # -nostdinc, only these and musl's are searched, the C++ ones first, as
  # their <cstdlib> and the like include the C headers that follow them.
  set(include_options -nostdinc)
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(dir MATCHES "/c\\+\\+/")
      list(APPEND include_options "SHELL:-isystem ${dir}")
    endif()
  endforeach()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                    OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(APPEND compiler_include /include)
  else()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                    OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  list(APPEND include_options "SHELL:-isystem ${compiler_include}"
       "SHELL:-isystem ${COPYFILE_MUSL_INCLUDE}")
  target_compile_options(${target} PRIVATE ${include_options}
    # libstdc++'s Linux configuration asks glibc's version, which musl does
    # not define; no glibc feature is there to be had.
    "-D__GLIBC_PREREQ(major,minor)=0")
  # Linked by the C driver: nothing of the C++ library can be pulled in,
  # and a symbol of it that the code came to need fails the link.
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,-Map=$<TARGET_FILE:${target}>.map)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # What the specs give gcc, in the order a link needs: the start files
    # before the objects, the libraries and the closing start file after.
    target_link_options(${target} PRIVATE -static -nostdlib
                        ${COPYFILE_MUSL_LIB}/crt1.o ${COPYFILE_MUSL_LIB}/crti.o)
    target_link_libraries(${target} PRIVATE ${COPYFILE_MUSL_LIB}/libc.a ${COPYFILE_MUSL_RUNTIME}
                          ${COPYFILE_MUSL_LIB}/libc.a ${COPYFILE_MUSL_LIB}/crtn.o)
  else()
    target_link_options(${target} PRIVATE -static -specs=${COPYFILE_MUSL_SPECS})
  endif()
  # The part that is to be made read-only after relocation ends on a page
  # boundary of its own, which pads the file by up to a page: up to 64 KiB
  # where the linker counts in pages of that size (arm64, ppc64el,
  # mips64el). A static executable has no loader to make that part
  # read-only (musl's start-up of one makes no mprotect call), so nothing
  # is lost by not marking it.
  target_link_options(${target} PRIVATE -Wl,-z,norelro)
endfunction()
