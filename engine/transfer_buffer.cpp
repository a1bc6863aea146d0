#include "engine/transfer_buffer.h"

#include <cstdlib>

namespace {

constexpr size_t kPage = 4096;

} // namespace

TransferBuffer::~TransferBuffer() {
    std::free(data_);
}

char* TransferBuffer::Get() {
    if (data_ == nullptr) {
        void* memory = nullptr;
        if (::posix_memalign(&memory, kPage, kSize) == 0) {
            data_ = static_cast<char*>(memory);
        }
    }
    return data_;
}
