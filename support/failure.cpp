#include "support/failure.h"

#include <utility>

#include "support/printable_path.h"

Failure::Failure(Failure&& other) noexcept = default;
Failure& Failure::operator=(Failure&& other) noexcept = default;
Failure::~Failure() = default;

Failure Failure::Plain(std::string_view text) {
    Failure failure;
    failure.failed_ = true;
    failure.text_.Append(text);
    return failure;
}

Failure Failure::Wrap(std::string_view format, std::initializer_list<std::string_view> args,
                      Failure cause) {
    Failure failure;
    failure.failed_ = true;
    const auto* nextArg = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        const bool isVerb = format[i] == '%' && i + 1 < format.size();
        if (isVerb && format[i + 1] == 's' && nextArg != args.end()) {
            AppendPrintablePath(failure.text_, *nextArg++);
            ++i;
        } else if (isVerb && format[i + 1] == 'w') {
            failure.text_.Append(cause.Text());
            ++i;
        } else {
            failure.text_.Append(format[i]);
        }
    }
    if (cause) {
        failure.cause_ = Owner<Failure>::Make(std::move(cause));
    }
    return failure;
}

std::string_view Failure::Text() const {
    if (text_.LostBytes()) {
        return "failed to compose a message: cannot allocate memory";
    }
    return text_.View();
}
