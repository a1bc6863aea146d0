#include "support/clean_path.h"

#include <algorithm>

std::string CleanPath(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    std::string cleaned;
    cleaned.reserve(path.size());
    if (rooted) {
        cleaned += '/';
    }
    // Everything before `floor` is fixed: the root, or leading ".." elements
    // that a relative path cannot climb past.
    size_t floor = cleaned.size();

    size_t next = 0;
    while (next < path.size()) {
        const size_t end = std::min(path.find('/', next), path.size());
        const std::string_view element = path.substr(next, end - next);
        next = end + 1;

        if (element.empty() || element == ".") {
            continue;
        }
        if (element == "..") {
            if (cleaned.size() > floor) {
                const size_t slash = cleaned.rfind('/');
                cleaned.resize(slash == std::string::npos || slash < floor ? floor : slash);
            } else if (!rooted) {
                if (!cleaned.empty()) {
                    cleaned += '/';
                }
                cleaned += "..";
                floor = cleaned.size();
            }
            continue;
        }
        if (cleaned.size() > (rooted ? 1U : 0U)) {
            cleaned += '/';
        }
        cleaned += element;
    }

    if (cleaned.empty()) {
        return ".";
    }
    return cleaned;
}
