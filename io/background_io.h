#pragma once

// Reading ahead and writing behind on threads of their own, so that the main thread's time between
// frames goes to the denoiser and not to system calls. Each keeps a ring of bytes allocated once, so no
// frame allocates; bytes, end of input and errors arrive in the order the unbuffered source or sink
// gives them.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "io/byte_io.h"

namespace Quillix::Cli {

// A ring of bytes shared by one producer and one consumer thread.
class ByteRing {
public:
    ByteRing() = default;
    explicit ByteRing(std::size_t capacity);
    std::size_t capacity() const { return size; }
    // The free bytes after the write position (contiguous), and the used bytes after the read position.
    std::size_t writable() const;
    std::size_t readable() const;
    uint8_t* writePosition() { return bytes.get() + (head + used) % size; }
    const uint8_t* readPosition() const { return bytes.get() + head; }
    void produced(std::size_t count) { used += count; }
    void consumed(std::size_t count);
    bool empty() const { return used == 0; }

private:
    std::unique_ptr<uint8_t[]> bytes;
    std::size_t size = 0;
    std::size_t head = 0;
    std::size_t used = 0;
};

// Reads source (which reads descriptor fd) straight through until start, then on a thread of its own
// into a ring of capacity bytes (so the caller can size it from the stream's header). readSome serves the
// ring; the end of the input, and an error after the bytes before it, come in order. The thread waits
// for the descriptor with poll, so destroying the source never blocks on a read.
class ReadAheadSource : public ByteSource {
public:
    ReadAheadSource(ByteSource& source, int fd) : input(source), descriptor(fd) {}
    ~ReadAheadSource() override;
    ReadAheadSource(const ReadAheadSource&) = delete;
    ReadAheadSource& operator=(const ReadAheadSource&) = delete;

    std::size_t readSome(uint8_t* buffer, std::size_t size) override;
    // Starts reading ahead; call once.
    void start(std::size_t capacity);

private:
    void run();

    ByteSource& input;
    int descriptor;
    std::mutex lock;
    std::condition_variable changed;
    ByteRing ring;
    bool ended = false;
    bool stopping = false;
    std::exception_ptr failure;
    std::thread reader;
};

// Writes to sink on a thread of its own from a ring of capacity bytes. write copies into the ring
// (waiting while it is full); an error of the sink (PipeClosed, IoError) is thrown by the next write or by
// finish. finish writes out what is left and throws the sink's error, if any; call it before the output
// is put in place. Destroying an unfinished sink still writes out what was given, ignoring errors.
//
// mark(label) tells when the bytes given so far have reached the sink: onDelivered(label, bytes) is called
// then, with the bytes given before the mark, on the thread that sees it first, and the sink is written in
// pieces that end at marks. So a count of whole frames passed as labels says how many frames the output
// really has, not how many wait in the ring, and where the last of them ends.
class WriteBehindSink : public ByteSink {
public:
    using DeliveryFunction = void (*)(int64_t label, uint64_t bytes);
    WriteBehindSink(ByteSink& sink, std::size_t capacity, DeliveryFunction onDelivered = nullptr);
    ~WriteBehindSink() override;
    WriteBehindSink(const WriteBehindSink&) = delete;
    WriteBehindSink& operator=(const WriteBehindSink&) = delete;

    void write(const uint8_t* data, std::size_t size) override;
    // Waits while markCapacity marks are pending; after a sink error the mark is dropped.
    void mark(int64_t label);
    void finish();

    static constexpr std::size_t markCapacity = 64;

private:
    struct Mark {
        uint64_t offset = 0;  // bytes given before the mark
        int64_t label = 0;
    };

    void run();
    void stop();
    // Calls onDelivered for the marks that delivered has reached; the lock is held.
    void passMarks();

    ByteSink& output;
    DeliveryFunction onDelivered;
    std::mutex lock;
    std::condition_variable changed;
    ByteRing ring;
    uint64_t given = 0;
    uint64_t delivered = 0;
    Mark marks[markCapacity];
    std::size_t firstMark = 0;
    std::size_t markCount = 0;
    bool finishing = false;
    std::exception_ptr failure;
    std::thread writer;
};

}  // namespace Quillix::Cli
