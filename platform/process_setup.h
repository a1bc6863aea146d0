#pragma once

// Makes the process safe to copy in; call first thing in main.
// - A standard stream (0, 1 or 2) that the caller left closed is held by a
//   placeholder, so that no file the copy opens can take its number and a
//   message meant for standard output can never land in a copied file. The
//   placeholder cannot be opened by name (/dev/stdin, /proc/self/fd/0) and
//   swallows nothing: writing to it fails at once.
// - SIGXFSZ and SIGPIPE are ignored, so that a write past the file size
//   limit or into a pipe that nobody reads fails with EFBIG or EPIPE and is
//   reported, instead of killing the process silently.
void PrepareProcess();
