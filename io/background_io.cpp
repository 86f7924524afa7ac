/*
 * Moves bytes between the main thread and one helper thread through a ring, with system calls made
 * outside the lock. The side that fills the ring waits for room, the side that drains it waits for
 * bytes, and both waits share one condition variable, notified after each change. A failure on the
 * helper thread is stored as an exception pointer and rethrown on the caller's thread. Destruction
 * sets a flag under the lock, wakes the helper and joins it.
 */
#include "io/background_io.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "io/signals.h"

namespace Quillix::Cli {

// A capacity of 0 becomes 1, so the "% size" in the position arithmetic never divides by zero.
ByteRing::ByteRing(std::size_t capacity)
    : bytes(new uint8_t[capacity < 1 ? 1 : capacity]), size(capacity < 1 ? 1 : capacity) {}

// Stops at the end of the array, so filling all free space can take two rounds. With size 8, head
// 2 and used 3 the tail is 5 and 5 bytes are free, but 3 are returned; the other 2 follow from
// index 0.
std::size_t ByteRing::writable() const {
    const std::size_t tail = (head + used) % size;
    const std::size_t free = size - used;
    return tail + free > size ? size - tail : free;
}

std::size_t ByteRing::readable() const {
    return head + used > size ? size - head : used;
}

// count must not exceed readable(). The write position stays where it was, since head grows by
// what used loses.
void ByteRing::consumed(std::size_t count) {
    head = (head + count) % size;
    used -= count;
}

void ReadAheadSource::start(std::size_t capacity) {
    if (reader.joinable()) {
        return;
    }
    // The ring is replaced before the thread exists, so this needs no lock.
    ring = ByteRing(capacity);
    reader = std::thread([this] { run(); });
}

ReadAheadSource::~ReadAheadSource() {
    {
        // Set under the lock so that run cannot test the flag, miss the notification and then
        // sleep on.
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    if (reader.joinable()) {
        reader.join();
    }
}

void ReadAheadSource::run() {
    for (;;) {
        uint8_t* destination = nullptr;
        std::size_t room = 0;
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return stopping || ring.writable() > 0; });
            if (stopping) {
                return;
            }
            // Position and room stay valid after the lock is released: the consumer can only add
            // free space, and consuming does not move the write position.
            destination = ring.writePosition();
            room = ring.writable();
        }
        // Wait for input in short steps, so that a stop is seen while the input is idle.
        pollfd ready{descriptor, POLLIN, 0};
        // A poll error other than EINTR falls through to readSome, which then meets the
        // descriptor's state itself.
        const int polled = ::poll(&ready, 1, 50);
        if (polled == 0 || (polled < 0 && errno == EINTR)) {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping) {
                return;
            }
            continue;
        }
        std::size_t got = 0;
        std::exception_ptr error;
        try {
            // The region after the write position belongs to this thread until it is produced.
            got = input.readSome(destination, room);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            if (error) {
                failure = error;
                ended = true;
            } else if (got == 0) {
                ended = true;
            } else {
                ring.produced(got);
            }
        }
        changed.notify_all();
        if (error || got == 0) {
            return;
        }
    }
}

std::size_t ReadAheadSource::readSome(uint8_t* buffer, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    if (!reader.joinable()) {
        return input.readSome(buffer, size);
    }
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return !ring.empty() || ended; });
    // The ring is tested before the failure, so bytes read ahead of an error are served first. The
    // failure is kept, and later calls throw it again.
    if (ring.empty()) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        return 0;
    }
    // May return less than is buffered when the bytes wrap around the end of the ring; the caller
    // has to ask again.
    const std::size_t count = size < ring.readable() ? size : ring.readable();
    std::memcpy(buffer, ring.readPosition(), count);
    ring.consumed(count);
    guard.unlock();
    changed.notify_all();
    return count;
}

// writer is the last member declared, so its thread starts after the lock, ring and marks it uses
// are initialised.
WriteBehindSink::WriteBehindSink(ByteSink& sink, std::size_t capacity, DeliveryFunction onDelivered)
    : output(sink), onDelivered(onDelivered), ring(capacity), writer([this] { run(); }) {}

WriteBehindSink::~WriteBehindSink() {
    stop();
}

void WriteBehindSink::run() {
    for (;;) {
        const uint8_t* source = nullptr;
        std::size_t count = 0;
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return finishing || !ring.empty(); });
            // finishing alone does not end the loop: the thread leaves once the ring is empty as
            // well.
            if (ring.empty()) {
                return;  // finishing, all written
            }
            source = ring.readPosition();
            count = ring.readable();
            // Up to the next mark, so that a mark is passed as soon as its bytes are out.
            if (markCount > 0 && marks[firstMark].offset > delivered &&
                marks[firstMark].offset - delivered < count) {
                // With 100 bytes delivered, a mark at 130 and 50 bytes readable, this writes 30,
                // and the mark is passed before the other 20 go out.
                count = static_cast<std::size_t>(marks[firstMark].offset - delivered);
            }
        }
        std::exception_ptr error;
        {
            // The write and the count of what it delivered, as one for an interruption's report.
            const OutputWrite underWay;
            try {
                // The region after the read position stays put until it is consumed.
                output.write(source, count);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> guard(lock);
            if (error) {
                // Nothing more reaches the sink; the writer learns of it at its next call.
                failure = error;
                // Takes two passes when the bytes wrap around the end of the ring.
                while (!ring.empty()) {
                    ring.consumed(ring.readable());
                }
            } else {
                ring.consumed(count);
                delivered += count;
                passMarks();
            }
        }
        changed.notify_all();
        if (error) {
            return;
        }
    }
}

void WriteBehindSink::write(const uint8_t* data, std::size_t size) {
    while (size > 0) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return failure || ring.writable() > 0; });
        if (failure) {
            std::rethrow_exception(failure);
        }
        // Data larger than the free stretch, or than the whole ring, goes in by pieces as the
        // thread makes room.
        const std::size_t count = size < ring.writable() ? size : ring.writable();
        std::memcpy(ring.writePosition(), data, count);
        ring.produced(count);
        given += count;
        guard.unlock();
        changed.notify_all();
        data += count;
        size -= count;
    }
}

void WriteBehindSink::mark(int64_t label) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return failure || markCount < markCapacity; });
    if (failure) {
        // Returns without throwing; the error surfaces at the next write or at finish.
        return;
    }
    marks[(firstMark + markCount) % markCapacity] = Mark{given, label};
    ++markCount;
    // If everything given is already delivered, the thread may be asleep with an empty ring and
    // would not report this mark, so it is reported here.
    passMarks();
}

// Offsets never decrease along the queue, so the first unreached mark ends the loop. onDelivered
// runs under the lock and must not call back into this sink, which would deadlock.
void WriteBehindSink::passMarks() {
    while (markCount > 0 && marks[firstMark].offset <= delivered) {
        if (onDelivered != nullptr) {
            onDelivered(marks[firstMark].label, marks[firstMark].offset);
        }
        firstMark = (firstMark + 1) % markCapacity;
        --markCount;
    }
}

// Runs twice when finish comes before the destructor; the second call finds no thread to join.
void WriteBehindSink::stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        finishing = true;
    }
    changed.notify_all();
    if (writer.joinable()) {
        writer.join();
    }
}

// The join comes first, so failure has its final value when tested. No write may follow: nothing
// drains the ring any more, and write would wait forever once it is full.
void WriteBehindSink::finish() {
    stop();
    std::lock_guard<std::mutex> guard(lock);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace Quillix::Cli
