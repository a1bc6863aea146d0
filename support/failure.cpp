#include "support/failure.h"

#include <utility>

#include "support/printable_path.h"

Failure Failure::Plain(std::string text) {
    Failure failure;
    failure.text_ = std::move(text);
    return failure;
}

Failure Failure::Wrap(std::string_view format, std::initializer_list<std::string_view> args,
                      Failure cause) {
    Failure failure;
    const auto* nextArg = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        const bool isVerb = format[i] == '%' && i + 1 < format.size();
        if (isVerb && format[i + 1] == 's' && nextArg != args.end()) {
            AppendPrintablePath(failure.text_, *nextArg++);
            ++i;
        } else if (isVerb && format[i + 1] == 'w') {
            failure.text_ += cause.text_;
            ++i;
        } else {
            failure.text_ += format[i];
        }
    }
    if (cause) {
        failure.cause_ = std::make_unique<Failure>(std::move(cause));
    }
    return failure;
}
