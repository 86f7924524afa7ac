#pragma once

#include <spawn.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "denoiser/spatial_filter.h"
#include "framework/colorspace.h"
#include "framework/parameters.h"

// Helpers for the tests of the command-line tool: running it, writing Y4M files by hand, and the
// output the denoiser gives when driven directly over the same frames.
namespace Quillix::CliTesting {

using Filtering::Colorspace;

struct ProcessResult {
    int exitStatus = -1;  // the exit code, or 128 + the signal that ended the process
    std::string standardError;
};

enum class OutputMode {
    File,        // standard output goes to stdoutPath
    ClosedPipe,  // standard output is a pipe whose reading end is already closed
};

// Runs program with arguments; standard input from stdinPath (or /dev/null), standard output to
// stdoutPath (or /dev/null).
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& stdinPath = "", const std::string& stdoutPath = "",
                         OutputMode mode = OutputMode::File);

// A process started in the background, for tests that act on it while it runs (signals, named pipes).
// The destructor kills and reaps it if it is still running.
class ChildProcess {
public:
    // The process starts with every signal at its default action and none blocked, except those of
    // ignoredSignals, which it starts ignoring (as under nohup).
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& stdinPath = "", const std::string& stdoutPath = "",
                 OutputMode mode = OutputMode::File, const std::vector<int>& ignoredSignals = {});
    // The process starts with descriptors of the caller's as its standard input, output and error (the
    // caller keeps and closes its own); result() then has no standard error text.
    struct StandardDescriptors {
        int input;
        int output;
        int error;
    };
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const StandardDescriptors& descriptors);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return processId; }
    // Waits for the process to end, at most timeoutSeconds (forever when negative); false on timeout.
    bool wait(double timeoutSeconds = -1.0);
    // The exit status and standard error, once wait returned true.
    ProcessResult result() const;

private:
    // Spawns program with these file actions (destroyed here); returns posix_spawn's result.
    int start(const std::string& program, const std::vector<std::string>& arguments,
              posix_spawn_file_actions_t& actions, const std::vector<int>& ignoredSignals);

    int processId = -1;
    int errorFd = -1;
    int status = 0;
    bool ended = false;
};

// Writes bytes into a named pipe from a thread of its own, once a reader opens it; then closes it, or
// with holdOpen keeps it open (the reader waits for more) until close() or destruction. A reader that
// goes away or never comes does not block the test: the destructor stops the thread.
class PipeWriter {
public:
    PipeWriter(const std::string& fifoPath, std::vector<uint8_t> bytes, bool holdOpen = false);
    ~PipeWriter();
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;
    // Whether every byte went into the pipe.
    bool written() const { return done.load(); }
    void close();

private:
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread worker;
};

// Polls condition every few milliseconds until it holds or timeoutSeconds pass; returns its last value.
bool waitUntil(const std::function<bool()>& condition, double timeoutSeconds);

// A fresh folder under the system's temporary folder, removed with its contents by the destructor.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    std::string path(const std::string& name) const { return folder + "/" + name; }
    const std::string& root() const { return folder; }
    // Names of the entries in the folder, sorted.
    std::vector<std::string> entries() const;

private:
    std::string folder;
};

// Names of the entries in a folder, sorted ("." and ".." left out).
std::vector<std::string> entriesOf(const std::string& path);

std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);

// Geometry of a Y4M file's planes (rounded up) for a colorspace and size, computed here on its own.
struct FileGeometry {
    Colorspace colorspace;
    int32_t width;
    int32_t height;
    int planes;
    int32_t planeWidth[3];
    int32_t planeHeight[3];
    std::size_t frameBytes;
};
FileGeometry fileGeometry(Colorspace c, int32_t width, int32_t height);

// One frame as file bytes: the planes one after another.
using FileFrame = std::vector<uint8_t>;

// Frames with structure (gradients, a moving square, edges) and noise, from a fixed seed.
std::vector<FileFrame> makeFrames(const FileGeometry& geometry, int count, uint32_t seed);

// The bytes of a Y4M file: "YUV4MPEG2" + fields + "\n", then "FRAME" + frameFields + "\n" and each frame.
std::vector<uint8_t> y4mBytes(const std::string& fields, const std::vector<FileFrame>& frames,
                              const std::string& frameFields = "");

// The denoiser driven directly over an in-memory clip of these frames (the framework's truncated planes of
// each), with the given denoiser arguments by name. Throws std::runtime_error when they are refused.
struct DirectDenoiser {
    DirectDenoiser(const FileGeometry& geometry, const std::vector<FileFrame>& frames,
                   const std::vector<std::pair<std::string, Filtering::Value>>& arguments);
    Filtering::Ref<Filtering::Clip> clip;
    std::unique_ptr<Filtering::Quillix::Filters::Spatial::Filter> filter;
};

// What qx_denoise must write for these frames: the header line repeated, then frames seek .. seek+count-1
// (count -1: to the end) as the denoiser computes them over an in-memory clip of all the frames,
// requested in order from firstRequested (-1: from seek; the frames before seek are not written), with the
// samples beyond the denoiser's truncated planes copied from the source. arguments are given denoiser
// arguments by name.
std::vector<uint8_t> expectedOutput(const std::string& fields, const FileGeometry& geometry,
                                    const std::vector<FileFrame>& frames,
                                    const std::vector<std::pair<std::string, Filtering::Value>>& arguments,
                                    int seek = 0, int count = -1, int firstRequested = -1);

// A Y4M stream of frames of this geometry with every FRAME line carrying parameters (" Ixyz").
std::vector<uint8_t> withFrameParameters(const std::vector<uint8_t>& stream, const FileGeometry& geometry,
                                         const std::string& parameters);

}  // namespace Quillix::CliTesting
