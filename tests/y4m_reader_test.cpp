/*
 * Checks reading and writing of YUV4MPEG2 streams, from the header line through the frames to the
 * end of the data. A parsed header gives a format that fixes the plane sizes and the bytes per
 * frame, and a frame is allocated from that format, so a reader has to read its header before it
 * can fill a frame. The streams live in memory: a writer appends to a sink, whose bytes a source
 * then feeds to a reader. Malformed headers and frame lines throw Y4mError, whereas data that ends
 * inside a frame is reported as a status along with the number of leftover bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "io/byte_io.h"
#include "io/y4m.h"

namespace Quillix::Cli {
namespace {

using Filtering::Colorspace;

// Copies the characters only, without a terminating zero, so the result can be used directly as
// stream content.
std::vector<uint8_t> bytesOf(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

struct ChromaCase {
    // Appended to the header as it stands, so it brings its own leading space. When empty, the
    // header has no C field and 4:2:0 is expected.
    const char* fields;
    Colorspace colorspace;
    int32_t chromaWidth;  // file plane sizes for W37 H21
    int32_t chromaHeight;
};

class Y4mHeaderChroma : public ::testing::TestWithParam<ChromaCase> {};

// Both sizes are odd so that halving has to round: 37 becomes 19 and 21 becomes 11.
TEST_P(Y4mHeaderChroma, MapsEachSupportedChromaAndRoundsFilePlanesUp) {
    const ChromaCase& c = GetParam();
    const Y4mFormat format = parseY4mHeader(std::string("YUV4MPEG2 W37 H21 F25:1 Ip A1:1") + c.fields);
    EXPECT_EQ(format.colorspace, c.colorspace);
    EXPECT_EQ(format.width, 37);
    EXPECT_EQ(format.height, 21);
    EXPECT_EQ(format.filePlaneWidth(0), 37);
    EXPECT_EQ(format.filePlaneHeight(0), 21);
    EXPECT_EQ(format.filePlaneWidth(1), c.chromaWidth);
    EXPECT_EQ(format.filePlaneHeight(2), c.chromaHeight);
    // For 4:2:0 this is 777 + 2 * 209 = 1195 bytes, and for mono just the 777 of luma.
    EXPECT_EQ(format.frameBytes(), 37u * 21u + 2u * static_cast<std::size_t>(c.chromaWidth * c.chromaHeight));
    // The framework's view of the same storage truncates.
    const Y4mFrame frame(format);
    EXPECT_EQ(frame.file().planes[1].width, c.chromaWidth);
    // With 4:2:0 the framework sees 18 of the 19 chroma columns. The pitch must remain 19, or each
    // row after the first would start at the wrong sample.
    EXPECT_EQ(frame.framework().planes[1].width, Filtering::planeWidth(c.colorspace, 1, 37));
    EXPECT_EQ(frame.framework().planes[1].pitch, c.chromaWidth);
}

INSTANTIATE_TEST_SUITE_P(AllChroma, Y4mHeaderChroma,
                         ::testing::Values(ChromaCase{"", Colorspace::YV12, 19, 11},
                                           ChromaCase{" C420jpeg", Colorspace::YV12, 19, 11},
                                           ChromaCase{" C420paldv", Colorspace::YV12, 19, 11},
                                           ChromaCase{" C420mpeg2", Colorspace::YV12, 19, 11},
                                           ChromaCase{" C420", Colorspace::YV12, 19, 11},
                                           ChromaCase{" C422", Colorspace::YV16, 19, 21},
                                           ChromaCase{" C444", Colorspace::YV24, 37, 21},
                                           ChromaCase{" Cmono", Colorspace::Gray, 0, 0}),
                         [](const ::testing::TestParamInfo<ChromaCase>& info) {
                             // A test name can't be empty or contain a space, so the leading space
                             // is cut off and the case without a field gets a name of its own.
                             const std::string fields = info.param.fields;
                             return fields.empty() ? std::string("NoC") : fields.substr(1);
                         });

struct DeepCase {
    // Follows the C of the header directly. It also serves as the test name, so it has to be
    // unique and made of letters and digits.
    const char* chroma;
    Colorspace colorspace;
    int32_t bitDepth;
    int32_t chromaWidth;  // file plane sizes for W37 H21, in samples
    int32_t chromaHeight;
};

class Y4mHeaderDeep : public ::testing::TestWithParam<DeepCase> {};

// Every form ffmpeg writes with -strict -1, and the depths between them.
TEST_P(Y4mHeaderDeep, ReadsTwoBytesPerSampleAndKeepsTheHeader) {
    const DeepCase& c = GetParam();
    // The chroma text is repeated in an X field and another X field follows, so that the
    // comparison of the written header below also covers fields that don't determine the plane
    // sizes.
    const std::string line = std::string("YUV4MPEG2 W37 H21 F25:1 Ip A1:1 C") + c.chroma +
                             " XYSCSS=" + c.chroma + " XCOLORRANGE=LIMITED";
    const Y4mFormat format = parseY4mHeader(line);
    EXPECT_EQ(format.colorspace, c.colorspace);
    EXPECT_EQ(format.bitDepth, c.bitDepth);
    EXPECT_EQ(format.filePlaneWidth(1), c.chromaWidth);
    // Two bytes per sample at any depth above 8: 420p9 and 420p16 both take 2 * 1195 = 2390 bytes.
    EXPECT_EQ(format.frameBytes(),
              2u * (37u * 21u + 2u * static_cast<std::size_t>(c.chromaWidth * c.chromaHeight)));
    MemorySink sink;
    Y4mWriter writer(sink);
    writer.writeHeader(format);
    // The parsed line had no newline; the writer adds it.
    EXPECT_EQ(std::string(sink.bytes.begin(), sink.bytes.end()), line + "\n");

    // Samples are little-endian pairs, seen at the file's and at the framework's plane sizes.
    const Y4mFrame frame(format);
    EXPECT_EQ(frame.bitDepth(), c.bitDepth);
    // A deep frame offers no 8-bit planes, so code that picks the wrong view meets a null pointer
    // instead of reading half samples.
    EXPECT_EQ(frame.file().planes[0].data, nullptr);
    EXPECT_EQ(frame.size(), format.frameBytes());
    // Byte 74 starts the second luma row, after 37 samples of two bytes. The low byte comes first,
    // so 0x34 and 0x12 read as 0x1234. That is more than 9 bits can hold, so the view must pass
    // the value on unmasked.
    frame.data()[2 * 37] = 0x34;
    frame.data()[2 * 37 + 1] = 0x12;
    EXPECT_EQ(frame.file16().planes[0].row(1)[0], 0x1234);
    EXPECT_EQ(frame.framework16().planes[1].width, Filtering::planeWidth(c.colorspace, 1, 37));
    // The pitch counts samples, not bytes: 19 for 4:2:0, not 38.
    EXPECT_EQ(frame.framework16().planes[1].pitch, c.chromaWidth);
    // Mono has no chroma planes, so there is no position to compare. Otherwise the last plane
    // follows luma and one chroma plane without gaps, for 4:2:0 at byte 2 * (777 + 209) = 1972.
    if (c.chromaWidth > 0) {
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(frame.file16().planes[2].data) - frame.data(),
                  2 * (37 * 21 + c.chromaWidth * c.chromaHeight));
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryDepth, Y4mHeaderDeep,
    ::testing::Values(
        DeepCase{"420p9", Colorspace::YV12, 9, 19, 11}, DeepCase{"420p10", Colorspace::YV12, 10, 19, 11},
        DeepCase{"420p12", Colorspace::YV12, 12, 19, 11}, DeepCase{"420p14", Colorspace::YV12, 14, 19, 11},
        DeepCase{"420p16", Colorspace::YV12, 16, 19, 11}, DeepCase{"422p9", Colorspace::YV16, 9, 19, 21},
        DeepCase{"422p10", Colorspace::YV16, 10, 19, 21}, DeepCase{"422p13", Colorspace::YV16, 13, 19, 21},
        DeepCase{"422p16", Colorspace::YV16, 16, 19, 21}, DeepCase{"444p9", Colorspace::YV24, 9, 37, 21},
        DeepCase{"444p11", Colorspace::YV24, 11, 37, 21}, DeepCase{"444p12", Colorspace::YV24, 12, 37, 21},
        DeepCase{"444p15", Colorspace::YV24, 15, 37, 21}, DeepCase{"444p16", Colorspace::YV24, 16, 37, 21},
        DeepCase{"mono9", Colorspace::Gray, 9, 0, 0}, DeepCase{"mono10", Colorspace::Gray, 10, 0, 0},
        DeepCase{"mono12", Colorspace::Gray, 12, 0, 0}, DeepCase{"mono16", Colorspace::Gray, 16, 0, 0}),
    [](const ::testing::TestParamInfo<DeepCase>& info) { return std::string(info.param.chroma); });

TEST(Y4mHeader, AnEightBitSpellingOfTheDeepFormsIsEightBit) {
    for (const char* line : {"YUV4MPEG2 W4 H2 C420p8", "YUV4MPEG2 W4 H2 Cmono8"}) {
        const Y4mFormat format = parseY4mHeader(line);
        EXPECT_EQ(format.bitDepth, 8) << line;
        // One byte per sample: 4x2 luma is 8 bytes, and 4:2:0 adds two chroma planes of 2x1 for
        // 12.
        EXPECT_EQ(format.frameBytes(), format.colorspace == Colorspace::Gray ? 8u : 12u) << line;
    }
}

TEST(Y4mHeader, KeepsTheFieldsExactlyAndWritesThemBack) {
    // The whole line is compared after writing, so reordering the fields, reducing a ratio or
    // dropping an X field would fail.
    const std::string line = "YUV4MPEG2 W4 H2 F30000:1001 It A0:0 C444 XYSCSS=444 XCOLORRANGE=LIMITED";
    const Y4mFormat format = parseY4mHeader(line);
    MemorySink sink;
    Y4mWriter writer(sink);
    writer.writeHeader(format);
    EXPECT_EQ(std::string(sink.bytes.begin(), sink.bytes.end()), line + "\n");
}

struct RefusedHeader {
    const char* line;
    // Only this part has to occur in the message, which leaves the rest of the wording free to
    // change.
    const char* messagePart;
};

class Y4mHeaderRefused : public ::testing::TestWithParam<RefusedHeader> {};

TEST_P(Y4mHeaderRefused, NamesWhatWasFound) {
    try {
        // Only Y4mError is caught, so another exception type escapes and fails the test. If
        // nothing is thrown, the next line fails it.
        parseY4mHeader(GetParam().line);
        FAIL() << "accepted " << GetParam().line;
    } catch (const Y4mError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().messagePart), std::string::npos) << error.what();
    }
}

// The cases cover depths outside 8 to 16, with zero worded differently; names with a missing or
// broken depth or an unsupported base; and sizes that are missing, zero, negative or too large.
// 2147483648 is one more than a signed 32-bit integer holds, so it is a bad width. 100000 is fine
// for either side alone, but the product of 10,000,000,000 pixels is refused for memory. The last
// two fail at the signature, the first of them because no space follows it.
INSTANTIATE_TEST_SUITE_P(
    Malformed, Y4mHeaderRefused,
    ::testing::Values(RefusedHeader{"YUV4MPEG2 W16 H16 C420p17", "\"C420p17\" (17-bit samples: 8 to 16 bits"},
                      RefusedHeader{"YUV4MPEG2 W16 H16 C444p7", "7-bit samples"},
                      RefusedHeader{"YUV4MPEG2 W16 H16 C422p100", "100-bit samples"},
                      RefusedHeader{"YUV4MPEG2 W16 H16 Cmono32", "32-bit samples"},
                      RefusedHeader{"YUV4MPEG2 W16 H16 Cmono1", "1-bit samples"},
                      RefusedHeader{"YUV4MPEG2 W16 H16 C420p0",
                                    "\"C420p0\" (samples of 0 bits: 8 to 16 bits are supported)"},
                      RefusedHeader{"YUV4MPEG2 W16 H16 Cmono00", "(samples of 0 bits: 8 to 16 bits"},
                      RefusedHeader{"YUV4MPEG2 W16 H16 C420p", "unknown colour format"},
                      RefusedHeader{"YUV4MPEG2 W16 H16 C420p1x", "unknown colour format"},
                      RefusedHeader{"YUV4MPEG2 W16 H16 C411p10", "unknown colour format"},
                      RefusedHeader{"YUV4MPEG2 W16 H16 C444alphap10", "unknown colour format"},
                      RefusedHeader{"YUV4MPEG2 W16 H16 C411", "4:1:1"},
                      RefusedHeader{"YUV4MPEG2 W16 H16 C444alpha", "alpha"},
                      RefusedHeader{"YUV4MPEG2 W16 H16 Cyuv", "supported: C420jpeg"},
                      RefusedHeader{"YUV4MPEG2 H16", "no width"}, RefusedHeader{"YUV4MPEG2 W16", "no height"},
                      RefusedHeader{"YUV4MPEG2 W0 H16", "bad width \"W0\""},
                      RefusedHeader{"YUV4MPEG2 W-4 H16", "bad width"},
                      RefusedHeader{"YUV4MPEG2 W16 Hx", "bad height \"Hx\""},
                      RefusedHeader{"YUV4MPEG2 W16 H99999999999", "bad height"},
                      RefusedHeader{"YUV4MPEG2 W2147483648 H1", "bad width"},
                      RefusedHeader{"YUV4MPEG2 W100000 H100000", "not enough memory"},
                      RefusedHeader{"YUV4MPEG2 W2147483647 H2147483647", "not enough memory"},
                      RefusedHeader{"YUV4MPEG2W16 H16", "not a YUV4MPEG2 stream"},
                      RefusedHeader{"RIFF....WAVE", "not a YUV4MPEG2 stream: it starts with \"RIFF"}),
    // The header itself names the case: its fields after the signature, other bytes as '_'.
    [](const ::testing::TestParamInfo<RefusedHeader>& info) {
        // "YUV4MPEG2 W-4 H16" becomes "W_4_H16". Headers that differ only in punctuation would get
        // the same name, which the test framework doesn't accept.
        std::string line = info.param.line;
        // Searching backwards from position 0 can match only at the start. The 10 characters
        // removed are the signature and its space.
        if (line.rfind("YUV4MPEG2 ", 0) == 0) {
            line.erase(0, 10);
        }
        for (char& c : line) {
            const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            c = plain ? c : '_';
        }
        return line;
    });

class Y4mStream : public ::testing::Test {
protected:
    // A 3x3 4:2:0 stream: 9 luma and 2x2x2 chroma samples per frame.
    static constexpr std::size_t frameBytes = 9 + 8;
    // The frame line is inserted as given, newline included, so a test can pass a malformed one.
    // The sample bytes follow it directly.
    std::vector<uint8_t> stream(int frames, const std::string& frameLine = "FRAME\n") {
        std::vector<uint8_t> bytes = bytesOf("YUV4MPEG2 W3 H3 C420\n");
        for (int n = 0; n < frames; ++n) {
            bytes.insert(bytes.end(), frameLine.begin(), frameLine.end());
            for (std::size_t i = 0; i < frameBytes; ++i) {
                // Frame n holds n * 32 to n * 32 + 16, so the values of neighbouring frames don't
                // overlap and a read from the wrong frame is noticed.
                bytes.push_back(static_cast<uint8_t>(n * 32 + i));
            }
        }
        return bytes;
    }
};

TEST_F(Y4mStream, ReadsFramesWithOrWithoutFrameFieldsAndEndsCleanly) {
    for (const std::string frameLine : {"FRAME\n", "FRAME Ixyz XA=1\n"}) {
        const std::vector<uint8_t> bytes = stream(3, frameLine);
        MemorySource source(bytes.data(), bytes.size());
        Y4mReader reader(source);
        Y4mFrame frame(reader.readHeader());
        for (int n = 0; n < 3; ++n) {
            ASSERT_EQ(reader.readFrame(frame), Y4mReader::Status::Frame);
            EXPECT_EQ(frame.data()[0], n * 32);
            // The last byte shows that the frame was filled to its end and that the frame line,
            // whatever its length, was not taken for samples.
            EXPECT_EQ(frame.data()[frameBytes - 1], n * 32 + frameBytes - 1);
        }
        // The data stops exactly between two frames, which is a regular end and not a truncation,
        // and doesn't raise the frame count.
        EXPECT_EQ(reader.readFrame(frame), Y4mReader::Status::End);
        EXPECT_EQ(reader.framesRead(), 3);
    }
}

TEST_F(Y4mStream, ReportsACutFrameWherePlanesOrTheFrameLineEnd) {
    const std::vector<uint8_t> full = stream(2);
    // A cut is the number of bytes kept of the second frame, whose line takes 6 and samples 17.
    // Cuts 1 and 5 stop within the line, 6 right after its newline, 16 one byte into the first
    // chroma plane, and 22 one byte before the end.
    for (std::size_t cut :
         {std::size_t{1}, std::size_t{5}, std::size_t{6}, std::size_t{6 + 10}, frameBytes + 5}) {
        std::vector<uint8_t> bytes = full;
        // Takes off the whole second frame of 23 bytes, then adds back its first cut bytes.
        bytes.resize(full.size() - (frameBytes + 6) + cut);
        MemorySource source(bytes.data(), bytes.size());
        Y4mReader reader(source);
        Y4mFrame frame(reader.readHeader());
        ASSERT_EQ(reader.readFrame(frame), Y4mReader::Status::Frame);
        EXPECT_EQ(reader.readFrame(frame), Y4mReader::Status::Truncated) << cut;
        // Bytes of the frame line count as well: a cut of 16 is the line's 6 and 10 of samples.
        EXPECT_EQ(reader.truncatedBytes(), cut);
        EXPECT_EQ(reader.framesRead(), 1);
    }
}

TEST_F(Y4mStream, RefusesAFrameWithoutFrameLine) {
    // A longer word, the wrong case, a shorter word and an empty line. Each one has its newline,
    // so the reader must see a bad line and not a truncated stream.
    for (const std::string frameLine : {"FRAMES\n", "frame\n", "FRAM\n", "\n"}) {
        const std::vector<uint8_t> bytes = stream(1, frameLine);
        MemorySource source(bytes.data(), bytes.size());
        Y4mReader reader(source);
        Y4mFrame frame(reader.readHeader());
        EXPECT_THROW(reader.readFrame(frame), Y4mError) << frameLine;
    }
}

TEST_F(Y4mStream, RefusesEndlessFrameLine) {
    std::vector<uint8_t> bytes = bytesOf("YUV4MPEG2 W3 H3 C420\nFRAME ");
    // There is no newline, and with "FRAME " in front the data runs past the limit. The reader
    // must therefore give up on the line's length before it reaches the end of the data, which
    // would count as a truncation.
    bytes.insert(bytes.end(), maxLineLength, 'x');
    MemorySource source(bytes.data(), bytes.size());
    Y4mReader reader(source);
    Y4mFrame frame(reader.readHeader());
    EXPECT_THROW(reader.readFrame(frame), Y4mError);
}

TEST_F(Y4mStream, TakesLinesUpToTheLimitWithTheirNewlineAndRefusesLongerOnes) {
    // Whole lines, the newline included, of the limit and of one byte more.
    for (const std::size_t length : {maxLineLength, maxLineLength + 1}) {
        SCOPED_TRACE(length);
        const bool accepted = length <= maxLineLength;
        std::string frameLine = "FRAME ";
        // One byte is left for the newline, so the whole line is exactly the wanted length: at
        // 4096 that is 6 + 4089 + 1.
        frameLine.append(length - frameLine.size() - 1, 'x').push_back('\n');
        std::vector<uint8_t> bytes = stream(1, frameLine);
        MemorySource frameSource(bytes.data(), bytes.size());
        Y4mReader frameReader(frameSource);
        Y4mFrame frame(frameReader.readHeader());
        if (accepted) {
            EXPECT_EQ(frameReader.readFrame(frame), Y4mReader::Status::Frame);
            // The parameters are what remains without the 5 letters of FRAME and the newline, so
            // the space before them is kept.
            EXPECT_EQ(frame.parameters().size(), length - 6);
        } else {
            try {
                frameReader.readFrame(frame);
                ADD_FAILURE() << "accepted a FRAME line of " << length << " bytes";
            } catch (const Y4mError& error) {
                // The message spells out the limit, so this text has to change together with
                // maxLineLength. Frames are numbered from 0.
                EXPECT_STREQ(error.what(), "the FRAME line of frame 0 is longer than 4096 bytes");
            }
        }
        // The filler extends a single X field, so length is the only reason to refuse this header.
        std::string header = "YUV4MPEG2 W3 H3 C420 X";
        header.append(length - header.size() - 1, 'a').push_back('\n');
        MemorySource headerSource(reinterpret_cast<const uint8_t*>(header.data()), header.size());
        Y4mReader headerReader(headerSource);
        if (accepted) {
            EXPECT_EQ(headerReader.readHeader().width, 3);
        } else {
            EXPECT_THROW(headerReader.readHeader(), Y4mError);
        }
    }
}

TEST(Y4mReaderHeader, RefusesEmptyCutAndLongHeadersAndOtherStreams) {
    std::string longHeader = "YUV4MPEG2 W3 H3 X";
    // The filler alone reaches the limit, so the line exceeds it before its newline comes.
    longHeader.append(maxLineLength, 'a');
    // In the fourth case the message has to show unprintable bytes as hex escapes, while 0x45 is
    // printable and appears as E.
    const std::pair<std::string, const char*> cases[] = {
        {"", "empty"},
        {"YUV4MPEG2 W3 H3", "cut short"},
        {longHeader + "\n", "longer than"},
        {"\x1a\x45\xdf\xa3 matroska", "not a YUV4MPEG2 stream: it starts with \"\\x1aE\\xdf\\xa3"},
        {"YUV4\n", "not a YUV4MPEG2 stream"},
    };
    for (const auto& [text, messagePart] : cases) {
        MemorySource source(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        Y4mReader reader(source);
        try {
            reader.readHeader();
            // Unlike FAIL, this doesn't leave the function, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << text;
        } catch (const Y4mError& error) {
            EXPECT_NE(std::string(error.what()).find(messagePart), std::string::npos) << error.what();
        }
    }
}

TEST(Y4mReaderHeader, HonoursTheCallersPixelLimit) {
    const std::string text = "YUV4MPEG2 W64 H64\n";
    MemorySource source(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // The frame has 64 * 64 = 4096 pixels, one row more than the 4032 allowed here.
    Y4mReader reader(source, 64 * 63);
    EXPECT_THROW(reader.readHeader(), Y4mError);
}

TEST(Y4mWriter, RoundTripsFramesThroughTheReader) {
    const Y4mFormat format = parseY4mHeader("YUV4MPEG2 W5 H3 C422 F1:1");
    Y4mFrame frame(format);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // The frame has 15 luma and 2 * 9 chroma bytes, so i * 7 ends at 224 without wrapping. All
        // 33 bytes differ, and a misplaced one is noticed.
        frame.data()[i] = static_cast<uint8_t>(i * 7);
    }
    MemorySink sink;
    Y4mWriter writer(sink);
    writer.writeHeader(format);
    writer.writeFrame(frame);
    // A second frame shows that each one gets its own frame line and that the reader finds it
    // right after the first frame's samples.
    writer.writeFrame(frame);
    MemorySource source(sink.bytes.data(), sink.bytes.size());
    Y4mReader reader(source);
    Y4mFrame back(reader.readHeader());
    EXPECT_EQ(reader.format().fields, format.fields);
    for (int n = 0; n < 2; ++n) {
        ASSERT_EQ(reader.readFrame(back), Y4mReader::Status::Frame);
        EXPECT_EQ(std::memcmp(back.data(), frame.data(), frame.size()), 0);
    }
    EXPECT_EQ(reader.readFrame(back), Y4mReader::Status::End);
}

// Reads of any size from the source: frames larger than the read buffer and a source that hands out
// one byte at a time.
class TrickleSource : public ByteSource {
public:
    explicit TrickleSource(const std::vector<uint8_t>& b) : bytes(b) {}
    // Hands out one byte however much is asked for. A caller has to keep reading after a short
    // result, since only 0 for a nonzero size means the end.
    std::size_t readSome(uint8_t* buffer, std::size_t size) override {
        if (position == bytes.size() || size == 0) {
            return 0;
        }
        buffer[0] = bytes[position++];
        return 1;
    }

private:
    // Refers to the caller's vector without copying it, so the vector has to outlive this source.
    const std::vector<uint8_t>& bytes;
    std::size_t position = 0;
};

TEST(Y4mReaderSources, ReadLargeFramesAndByteByByteSourcesAlike) {
    // A frame takes 3 * 300 * 200 = 180000 bytes.
    const Y4mFormat format = parseY4mHeader("YUV4MPEG2 W300 H200 C444");
    Y4mFrame frame(format);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // The pattern repeats every 251 bytes, which doesn't divide a power of two, so a
        // buffer-sized block that is lost or read twice shifts it visibly.
        frame.data()[i] = static_cast<uint8_t>(i % 251);
    }
    MemorySink sink;
    Y4mWriter writer(sink);
    writer.writeHeader(format);
    for (int n = 0; n < 3; ++n) {
        writer.writeFrame(frame);
    }
    MemorySource whole(sink.bytes.data(), sink.bytes.size());
    TrickleSource trickle(sink.bytes);
    // The casts give both pointers the common base type, without which the list's element type
    // couldn't be deduced. Both sources must yield the same frames and the same clean end.
    for (ByteSource* source : {static_cast<ByteSource*>(&whole), static_cast<ByteSource*>(&trickle)}) {
        Y4mReader reader(*source);
        Y4mFrame back(reader.readHeader());
        for (int n = 0; n < 3; ++n) {
            ASSERT_EQ(reader.readFrame(back), Y4mReader::Status::Frame);
            ASSERT_EQ(std::memcmp(back.data(), frame.data(), frame.size()), 0);
        }
        EXPECT_EQ(reader.readFrame(back), Y4mReader::Status::End);
    }
}

}  // namespace
}  // namespace Quillix::Cli
