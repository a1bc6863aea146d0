#include "platform/transfer.h"

#include <cerrno>
#include <memory>

#include "platform/error_text.h"
#include "platform/system_calls.h"

namespace {

constexpr size_t kBufferSize = size_t{256} << 10;

Failure WriteAllBytes(const TransferFile& destination, const char* data, size_t size) {
    while (size > 0) {
        const auto written = WriteSome(destination.fd, data, size);
        if (written.Failed()) {
            return SystemFailure("write", destination.path, written.error);
        }
        if (written.value == 0) {
            return SystemFailure("write", destination.path, EIO);
        }
        data += written.value;
        size -= written.value;
    }
    return {};
}

} // namespace

Failure TransferContent(const TransferFile& source, const TransferFile& destination) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
    for (;;) {
        const auto got = ReadSome(source.fd, buffer.get(), kBufferSize);
        if (got.Failed()) {
            return SystemFailure("read", source.path, got.error);
        }
        if (got.value == 0) {
            return {};
        }
        if (Failure err = WriteAllBytes(destination, buffer.get(), got.value)) {
            return err;
        }
    }
}
