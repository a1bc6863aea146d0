#include "support/printable_path.h"

#include <cstddef>

namespace {

bool IsContinuation(unsigned char byte) {
    return (byte & 0xc0U) == 0x80;
}

// The length of the well-formed UTF-8 sequence at the start of `bytes`, or 0
// if none starts there (RFC 3629: no overlong forms, no surrogates, nothing
// past U+10FFFF).
size_t Utf8SequenceLength(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    size_t length = 0;
    unsigned char low = 0x80; // the range of the second byte
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (bytes.size() < length) {
        return 0;
    }
    const auto second = static_cast<unsigned char>(bytes[1]);
    if (second < low || second > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (!IsContinuation(static_cast<unsigned char>(bytes[i]))) {
            return 0;
        }
    }
    return length;
}

// C0 controls and DEL; and 0x80 to 0x9f, which an 8-bit terminal takes for
// C1 controls (0x9b starts an escape sequence, as ESC [ does).
bool IsControl(unsigned char byte) {
    return byte < 0x20 || (byte >= 0x7f && byte <= 0x9f);
}

// Well-formed sequences that act on how text is laid out rather than show a
// character: the C1 controls U+0080 to U+009F (C2 80 to C2 9F), the line
// and paragraph separators U+2028 and U+2029, which split a line for many
// readers, and the bidirectional embeddings, overrides and isolates U+202A
// to U+202E and U+2066 to U+2069, which reorder what the reader sees.
bool IsLayoutControl(std::string_view sequence) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(sequence[i]); };
    if (sequence.size() == 2) {
        return byte(0) == 0xc2 && byte(1) <= 0x9f;
    }
    if (sequence.size() != 3 || byte(0) != 0xe2) {
        return false;
    }
    const bool separatorOrEmbedding = byte(1) == 0x80 && byte(2) >= 0xa8 && byte(2) <= 0xae;
    const bool isolate = byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9;
    return separatorOrEmbedding || isolate;
}

void AppendEscaped(OwnedText& text, std::string_view bytes) {
    constexpr std::string_view kHexDigits = "0123456789abcdef";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        const char escape[] = {'\\', 'x', kHexDigits[byte >> 4U], kHexDigits[byte & 0xfU]};
        text.Append(std::string_view(escape, sizeof escape));
    }
}

} // namespace

void AppendPrintablePath(OwnedText& text, std::string_view path) {
    while (!path.empty()) {
        const size_t length = Utf8SequenceLength(path);
        if (length != 0) {
            const std::string_view sequence(path.data(), length);
            if (IsLayoutControl(sequence)) {
                AppendEscaped(text, sequence);
            } else {
                text.Append(sequence);
            }
            path.remove_prefix(length);
            continue;
        }
        const auto byte = static_cast<unsigned char>(path[0]);
        if (IsControl(byte)) {
            AppendEscaped(text, std::string_view(path.data(), 1));
        } else {
            text.Append(path[0]);
        }
        path.remove_prefix(1);
    }
}
