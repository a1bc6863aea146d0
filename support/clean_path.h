#pragma once

#include <string_view>

#include "support/owned_text.h"

// Returns the shortest path naming the same file as `path` by lexical rules
// alone (the Plan 9 rules): runs of slashes become one, "." elements go,
// an inner ".." goes with the element before it, ".." at the root goes, and
// only the root keeps a trailing slash. An empty result becomes ".".
// Symbolic links are not consulted.
// Should memory run out, the result says so (LostBytes) and must not be used.
OwnedText CleanPath(std::string_view path);
