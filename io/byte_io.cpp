/*
 * Reads and writes bytes through file descriptors or memory, hiding interrupted calls and
 * non-blocking descriptors from the callers. FdSource and FdSink try the system call first and
 * wait in poll only after it reports that it would block, then try again. Other errors become
 * exceptions.
 */
#include "io/byte_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Quillix::Cli {
namespace {

// A descriptor inherited with O_NONBLOCK (a parent such as Python or Node.js sets it on the pipes it
// shares) answers EAGAIN instead of waiting: wait here until it is ready, as a blocking one would.
void waitUntilReady(int fd, short events, const char* what) {
    pollfd ready{fd, events, 0};
    // The timeout of -1 waits without limit. Poll also returns on a hang-up or descriptor error,
    // which the caller's next read or write then reports.
    while (::poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) {
            throw IoError(std::string(what) + " failed: " + std::strerror(errno));
        }
    }
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

std::size_t FdSource::readSome(uint8_t* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, size);
        if (got >= 0) {
            total += static_cast<uint64_t>(got);
            // A result of 0 is passed on as the end of the input and is not retried.
            return static_cast<std::size_t>(got);
        }
        if (wouldBlock(errno)) {
            waitUntilReady(descriptor, POLLIN, "read");
        } else if (errno != EINTR) {
            throw IoError(std::string("read failed: ") + std::strerror(errno));
        }
    }
}

void FdSink::write(const uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(descriptor, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (wouldBlock(errno)) {
                waitUntilReady(descriptor, POLLOUT, "write");
                continue;
            }
            // Seen only when SIGPIPE is ignored, blocked or handled; by default the signal ends
            // the process first.
            if (errno == EPIPE) {
                throw PipeClosed();
            }
            throw IoError(std::string("write failed: ") + std::strerror(errno));
        }
        // A write may take part of the data: after 3 of 10 bytes the loop goes on with the other
        // 7.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

std::size_t MemorySource::readSome(uint8_t* buffer, std::size_t size) {
    const std::size_t count = size < remaining ? size : remaining;
    // Skips the copy when nothing is left, so an empty source may hold a null pointer.
    if (count > 0) {
        std::memcpy(buffer, bytes, count);
        bytes += count;
        remaining -= count;
    }
    return count;
}

}  // namespace Quillix::Cli
