#pragma once

// Makes the process safe to copy in; call first thing in main.
// - A standard stream (0, 1 or 2) that the caller left closed is opened on
//   /dev/null, so that no file the copy opens can take its number and a
//   message meant for standard output can never land in a copied file.
// - SIGXFSZ is ignored, so that a write past the file size limit fails with
//   EFBIG and is reported, instead of killing the process silently.
void PrepareProcess();
