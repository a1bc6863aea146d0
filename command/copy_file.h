#pragma once

#include <string_view>

#include "support/failure.h"

// Copies the content of the file at `src` to `dst`, creating `dst` or
// overwriting it in place, then gives `dst` the permission bits of `src`.
// Both paths are cleaned lexically first and appear cleaned in any failure.
Failure CopyFile(std::string_view src, std::string_view dst);
