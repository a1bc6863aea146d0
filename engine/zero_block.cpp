#include "engine/zero_block.h"

#include <cstdint>
#include <cstring>

// The bytes are OR-ed together a word at a time, 64 bytes to a round, which
// the compiler turns into vector instructions; a round that finds anything
// ends the look. memcmp is no shortcut here: musl's compares byte by byte,
// at a third of the speed of reading the file from FUSE.
bool IsAllZero(const char* data, size_t size) {
    constexpr size_t kRound = 64;
    size_t at = 0;
    for (; at + kRound <= size; at += kRound) {
        uint64_t any = 0;
        for (size_t word = 0; word < kRound; word += sizeof any) {
            uint64_t bytes = 0;
            std::memcpy(&bytes, data + at + word, sizeof bytes);
            any |= bytes;
        }
        if (any != 0) {
            return false;
        }
    }
    for (; at < size; ++at) {
        if (data[at] != 0) {
            return false;
        }
    }
    return true;
}
