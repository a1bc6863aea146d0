#include "support/printable_path.h"

namespace {

bool IsControl(unsigned char byte) {
    return byte < 0x20 || byte == 0x7f;
}

} // namespace

void AppendPrintablePath(std::string& text, std::string_view path) {
    constexpr std::string_view kHexDigits = "0123456789abcdef";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (!IsControl(byte)) {
            text += c;
            continue;
        }
        text += "\\x";
        text += kHexDigits[byte >> 4U];
        text += kHexDigits[byte & 0xfU];
    }
}
