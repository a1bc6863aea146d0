# musl for x86-64 as Debian installs it (package musl-dev): the C headers,
# the static C library and the specs file that points gcc's driver at them.
set(COPYFILE_MUSL_INCLUDE /usr/include/x86_64-linux-musl)
set(COPYFILE_MUSL_LIB /usr/lib/x86_64-linux-musl)
set(COPYFILE_MUSL_SPECS ${COPYFILE_MUSL_LIB}/musl-gcc.specs)
set(COPYFILE_MUSL_PACKAGE musl-dev)
