#pragma once

#include <string_view>

#include "support/failure.h"
#include "support/owned_text.h"

// The system's text for an error number, independent of locale and C library:
// "no such file or directory" for ENOENT; "errno N" for a number without one.
OwnedText ErrorText(int number);

// The failure of a file-system call on PATH, with the text
// "OPERATION PATH: TEXT", e.g. "open conf/a.txt: permission denied", with
// PATH shown printable (see AppendPrintablePath).
Failure SystemFailure(std::string_view operation, std::string_view path, int number);
