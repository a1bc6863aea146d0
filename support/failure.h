#pragma once

#include <initializer_list>
#include <string_view>

#include "support/owned_text.h"
#include "support/owner.h"

// The outcome of an operation that can fail: either no failure, or a message
// that may wrap an underlying cause. The full text is composed once, when the
// failure is made, so reporting it costs nothing.
class [[nodiscard]] Failure {
public:
    // No failure.
    Failure() = default;
    // Out of line: a failure is made, moved and dropped on nearly every
    // path of the copy, and each of those places would otherwise carry its
    // own copy of the text's and the cause's clean-up.
    Failure(Failure&& other) noexcept;
    Failure& operator=(Failure&& other) noexcept;
    Failure(const Failure&) = delete;
    Failure& operator=(const Failure&) = delete;
    ~Failure();

    // A failure whose text is `text` as it stands.
    static Failure Plain(std::string_view text);

    // A failure whose text is `format` with each "%s" replaced by the next of
    // `args`, a path, shown printable (see AppendPrintablePath), and "%w"
    // replaced by the full text of `cause`, which is kept as the underlying
    // failure. Without "%w" and with no cause, the text is the format's alone.
    static Failure Wrap(std::string_view format, std::initializer_list<std::string_view> args,
                        Failure cause);

    explicit operator bool() const { return failed_; }

    // The full text; should memory have run out while it was composed, a
    // fixed line that says so, never a cut one.
    std::string_view Text() const;

    // The wrapped failure, or nullptr when there is none.
    const Failure* Cause() const { return cause_.Get(); }

private:
    OwnedText text_;
    Owner<Failure> cause_;
    bool failed_ = false;
};
