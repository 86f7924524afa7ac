#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Quillix::Cli {

// A read or write on a file descriptor failed; the message says why (strerror text).
class IoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The reader of our output went away (EPIPE): the run ends quietly.
class PipeClosed : public std::runtime_error {
public:
    PipeClosed() : std::runtime_error("output pipe closed") {}
};

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to size bytes into buffer; returns 0 only at the end of the input.
    virtual std::size_t readSome(uint8_t* buffer, std::size_t size) = 0;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all size bytes or throws.
    virtual void write(const uint8_t* data, std::size_t size) = 0;
};

// Reads a file descriptor that the caller owns, retrying interrupted reads and waiting (poll) when a
// non-blocking descriptor has nothing yet.
class FdSource : public ByteSource {
public:
    explicit FdSource(int fd) : descriptor(fd) {}
    std::size_t readSome(uint8_t* buffer, std::size_t size) override;
    // Bytes read so far.
    uint64_t bytesRead() const { return total; }

private:
    int descriptor;
    uint64_t total = 0;
};

// Writes to a file descriptor that the caller owns, waiting (poll) when a non-blocking one is full;
// EPIPE raises PipeClosed.
class FdSink : public ByteSink {
public:
    explicit FdSink(int fd) : descriptor(fd) {}
    void write(const uint8_t* data, std::size_t size) override;

private:
    int descriptor;
};

// Bytes held in memory (the fuzzer and tests).
class MemorySource : public ByteSource {
public:
    MemorySource(const uint8_t* data, std::size_t size) : bytes(data), remaining(size) {}
    std::size_t readSome(uint8_t* buffer, std::size_t size) override;

private:
    const uint8_t* bytes;
    std::size_t remaining;
};

class MemorySink : public ByteSink {
public:
    void write(const uint8_t* data, std::size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
    }
    std::vector<uint8_t> bytes;
};

}  // namespace Quillix::Cli
