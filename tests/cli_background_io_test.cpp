// Reading ahead and writing behind: the bytes, the end and the errors come through in order, through
// rings smaller than what passes, and neither side can hang its owner.

#include "io/background_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace Quillix::Cli {
namespace {

std::vector<uint8_t> pattern(std::size_t size) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    return bytes;
}

// A descriptor that is always readable, for sources that do not read one.
class NullDescriptor {
public:
    NullDescriptor() : fd(::open("/dev/null", O_RDONLY)) {}
    ~NullDescriptor() { ::close(fd); }
    const int fd;
};

// Gives the bytes of a memory source, then fails with an IoError.
class FailingSource : public ByteSource {
public:
    FailingSource(const std::vector<uint8_t>& bytes) : memory(bytes.data(), bytes.size()) {}
    std::size_t readSome(uint8_t* buffer, std::size_t size) override {
        const std::size_t got = memory.readSome(buffer, size < 5 ? size : 5);
        if (got == 0) {
            throw IoError("read failed: Input/output error");
        }
        return got;
    }

private:
    MemorySource memory;
};

// Takes limit bytes, then refuses everything as a closed pipe does.
class ClosingSink : public ByteSink {
public:
    explicit ClosingSink(std::size_t limit) : limit(limit) {}
    void write(const uint8_t* data, std::size_t size) override {
        if (memory.bytes.size() + size > limit) {
            throw PipeClosed();
        }
        memory.write(data, size);
    }
    MemorySink memory;

private:
    std::size_t limit;
};

std::vector<uint8_t> readAll(ByteSource& source, std::size_t step) {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> buffer(step);
    for (;;) {
        const std::size_t got = source.readSome(buffer.data(), buffer.size());
        if (got == 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
}

TEST(ReadAheadSource, GivesEveryByteInOrderThenTheEnd) {
    const NullDescriptor null;
    struct Case {
        std::size_t capacity;
        std::size_t step;
        std::size_t beforeStart;  // bytes read straight through before start
    };
    for (const Case c : {Case{1, 1, 0}, Case{7, 3, 10}, Case{4096, 10000, 0}, Case{1 << 20, 517, 999}}) {
        SCOPED_TRACE(testing::Message() << "ring " << c.capacity << " reads of " << c.step);
        // Every byte through a one-byte ring crosses the threads alone: fewer of them there.
        const std::vector<uint8_t> bytes = pattern(c.capacity < 100 ? 3001 : 100003);
        MemorySource memory(bytes.data(), bytes.size());
        ReadAheadSource ahead(memory, null.fd);
        std::vector<uint8_t> first(c.beforeStart);
        std::size_t got = 0;
        while (got < first.size()) {
            got += ahead.readSome(first.data() + got, first.size() - got);
        }
        ahead.start(c.capacity);
        std::vector<uint8_t> all = first;
        const std::vector<uint8_t> rest = readAll(ahead, c.step);
        all.insert(all.end(), rest.begin(), rest.end());
        EXPECT_TRUE(all == bytes);
        EXPECT_EQ(ahead.readSome(first.data(), 1), 0u);  // the end stays
    }
}

TEST(ReadAheadSource, GivesTheBytesBeforeAnErrorThenTheError) {
    const std::vector<uint8_t> bytes = pattern(1000);
    const NullDescriptor null;
    FailingSource failing(bytes);
    ReadAheadSource ahead(failing, null.fd);
    ahead.start(64);
    std::vector<uint8_t> got;
    uint8_t buffer[13];
    try {
        for (;;) {
            const std::size_t count = ahead.readSome(buffer, sizeof buffer);
            got.insert(got.end(), buffer, buffer + count);
            ASSERT_NE(count, 0u);
        }
    } catch (const IoError& error) {
        EXPECT_STREQ(error.what(), "read failed: Input/output error");
    }
    EXPECT_TRUE(got == bytes);
}

TEST(ReadAheadSource, IsDestroyedPromptlyWhileTheInputIsIdle) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    FdSource pipe(ends[0]);
    const auto began = std::chrono::steady_clock::now();
    {
        ReadAheadSource ahead(pipe, ends[0]);
        ahead.start(1024);
        ASSERT_EQ(::write(ends[1], "abc", 3), 3);
        uint8_t buffer[3];
        std::size_t got = 0;
        while (got < 3) {
            got += ahead.readSome(buffer + got, 3 - got);
        }
        EXPECT_EQ(std::string(buffer, buffer + 3), "abc");
        // The writing end stays open and silent: the thread waits for input that never comes.
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(WriteBehindSink, WritesEveryByteInOrder) {
    for (std::size_t capacity : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
        const std::vector<uint8_t> bytes = pattern(capacity < 100 ? 3001 : 100003);
        for (std::size_t step : {std::size_t{1}, std::size_t{333}, bytes.size()}) {
            SCOPED_TRACE(testing::Message() << "ring " << capacity << " writes of " << step);
            MemorySink memory;
            WriteBehindSink sink(memory, capacity);
            for (std::size_t i = 0; i < bytes.size(); i += step) {
                sink.write(bytes.data() + i, std::min(step, bytes.size() - i));
            }
            sink.finish();
            EXPECT_TRUE(memory.bytes == bytes);
        }
    }
}

TEST(WriteBehindSink, ASinkErrorReachesTheWriterAndStopsTheOutput) {
    const std::vector<uint8_t> bytes = pattern(5000);
    ClosingSink closing(1000);
    WriteBehindSink sink(closing, 100);
    bool thrown = false;
    try {
        for (std::size_t i = 0; i < bytes.size(); i += 10) {
            sink.write(bytes.data() + i, 10);
        }
        sink.finish();
    } catch (const PipeClosed&) {
        thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_LE(closing.memory.bytes.size(), 1000u);
    EXPECT_TRUE(std::equal(closing.memory.bytes.begin(), closing.memory.bytes.end(), bytes.begin()));
    EXPECT_THROW(sink.finish(), PipeClosed);  // and it stays
}

TEST(WriteBehindSink, AnUnfinishedSinkStillWritesWhatItWasGiven) {
    const std::vector<uint8_t> bytes = pattern(4096);
    MemorySink memory;
    {
        WriteBehindSink sink(memory, 64);
        sink.write(bytes.data(), bytes.size());
    }
    EXPECT_TRUE(memory.bytes == bytes);
}

// Writes only as many pieces as it was allowed to, recording each piece's size and the label last
// delivered when the piece began.
class GatedSink : public ByteSink {
public:
    void write(const uint8_t* data, std::size_t size) override {
        std::unique_lock<std::mutex> guard(lock);
        opened.wait(guard, [&] { return allowed > pieces.size(); });
        pieces.push_back(size);
        labelsBefore.push_back(deliveredLabel.load());
        memory.write(data, size);
    }
    void allow(std::size_t count) {
        {
            std::lock_guard<std::mutex> guard(lock);
            allowed += count;
        }
        opened.notify_all();
    }
    std::size_t written() {
        std::lock_guard<std::mutex> guard(lock);
        return pieces.size();
    }

    static std::atomic<int64_t> deliveredLabel;
    static std::atomic<uint64_t> deliveredBytes;
    static void deliver(int64_t label, uint64_t bytes) {
        deliveredBytes.store(bytes);
        deliveredLabel.store(label);
    }

    std::vector<std::size_t> pieces;
    std::vector<int64_t> labelsBefore;
    MemorySink memory;

private:
    std::mutex lock;
    std::condition_variable opened;
    std::size_t allowed = 0;
};
std::atomic<int64_t> GatedSink::deliveredLabel{0};
std::atomic<uint64_t> GatedSink::deliveredBytes{0};

TEST(WriteBehindSink, AMarkIsPassedOnlyOnceItsBytesReachedTheSink) {
    // Three frames of different sizes wait in a ring that holds all of them: the output has none yet.
    const std::vector<uint8_t> bytes = pattern(220);
    const std::size_t frameEnds[] = {100, 150, 220};
    GatedSink gated;
    GatedSink::deliveredLabel.store(0);
    WriteBehindSink sink(gated, 1000, GatedSink::deliver);
    std::size_t begin = 0;
    for (int64_t frame = 1; frame <= 3; ++frame) {
        const std::size_t end = frameEnds[frame - 1];
        sink.write(bytes.data() + begin, end - begin);
        sink.mark(frame);
        begin = end;
    }
    EXPECT_EQ(GatedSink::deliveredLabel.load(), 0);
    // Each piece the sink is given ends at a frame, and the count moves once the piece is out.
    for (std::size_t piece = 1; piece <= 3; ++piece) {
        gated.allow(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (GatedSink::deliveredLabel.load() < static_cast<int64_t>(piece) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(GatedSink::deliveredLabel.load(), static_cast<int64_t>(piece));
        // Where the frame ends in the output: what an interrupted run may keep.
        EXPECT_EQ(GatedSink::deliveredBytes.load(), frameEnds[piece - 1]);
    }
    sink.finish();
    EXPECT_EQ(gated.pieces, (std::vector<std::size_t>{100, 50, 70}));
    EXPECT_EQ(gated.labelsBefore, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_TRUE(gated.memory.bytes == bytes);
}

TEST(WriteBehindSink, MarksBeyondItsQueueWaitForTheOutputAndNoneIsLost) {
    // More frames than marks can wait: the writer is held back, and every count still arrives in order.
    GatedSink gated;
    GatedSink::deliveredLabel.store(0);
    const int64_t frames = static_cast<int64_t>(WriteBehindSink::markCapacity) * 3;
    gated.allow(static_cast<std::size_t>(frames));
    {
        WriteBehindSink sink(gated, 1 << 16, GatedSink::deliver);
        const uint8_t frame[3] = {1, 2, 3};
        for (int64_t n = 1; n <= frames; ++n) {
            sink.write(frame, sizeof frame);
            sink.mark(n);
        }
        sink.finish();
    }
    EXPECT_EQ(GatedSink::deliveredLabel.load(), frames);
    EXPECT_EQ(gated.memory.bytes.size(), static_cast<std::size_t>(frames) * 3);
    for (std::size_t i = 1; i < gated.labelsBefore.size(); ++i) {
        EXPECT_LE(gated.labelsBefore[i - 1], gated.labelsBefore[i]);
    }
}

// A pipe whose both ends are non-blocking, as a parent such as Python or Node.js hands them down.
class NonBlockingPipe {
public:
    NonBlockingPipe() {
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
            ends[0] = ends[1] = -1;
        }
    }
    ~NonBlockingPipe() {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int end) {
        if (ends[end] >= 0) {
            ::close(ends[end]);
            ends[end] = -1;
        }
    }
    int ends[2];
};

// Writes bytes into fd in pieces with pauses, so that the reader finds the pipe empty again and again;
// gives up once the reader stopped.
void writeSlowly(int fd, const std::vector<uint8_t>& bytes, const std::atomic<bool>& readerStopped) {
    std::size_t at = 0;
    while (at < bytes.size() && !readerStopped.load()) {
        const ssize_t done = ::write(fd, bytes.data() + at, std::min<std::size_t>(4000, bytes.size() - at));
        if (done > 0) {
            at += static_cast<std::size_t>(done);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Reads fd to its end in small pieces with pauses, so that the writer finds the pipe full again and again.
std::vector<uint8_t> readSlowly(int fd) {
    std::vector<uint8_t> bytes;
    uint8_t buffer[3000];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) {
            return bytes;
        }
        if (got > 0) {
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(NonBlockingDescriptors, AreReadToTheEndDirectlyAndAhead) {
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "read ahead" : "read directly");
        NonBlockingPipe pipe;
        ASSERT_GE(pipe.ends[0], 0);
        const std::vector<uint8_t> bytes = pattern(200000);
        std::atomic<bool> readerStopped{false};
        std::thread writer([&] {
            writeSlowly(pipe.ends[1], bytes, readerStopped);
            pipe.closeEnd(1);
        });
        FdSource file(pipe.ends[0]);
        ReadAheadSource readAhead(file, pipe.ends[0]);
        if (ahead) {
            readAhead.start(10000);
        }
        std::vector<uint8_t> got;
        EXPECT_NO_THROW(got = readAll(readAhead, 5000));
        readerStopped = true;
        writer.join();
        EXPECT_TRUE(got == bytes);
    }
}

TEST(NonBlockingDescriptors, AreWrittenWholeDirectlyAndBehind) {
    for (const bool behind : {false, true}) {
        SCOPED_TRACE(behind ? "write behind" : "write directly");
        NonBlockingPipe pipe;
        ASSERT_GE(pipe.ends[0], 0);
        // More than a pipe holds, so that the writer meets a full pipe.
        const std::vector<uint8_t> bytes = pattern(300000);
        std::vector<uint8_t> got;
        std::thread reader([&] { got = readSlowly(pipe.ends[0]); });
        FdSink file(pipe.ends[1]);
        if (behind) {
            WriteBehindSink sink(file, 20000);
            EXPECT_NO_THROW(sink.write(bytes.data(), bytes.size()));
            EXPECT_NO_THROW(sink.finish());
        } else {
            EXPECT_NO_THROW(file.write(bytes.data(), bytes.size()));
        }
        pipe.closeEnd(1);
        reader.join();
        EXPECT_TRUE(got == bytes);
    }
}

}  // namespace
}  // namespace Quillix::Cli
