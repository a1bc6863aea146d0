// Checks lexical cleaning on every input libFuzzer makes up: the result is a
// fixed point, holds no element that cleaning removes, keeps the input's
// rootedness, never grows, and agrees with a second, plainly written model.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/clean_path.h"

namespace {

std::vector<std::string_view> Elements(std::string_view path) {
    std::vector<std::string_view> elements;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = std::min(path.find('/', start), path.size());
        elements.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return elements;
}

// The rules as a stack of names: the obvious way, too slow to ship.
std::string Model(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> stack;
    for (const std::string_view element : Elements(path)) {
        if (element.empty() || element == ".") {
            continue;
        }
        const bool climbs = element == "..";
        if (climbs && !stack.empty() && stack.back() != "..") {
            stack.pop_back();
        } else if (!climbs || !rooted) {
            stack.push_back(element);
        }
    }
    std::string result = rooted ? "/" : "";
    for (size_t i = 0; i < stack.size(); ++i) {
        result += i == 0 ? "" : "/";
        result += stack[i];
    }
    return result.empty() ? "." : result;
}

void Check(bool holds, const char* property, std::string_view input, const std::string& cleaned) {
    if (!holds) {
        static_cast<void>(
            std::fprintf(stderr, "property broken: %s\ninput:   \"%.*s\"\ncleaned: \"%s\"\n",
                         property, static_cast<int>(input.size()), input.data(), cleaned.c_str()));
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string cleaned(CleanPath(input).View());

    Check(!cleaned.empty(), "never empty", input, cleaned);
    Check(CleanPath(cleaned).View() == cleaned, "cleaning twice changes nothing", input, cleaned);
    Check(cleaned == "/" || cleaned.back() != '/', "no trailing slash but the root", input,
          cleaned);
    const bool rooted = !input.empty() && input.front() == '/';
    Check((cleaned.front() == '/') == rooted, "rooted exactly when the input is", input, cleaned);
    Check(cleaned.size() <= std::max<size_t>(input.size(), 1), "never grows", input, cleaned);

    if (cleaned != "." && cleaned != "/") {
        bool named = false; // a name other than ".." came before
        const auto elements = Elements(rooted ? std::string_view(cleaned).substr(1) : cleaned);
        for (const std::string_view element : elements) {
            Check(!element.empty(), "no empty element", input, cleaned);
            Check(element != ".", "no \".\" element", input, cleaned);
            if (element == "..") {
                Check(!named && !rooted, "no inner or rooted \"..\"", input, cleaned);
            } else {
                named = true;
            }
        }
    }

    Check(cleaned == Model(input), "agrees with the model", input, cleaned);
    return 0;
}
