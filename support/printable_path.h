#pragma once

#include <string>
#include <string_view>

// Appends `path` to `text` as a message shows it: each control byte (0x01 to
// 0x1f, and 0x7f) as "\x" and two lower-case hexadecimal digits, every other
// byte as it is. A file name can then neither break a one-line message in
// two nor send escape sequences to the terminal that shows it; names in any
// encoding, backslashes included, read as they were given.
void AppendPrintablePath(std::string& text, std::string_view path);
