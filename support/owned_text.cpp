#include "support/owned_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

OwnedText::OwnedText(OwnedText&& other) noexcept {
    TakeFrom(other);
}

OwnedText& OwnedText::operator=(OwnedText&& other) noexcept {
    if (this != &other) {
        std::free(heap_);
        TakeFrom(other);
    }
    return *this;
}

OwnedText::~OwnedText() {
    std::free(heap_);
}

void OwnedText::TakeFrom(OwnedText& other) {
    heap_ = other.heap_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    lost_ = other.lost_;
    if (heap_ == nullptr) {
        std::memcpy(inPlace_, other.inPlace_, size_ + 1);
    }
    other.heap_ = nullptr;
    other.size_ = 0;
    other.capacity_ = kInPlace;
    other.lost_ = false;
    other.inPlace_[0] = '\0';
}

void OwnedText::Append(std::string_view text) {
    if (text.empty()) {
        return;
    }
    if (text.size() > capacity_ - size_ &&
        (text.size() >= kLargest || !Grow(size_ + text.size()))) {
        lost_ = true;
        return;
    }
    char* data = Data();
    std::memcpy(data + size_, text.data(), text.size());
    size_ += text.size();
    data[size_] = '\0';
}

void OwnedText::Reserve(size_t capacity) {
    if (capacity > capacity_ && !Grow(capacity)) {
        lost_ = true;
    }
}

void OwnedText::Truncate(size_t size) {
    if (size < size_) {
        size_ = size;
        Data()[size_] = '\0';
    }
}

bool OwnedText::Grow(size_t needed) {
    // No text this program makes comes near half the address space: a size
    // past that is a fault to refuse, before the doubling or the NUL's byte
    // could wrap it round to a small one.
    if (needed >= kLargest) {
        return false;
    }
    // Doubling keeps appending a byte at a time linear.
    const size_t capacity = std::min(std::max(capacity_ * 2, needed), kLargest);
    auto* grown = static_cast<char*>(std::realloc(heap_, capacity + 1));
    if (grown == nullptr) {
        return false;
    }
    if (heap_ == nullptr) {
        std::memcpy(grown, inPlace_, size_ + 1);
    }
    heap_ = grown;
    capacity_ = capacity;
    return true;
}
