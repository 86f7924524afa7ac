/*
 * Starts programs as child processes, feeds named pipes and builds Y4M data, so that what a tool
 * writes can be compared with bytes computed in this process. Both ChildProcess constructors
 * prepare file actions and hand them to start; wait then reaps the child and stores its status,
 * which result decodes. On the data side fileGeometry fixes the plane sizes, makeFrames fills
 * frames to match, y4mBytes wraps them into a stream, and expectedOutput runs DirectDenoiser over
 * the same frames. The same FileGeometry must accompany its frames through these calls, because
 * plane offsets into the frame bytes are worked out from it.
 */
#include "support/cli_testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#include "denoiser/spatial_filter.h"
#include "framework/frame_buffer.h"
#include "framework/memory_clip.h"
#include "framework/text.h"
#include "support/run.h"

// Passed on by start, so a child sees the environment of the test runner.
extern char** environ;

namespace Quillix::CliTesting {
namespace {

// Deletes depth first, because rmdir takes only an empty folder. Results of the removals are
// ignored, so one entry that resists does not stop the rest.
void removeTree(const std::string& path) {
    struct stat info {};
    // lstat looks at a symbolic link itself, so a link to a folder is unlinked below and the
    // folder it points to is left alone.
    if (::lstat(path.c_str(), &info) != 0) {
        return;
    }
    if (S_ISDIR(info.st_mode)) {
        if (DIR* dir = ::opendir(path.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    removeTree(path + "/" + name);
                }
            }
            ::closedir(dir);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& stdinPath, const std::string& stdoutPath, OutputMode mode,
                           const std::vector<int>& ignoredSignals) {
    // mkstemp rewrites the X characters in place, hence a writable array. The name is unlinked
    // right after opening; the file lives on through errorFd and disappears with the last
    // descriptor, even if the test crashes.
    char errorTemplate[] = "/tmp/qx_cli_stderr_XXXXXX";
    errorFd = ::mkstemp(errorTemplate);
    if (errorFd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    ::unlink(errorTemplate);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(),
                                     O_RDONLY, 0);
    // Both stay -1 in File mode, which is how the code after start knows that there is no pipe end
    // to close.
    int pipeFds[2] = {-1, -1};
    if (mode == OutputMode::ClosedPipe) {
        if (::pipe(pipeFds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        ::close(pipeFds[0]);
        // The reading end is closed before the spawn, so the child's first write to standard
        // output meets a pipe without readers: it gets SIGPIPE, or the error EPIPE if it ignores
        // that signal.
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // File actions run in the child in the order they were added, so the copy to descriptor 2 has
    // to come before the close of errorFd.
    posix_spawn_file_actions_adddup2(&actions, errorFd, 2);
    posix_spawn_file_actions_addclose(&actions, errorFd);
    const int spawned = start(program, arguments, actions, ignoredSignals);
    // The child has its own copy of the writing end by now; this one belongs to the parent.
    if (pipeFds[1] >= 0) {
        ::close(pipeFds[1]);
    }
    // A constructor that throws gets no destructor call, so errorFd is closed by hand here.
    if (spawned != 0) {
        ::close(errorFd);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
}

// errorFd keeps its -1 here: the destructor then closes nothing, and the pread in result fails at
// once, which leaves the error text empty.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const StandardDescriptors& descriptors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, descriptors.input, 0);
    posix_spawn_file_actions_adddup2(&actions, descriptors.output, 1);
    posix_spawn_file_actions_adddup2(&actions, descriptors.error, 2);
    const int spawned = start(program, arguments, actions, {});
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
}

// posix_spawn gives back an error number instead of setting errno, and the constructors turn a
// nonzero one into an exception. The actions are destroyed on the way out, so a caller can use
// them for one start only.
int ChildProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                        posix_spawn_file_actions_t& actions, const std::vector<int>& ignoredSignals) {
    // argv holds pointers into these strings. The vector is filled completely before the first
    // pointer is taken, since growing it could move the strings, and it must live until
    // posix_spawn returns.
    std::vector<std::string> all;
    all.push_back(program);
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // Whatever the test runner inherited (a background job ignores SIGINT), the tool starts as from a
    // terminal: default actions, nothing blocked. Ignored signals are inherited through exec, so those
    // the test asks for are ignored here while the process starts.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigfillset(&defaults);
    // A signal left in defaults would be reset to its default action in the child, undoing the
    // ignore set up below.
    for (const int signalNumber : ignoredSignals) {
        sigdelset(&defaults, signalNumber);
    }
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &noneBlocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Signal actions belong to the whole process, so the test runner ignores these signals too for
    // the short time until the saved actions are put back after the spawn.
    std::vector<struct sigaction> saved(ignoredSignals.size());
    for (std::size_t i = 0; i < ignoredSignals.size(); ++i) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(ignoredSignals[i], &ignore, &saved[i]);
    }
    pid_t pid = 0;
    // The program is taken as a path; PATH is not searched.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    for (std::size_t i = 0; i < ignoredSignals.size(); ++i) {
        ::sigaction(ignoredSignals[i], &saved[i], nullptr);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    processId = pid;
    return spawned;
}

// Signals the child only while it has not been reaped. After a successful wait the system may give
// the same process number to another process, so ended guards the kill. The waitpid that follows
// removes the zombie and is repeated when a signal interrupts it.
ChildProcess::~ChildProcess() {
    if (!ended) {
        ::kill(processId, SIGKILL);
        while (::waitpid(processId, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (errorFd >= 0) {
        ::close(errorFd);
    }
}

// A negative timeout makes waitpid block; otherwise WNOHANG returns 0 while the child runs and the
// loop polls. Once ended is set, further calls return true without touching the process again.
// After a timeout the child is still running and wait may be called again.
bool ChildProcess::wait(double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!ended) {
        const pid_t got = ::waitpid(processId, &status, timeoutSeconds < 0.0 ? 0 : WNOHANG);
        if (got == processId) {
            ended = true;
        } else if (got < 0 && errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        } else if (timeoutSeconds >= 0.0) {
            // The deadline is tested after waitpid, so a timeout of 0 still notices a child that
            // has already ended.
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return true;
}

// Before wait has returned true this gives the default result, with exit status -1 and no text.
ProcessResult ChildProcess::result() const {
    ProcessResult result;
    if (!ended) {
        return result;
    }
    // Shell convention: a child killed by SIGKILL, signal 9, gives 128 + 9 = 137, while a plain
    // exit(3) gives 3.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    char buffer[4096];
    ssize_t got = 0;
    off_t offset = 0;
    // The child's descriptor 2 shares its file position with errorFd, so a plain read would start
    // where the child stopped writing. pread uses its own offset from 0 and leaves that position
    // alone, which also lets result be called repeatedly.
    while ((got = ::pread(errorFd, buffer, sizeof buffer, offset)) > 0) {
        result.standardError.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    return result;
}

// Waits without a time limit, so the program has to end by itself; use ChildProcess directly where
// a timeout is needed.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& stdinPath, const std::string& stdoutPath, OutputMode mode) {
    ChildProcess child(program, arguments, stdinPath, stdoutPath, mode);
    child.wait();
    return child.result();
}

// The thread starts while the members are being initialised and uses stop and done at once. That
// works because worker is declared after them in the class; moving it up would let the thread
// touch flags not yet constructed.
PipeWriter::PipeWriter(const std::string& fifoPath, std::vector<uint8_t> bytes, bool holdOpen)
    : worker([this, fifoPath, data = std::move(bytes), holdOpen] {
          // A reader that went away must end this thread's writes, not the test.
          sigset_t pipeSignal;
          sigemptyset(&pipeSignal);
          sigaddset(&pipeSignal, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
          int fd = -1;
          // Opening a pipe for writing with O_NONBLOCK fails until some process has it open for
          // reading, so the thread polls and can still see stop. A blocking open would hang here
          // if no reader came.
          while (!stop.load() && (fd = ::open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          if (fd < 0) {
              return;
          }
          ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
          // O_NONBLOCK is off again by now: a write to a full pipe waits for the reader instead of
          // failing with EAGAIN.
          std::size_t at = 0;
          while (at < data.size() && !stop.load()) {
              const ssize_t put = ::write(fd, data.data() + at, data.size() - at);
              // With SIGPIPE blocked, a vanished reader shows up as EPIPE and ends the loop. An
              // interrupted write adds nothing to at and is tried again.
              if (put < 0 && errno != EINTR) {
                  break;
              }
              at += put > 0 ? static_cast<std::size_t>(put) : 0;
          }
          // Set before the holding loop, so a test can see written() turn true while the pipe is
          // still open. With no bytes to write it turns true as soon as a reader has come.
          done.store(at == data.size());
          while (holdOpen && !stop.load()) {
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          ::close(fd);
      }) {}

PipeWriter::~PipeWriter() {
    close();
}

// May be called more than once: after the first join the thread is no longer joinable, so the
// destructor's call then does nothing further.
void PipeWriter::close() {
    stop.store(true);
    if (worker.joinable()) {
        worker.join();
    }
}

bool waitUntil(const std::function<bool()>& condition, double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // One last check, because the condition may have come true between the test above and
            // the deadline.
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// An empty TMPDIR counts as unset. mkdtemp replaces the X characters inside pattern, so folder is
// assigned only after the call.
TemporaryFolder::TemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qx_cli_test_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    folder = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    removeTree(folder);
}

std::vector<std::string> TemporaryFolder::entries() const {
    return entriesOf(folder);
}

std::vector<std::string> entriesOf(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened reads as an empty vector, the same as an empty file.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const std::string& path, const std::string& text) {
    writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// stat follows symbolic links, so a dangling link counts as absent; a folder counts as present.
bool fileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Chroma sizes round up: YV12 at 5x5 has planes of 5x5, 3x3 and 3x3, so frameBytes is 25 + 9 + 9 =
// 43. For Gray the entries of planes 1 and 2 are 0.
FileGeometry fileGeometry(Colorspace c, int32_t width, int32_t height) {
    FileGeometry g{};
    g.colorspace = c;
    g.width = width;
    g.height = height;
    g.planes = c == Colorspace::Gray ? 1 : 3;
    const int32_t chromaWidth = c == Colorspace::YV24 ? width : (width + 1) / 2;
    const int32_t chromaHeight = c == Colorspace::YV12 ? (height + 1) / 2 : height;
    g.planeWidth[0] = width;
    g.planeHeight[0] = height;
    for (int i = 1; i < 3; ++i) {
        g.planeWidth[i] = g.planes == 3 ? chromaWidth : 0;
        g.planeHeight[i] = g.planes == 3 ? chromaHeight : 0;
    }
    g.frameBytes = 0;
    for (int i = 0; i < g.planes; ++i) {
        g.frameBytes +=
            static_cast<std::size_t>(g.planeWidth[i]) * static_cast<std::size_t>(g.planeHeight[i]);
    }
    return g;
}

// One generator runs through the frames, planes and rows in turn, so a sample's noise depends on
// everything drawn before it; changing the geometry changes the noise of later samples too.
std::vector<FileFrame> makeFrames(const FileGeometry& g, int count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise(-12, 12);
    std::vector<FileFrame> frames;
    for (int n = 0; n < count; ++n) {
        FileFrame frame;
        frame.reserve(g.frameBytes);
        for (int p = 0; p < g.planes; ++p) {
            const int32_t scale = g.planeWidth[p] > 0 ? g.width / g.planeWidth[p] : 1;
            for (int32_t y = 0; y < g.planeHeight[p]; ++y) {
                for (int32_t x = 0; x < g.planeWidth[p]; ++x) {
                    const int32_t lx = x * scale;
                    // The square covers luma columns 2 to 13 in frame 0 and moves 3 to the right
                    // per frame, 5 to 16 in frame 1, on rows 4 to 13. Chroma positions are scaled
                    // to luma first, so the square lines up across planes.
                    const bool inSquare = lx >= 2 + 3 * n && lx < 14 + 3 * n &&
                                          y * (g.height / g.planeHeight[p]) >= 4 &&
                                          y * (g.height / g.planeHeight[p]) < 14;
                    int value = inSquare ? 200 : 40 + (x * 3 + y * 2) % 120;
                    value += noise(random);
                    frame.push_back(static_cast<uint8_t>(std::clamp(value, 0, 255)));
                }
            }
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// fields and frameFields go in as they are, so text that is not empty has to bring its own leading
// space, as in " W16 H16".
std::vector<uint8_t> y4mBytes(const std::string& fields, const std::vector<FileFrame>& frames,
                              const std::string& frameFields) {
    const std::string header = "YUV4MPEG2" + fields + "\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    const std::string frameLine = "FRAME" + frameFields + "\n";
    for (const FileFrame& frame : frames) {
        bytes.insert(bytes.end(), frameLine.begin(), frameLine.end());
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

using Filtering::Quillix::Filters::Spatial::Filter;

// Builds the clip first, because the filter's first parameter is that clip.
DirectDenoiser::DirectDenoiser(const FileGeometry& g, const std::vector<FileFrame>& frames,
                               const std::vector<std::pair<std::string, Filtering::Value>>& arguments) {
    using Filtering::FrameBuffer;
    // The framework's planes truncate: copy the top-left part of every file plane.
    auto* memory = new Filtering::MemoryClip(g.colorspace, g.width, g.height);
    clip = Filtering::Ref<Filtering::Clip>(memory);
    for (const FileFrame& file : frames) {
        FrameBuffer buffer(g.colorspace, g.width, g.height);
        std::size_t offset = 0;
        for (int p = 0; p < g.planes; ++p) {
            const Filtering::Plane8& plane = buffer.frame().planes[p];
            for (int32_t y = 0; y < plane.height; ++y) {
                // Rows are stepped by the file's plane width but copied by the framework's. At
                // luma width 5 a halved chroma row takes 3 bytes in the file, of which the first 2
                // are copied.
                std::memcpy(plane.row(y),
                            file.data() + offset + static_cast<std::size_t>(y) * g.planeWidth[p],
                            static_cast<std::size_t>(plane.width));
            }
            offset += static_cast<std::size_t>(g.planeWidth[p]) * g.planeHeight[p];
        }
        memory->addFrame(std::move(buffer));
    }

    // Parameters as a host would build them: every entry of the signature, given ones defined.
    const Filtering::Signature signature = Filter::signature();
    Filtering::Parameters parameters;
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        Filtering::Parameter entry = signature.parameters.at(i);
        if (i == 0) {
            entry.value = Filtering::Value(clip);
        } else {
            entry.value.defined = false;
            // Names match regardless of case, and the last of several equal names wins.
            for (const auto& [name, value] : arguments) {
                if (Filtering::equalIgnoringAsciiCase(name, entry.name)) {
                    entry.value = value;
                }
            }
        }
        parameters.add(entry);
    }
    filter = std::make_unique<Filter>(parameters);
    if (!filter->error.empty()) {
        throw std::runtime_error("denoiser refused the arguments: " + filter->error);
    }
}

std::vector<uint8_t> expectedOutput(const std::string& fields, const FileGeometry& g,
                                    const std::vector<FileFrame>& frames,
                                    const std::vector<std::pair<std::string, Filtering::Value>>& arguments,
                                    int seek, int count, int firstRequested) {
    using Filtering::FrameBuffer;
    DirectDenoiser denoiser(g, frames, arguments);
    const std::string header = "YUV4MPEG2" + fields + "\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    // With 10 frames, seek 2 and count 3 give last = 5, so frames 2, 3 and 4 are written; seek 8
    // and count 5 stop at 10.
    const int last = count < 0 ? static_cast<int>(frames.size())
                               : std::min<int>(seek + count, static_cast<int>(frames.size()));
    FrameBuffer output(g.colorspace, g.width, g.height);
    // Starting before seek runs the filter over earlier frames whose output is dropped, which
    // matters when a result depends on what was requested before. A firstRequested beyond seek is
    // lowered to seek.
    for (int n = firstRequested >= 0 ? std::min(firstRequested, seek) : seek; n < last; ++n) {
        Filtering::Quillix::Filters::processFrame(*denoiser.filter, n, output);
        if (n < seek) {
            continue;
        }
        // Starts from a copy of the source frame, so the edge samples outside the truncated planes
        // keep their source values when the filtered rows are laid over it.
        FileFrame file = frames[static_cast<std::size_t>(n)];
        std::size_t offset = 0;
        for (int p = 0; p < g.planes; ++p) {
            const Filtering::Plane8& plane = output.frame().planes[p];
            for (int32_t y = 0; y < plane.height; ++y) {
                std::memcpy(file.data() + offset + static_cast<std::size_t>(y) * g.planeWidth[p],
                            plane.row(y), static_cast<std::size_t>(plane.width));
            }
            offset += static_cast<std::size_t>(g.planeWidth[p]) * g.planeHeight[p];
        }
        const std::string frameLine = "FRAME\n";
        bytes.insert(bytes.end(), frameLine.begin(), frameLine.end());
        bytes.insert(bytes.end(), file.begin(), file.end());
    }
    return bytes;
}

// Expects plain "FRAME\n" lines in the stream, which are 6 bytes long. It steps by 6 + frameBytes
// instead of searching for line ends, since picture data may contain the byte '\n' as well.
std::vector<uint8_t> withFrameParameters(const std::vector<uint8_t>& stream, const FileGeometry& g,
                                         const std::string& parameters) {
    const auto headerEnd = std::find(stream.begin(), stream.end(), '\n') + 1;
    std::vector<uint8_t> bytes(stream.begin(), headerEnd);
    const std::string frameLine = "FRAME" + parameters + "\n";
    for (auto at = headerEnd; at < stream.end(); at += static_cast<std::ptrdiff_t>(6 + g.frameBytes)) {
        bytes.insert(bytes.end(), frameLine.begin(), frameLine.end());
        bytes.insert(bytes.end(), at + 6, at + 6 + static_cast<std::ptrdiff_t>(g.frameBytes));
    }
    return bytes;
}

}  // namespace Quillix::CliTesting
