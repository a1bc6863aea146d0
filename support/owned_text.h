#pragma once

#include <cstddef>
#include <string_view>

// A byte string that owns its bytes: a path of any length the kernel takes,
// or a message. The runtime uses it in place of std::string, which would
// bring in the C++ library's locale machinery. Short texts, the paths and
// messages of nearly every run, are held in place; a longer one moves to
// memory from malloc and grows through realloc, so that a small copy never
// starts the allocator. Should memory run out, it keeps what it held and
// says so (LostBytes): a caller that must not act on a cut text can tell.
class OwnedText {
public:
    // Only the bytes up to the NUL are ever read: the rest of the room is
    // left as it is, since a failure value, made on every step of a copy,
    // holds one.
    OwnedText() { inPlace_[0] = '\0'; }
    explicit OwnedText(std::string_view text) : OwnedText() { Append(text); }
    OwnedText(OwnedText&& other) noexcept;
    OwnedText& operator=(OwnedText&& other) noexcept;
    OwnedText(const OwnedText&) = delete;
    OwnedText& operator=(const OwnedText&) = delete;
    ~OwnedText();

    void Append(std::string_view text);
    void Append(char byte) { Append(std::string_view(&byte, 1)); }
    // Room for `capacity` bytes without growing again.
    void Reserve(size_t capacity);
    // Cuts the text to its first `size` bytes; a larger size changes nothing.
    void Truncate(size_t size);

    std::string_view View() const { return {Data(), size_}; }
    // As std::string does, so that a text can be passed where a view is taken.
    operator std::string_view() const { return View(); } // NOLINT(google-explicit-constructor)
    // The bytes followed by a NUL, as system calls take a path.
    const char* CString() const { return Data(); }
    size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    bool LostBytes() const { return lost_; }

private:
    static constexpr size_t kInPlace = 255;            // bytes held in place, the NUL aside
    static constexpr size_t kLargest = ~size_t{0} / 4; // no text grows this large

    const char* Data() const { return heap_ != nullptr ? heap_ : inPlace_; }
    char* Data() { return heap_ != nullptr ? heap_ : inPlace_; }
    bool Grow(size_t needed);
    void TakeFrom(OwnedText& other);

    char* heap_ = nullptr; // nullptr while the text is held in place
    size_t size_ = 0;
    size_t capacity_ = kInPlace; // bytes there is room for, the NUL aside
    bool lost_ = false;
    char inPlace_[kInPlace + 1]; // NOLINT: see the constructor
};
