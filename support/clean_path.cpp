#include "support/clean_path.h"

#include <algorithm>

OwnedText CleanPath(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    OwnedText cleaned;
    cleaned.Reserve(path.size());
    if (rooted) {
        cleaned.Append('/');
    }
    // Everything before `floor` is fixed: the root, or leading ".." elements
    // that a relative path cannot climb past.
    size_t floor = cleaned.Size();

    size_t next = 0;
    while (next < path.size()) {
        const size_t end = std::min(path.find('/', next), path.size());
        // Not `substr`: its range check throws, and the executable links
        // nothing of the C++ library to throw with.
        const std::string_view element(path.data() + next, end - next);
        next = end + 1;

        if (element.empty() || element == ".") {
            continue;
        }
        if (element == "..") {
            if (cleaned.Size() > floor) {
                const size_t slash = cleaned.View().rfind('/');
                cleaned.Truncate(slash == std::string_view::npos || slash < floor ? floor : slash);
            } else if (!rooted) {
                if (!cleaned.Empty()) {
                    cleaned.Append('/');
                }
                cleaned.Append("..");
                floor = cleaned.Size();
            }
            continue;
        }
        if (cleaned.Size() > (rooted ? 1U : 0U)) {
            cleaned.Append('/');
        }
        cleaned.Append(element);
    }

    if (cleaned.Empty()) {
        cleaned.Append('.');
    }
    return cleaned;
}
