#pragma once

#include <sys/stat.h>

// Whether two statuses are of one file. On one device the inode number
// decides. On two devices one file may be seen through another view of it
// (an overlay's merged folder and its upper folder, a bindfs, NFS or SMB
// mount of a local folder), with the same inode number, size and times,
// though a view may keep the times on a coarser clock (SMB in steps of
// 100 ns): the times are compared at the coarser of the two clocks. A view
// that shows the modification time as the change time (Samba's) says
// nothing of the change time, which is then not compared.
bool IsSameFile(const struct stat& a, const struct stat& b);
