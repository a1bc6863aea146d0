#!/bin/busybox sh
# The first process of the virtual machine that kernel_matrix_test.sh
# boots: runs the end-to-end tests named in /filter on this kernel and
# prints "ok matrix: ..." with the count that passed, or "not ok TEST" for
# each that failed, then "done".
/bin/busybox mkdir -p /proc /sys /dev /tmp
/bin/busybox --install -s /bin
# This machine's own programs first, busybox's where there are none.
export PATH=/usr/sbin:/usr/bin:/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
# The tests' folders go on a tmpfs of their own: /tmp may hold the
# executables, at the paths they were built at.
mkdir -p /scratch
mount -t tmpfs -o size=75% tmpfs /scratch
export TMPDIR=/scratch
# Emulated, a test's own thread may not run for most of a second: the
# races hold the program longer.
export COPYFILE_TEST_HOLD_MICROSECONDS=3000000
exec >/dev/console 2>&1
while read -r module; do
  insmod "/lib/modules/$module" 2>/tmp/insmod || echo "not ok module: $module: $(cat /tmp/insmod)"
done </lib/modules/order
ip link set lo up
echo "kernel $(uname -r)"

cd /scratch
"$(cat /tests)" --gtest_filter="$(cat /filter)" --gtest_repeat="$(cat /repeat)" >/tmp/log 2>&1
grep -E '^\[  FAILED  \] [A-Za-z]' /tmp/log | sed 's/^\[  FAILED  \] /not ok matrix: /' | sort -u
summary=$(grep -E '^\[  PASSED  \]|^\[  SKIPPED \] [0-9]|^\[==========\]' /tmp/log | tr '\n' ' ')
if grep -q '^\[  PASSED  \]' /tmp/log; then
  echo "ok matrix: $summary"
else
  echo "not ok matrix: no summary: $(tail -n 5 /tmp/log | tr '\n' ' ')"
fi
grep -E '^\[  SKIPPED \] [A-Za-z]' /tmp/log | head -n 20
# What each failure said, for the log.
grep -A 6 -E ': Failure$' /tmp/log | cut -c1-300 | head -n 120
echo done
sync
poweroff -f
