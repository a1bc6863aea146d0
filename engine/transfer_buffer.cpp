#include "engine/transfer_buffer.h"

#include <new>

namespace {

constexpr std::align_val_t kPage{4096};

} // namespace

TransferBuffer::~TransferBuffer() {
    if (data_ != nullptr) {
        ::operator delete[](data_, kPage);
    }
}

char* TransferBuffer::Get() {
    if (data_ == nullptr) {
        data_ = static_cast<char*>(::operator new[](kSize, kPage, std::nothrow));
    }
    return data_;
}
