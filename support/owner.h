#pragma once

#include <cstdlib>
#include <new>
#include <utility>

// Sole owner of one T made in memory from malloc: the runtime's stand-in
// for std::unique_ptr, with no operator new behind it.
template <typename T> class Owner {
public:
    Owner() = default;
    Owner(Owner&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Owner& operator=(Owner&& other) noexcept {
        if (this != &other) {
            Reset();
            object_ = other.object_;
            other.object_ = nullptr;
        }
        return *this;
    }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { Reset(); }

    // A T made from `args`, or an empty owner where memory cannot be had.
    template <typename... Args> static Owner Make(Args&&... args) {
        Owner owner;
        if (void* memory = std::malloc(sizeof(T)); memory != nullptr) {
            owner.object_ = new (memory) T(std::forward<Args>(args)...);
        }
        return owner;
    }

    T* Get() const { return object_; }

private:
    void Reset() {
        if (object_ != nullptr) {
            object_->~T();
            std::free(object_);
            object_ = nullptr;
        }
    }

    T* object_ = nullptr;
};
