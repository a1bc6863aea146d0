#pragma once

#include <string_view>

#include "support/owned_text.h"

// Appends `path` to `text` as a message shows it: each control byte (0x01 to
// 0x1f, 0x7f, and 0x80 to 0x9f where it is not part of a well-formed UTF-8
// sequence) as "\x" and two lower-case hexadecimal digits, and so each byte
// of the UTF-8 form of a C1 control (U+0080 to U+009F), of the line and
// paragraph separators (U+2028, U+2029) and of the bidirectional controls
// (U+202A to U+202E, U+2066 to U+2069); every other byte, and every other
// UTF-8 sequence, as it is. A file name can then neither break a one-line
// message in two, nor send escape sequences to the terminal that shows it,
// nor reorder what the reader sees; names in any encoding, backslashes
// included, read as they were given.
void AppendPrintablePath(OwnedText& text, std::string_view path);
