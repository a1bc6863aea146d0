#pragma once

#include <cstddef>

// The one buffer through which content passes when it leaves the kernel,
// allocated on first use and aligned to a page: the kernel copies to and
// from a page-aligned buffer at full speed, and one that starts just past
// an allocator's header can cost a fifth more system time.
class TransferBuffer {
public:
    static constexpr size_t kSize = size_t{256} << 10;

    TransferBuffer() = default;
    TransferBuffer(const TransferBuffer&) = delete;
    TransferBuffer& operator=(const TransferBuffer&) = delete;
    ~TransferBuffer();

    // kSize bytes, or nullptr where memory cannot be had.
    char* Get();

private:
    char* data_ = nullptr;
};
