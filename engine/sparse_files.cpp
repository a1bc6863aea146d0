#include "engine/sparse_files.h"

#include "platform/error_text.h"
#include "platform/system_calls.h"

Failure DestinationEnd::Set(off_t size) {
    if (size == end_) {
        return {};
    }
    if (const int error = TruncateFile(destination_.fd, size); error != 0) {
        return SystemFailure("truncate", destination_.path, error);
    }
    end_ = size;
    return {};
}
