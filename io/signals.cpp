#include "io/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Quillix::Cli {
namespace {

// The files to remove, each a name in a folder held open. A slot is claimed, then its folder and name
// written, then it is published as used; the handler reads only published slots. Nothing here
// allocates, so the handler may read it at any time.
constexpr int slotCount = 16;
constexpr std::size_t pathCapacity = 4096;
enum SlotState : int { slotFree, slotClaimed, slotUsed };
std::atomic<int> slotStates[slotCount];
int slotFolders[slotCount];
char slotPaths[slotCount][pathCapacity];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slot states");

// The reports of an interruption: each written by the main thread while it is not published, then
// published (the ordinary one by reportState, those of the file to keep by keepState).
constexpr std::size_t reportCapacity = 16384;
constexpr std::size_t pieceCapacity = 24;
struct StoredPiece {
    std::size_t begin = 0;
    std::size_t length = 0;
    ReportPiece::Number number = ReportPiece::Number::None;
    int64_t base = 0;
    int64_t shownFrom = 0;
    int64_t shownBelow = 0;
};
struct StoredReport {
    char text[reportCapacity];
    StoredPiece pieces[pieceCapacity];
    std::size_t pieceCount = 0;
};
StoredReport ordinaryReport;
std::atomic<int> reportState{0};

// The frames delivered and the bytes they end at, as two copies of which the version's is current: the
// writer fills the other copy, then moves the version on, so that a reader (the handler, even on the
// writer's own thread) always finds a whole pair.
std::atomic<uint64_t> deliveredVersion{0};
std::atomic<int64_t> deliveredFrames[2];
std::atomic<uint64_t> deliveredBytes[2];
static_assert(std::atomic<int64_t>::is_always_lock_free, "the signal handler reads the frame count");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the signal handler reads the byte count");

// The file to keep in part: written while keepState is keepOff, then armed; the handler claims it.
enum KeepState : int { keepOff, keepArmed, keepClaimed };
std::atomic<int> keepState{keepOff};
int keptFolder = -1;
int keptFile = -1;
char keptTemporaryName[pathCapacity];
char keptName[pathCapacity];
enum KeptOutcome : int { keptVisible, keptHidden, nothingKept, keptOutcomes };
StoredReport keptReports[keptOutcomes];

// The thread inside a write of the output (0: none), and whether the handler stopped such writes.
std::atomic<pthread_t> outputWriter{0};
std::atomic<bool> outputStopped{false};
static_assert(std::atomic<pthread_t>::is_always_lock_free, "the signal handler reads the writing thread");

// Set by the first handler to run: a signal handled on another thread meanwhile waits for the end.
std::atomic<bool> handling{false};

struct Delivered {
    int64_t frames = 0;
    uint64_t bytes = 0;
};

Delivered deliveredNow() {
    for (;;) {
        const uint64_t version = deliveredVersion.load();
        const Delivered pair{deliveredFrames[version % 2].load(), deliveredBytes[version % 2].load()};
        if (deliveredVersion.load() == version) {
            return pair;
        }
    }
}

[[noreturn]] void waitForTheEnd() {
    for (;;) {
        ::pause();
    }
}

void writeAll(const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(STDERR_FILENO, text, size);
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking standard error that is full: wait for room, as a blocking one would.
            pollfd ready{STDERR_FILENO, POLLOUT, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
                return;
            }
            continue;
        }
        if (done <= 0) {
            return;
        }
        text += done;
        size -= static_cast<std::size_t>(done);
    }
}

// A number's digits, formed by hand.
void writeNumber(uint64_t value) {
    char digits[24];
    std::size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && at > 0);
    writeAll(digits + at, sizeof digits - at);
}

// A signal that reports a fault of the process itself rather than a request from outside to stop.
bool isFault(int signalNumber) {
    switch (signalNumber) {
        case SIGILL:
        case SIGTRAP:
        case SIGABRT:
        case SIGBUS:
        case SIGFPE:
        case SIGSEGV:
        case SIGSYS:
            return true;
        default:
            return false;
    }
}

int64_t pieceNumber(const StoredPiece& piece, int64_t written) {
    switch (piece.number) {
        case ReportPiece::Number::Written:
            return written;
        case ReportPiece::Number::AfterWritten:
            return piece.base > INT64_MAX - written ? INT64_MAX : piece.base + written;  // saturating
        case ReportPiece::Number::LeftAfterWritten:
            return std::max<int64_t>(piece.base - written, 0);
        default:
            return -1;
    }
}

// Only async-signal-safe calls: write, poll, and digits formed by hand.
void sayReport(const StoredReport& report, int64_t written) {
    for (std::size_t i = 0; i < report.pieceCount; ++i) {
        const StoredPiece& piece = report.pieces[i];
        if (written < piece.shownFrom || written >= piece.shownBelow) {
            continue;
        }
        writeAll(report.text + piece.begin, piece.length);
        if (piece.number != ReportPiece::Number::None) {
            writeNumber(static_cast<uint64_t>(pieceNumber(piece, written)));
        }
    }
}

// Stops the output's writes and waits until none is under way, unless it is this thread's own
// (interrupted in it, so none goes on); false when one lasts longer than steps of 5 ms (a stalled disk,
// a pipe that nobody reads).
bool stopOutputWrites(int steps) {
    outputStopped.store(true);
    const pthread_t self = ::pthread_self();
    for (int step = 0; step < steps; ++step) {
        const pthread_t writer = outputWriter.load();
        if (writer == 0 || writer == self) {
            return true;
        }
        ::poll(nullptr, 0, 5);
    }
    return false;
}

// The file to keep, when one is armed: cut after its last whole frame and renamed, never over an existing
// file. Returns the outcome whose report is said, or keptOutcomes when the ordinary one is (the file was
// not taken, or could not be cut and is removed); keptFrames: the frames in the kept file.
int keepPartialFileIfArmed(int64_t& keptFrames) {
    int expected = keepArmed;
    if (!keepState.compare_exchange_strong(expected, keepClaimed)) {
        return keptOutcomes;
    }
    if (!stopOutputWrites(2000)) {
        return keptOutcomes;
    }
    const Delivered delivered = deliveredNow();
    keptFrames = delivered.frames;
    if (delivered.frames <= 0) {
        return nothingKept;
    }
    if (::ftruncate(keptFile, static_cast<off_t>(delivered.bytes)) != 0) {
        return keptOutcomes;
    }
    if (::renameat2(keptFolder, keptTemporaryName, keptFolder, keptName, RENAME_NOREPLACE) == 0) {
        return keptVisible;
    }
    // A file system without the flag: a hard link fails as well on an existing name.
    if ((errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) &&
        ::linkat(keptFolder, keptTemporaryName, keptFolder, keptName, 0) == 0) {
        ::unlinkat(keptFolder, keptTemporaryName, 0);
        return keptVisible;
    }
    return keptHidden;
}

extern "C" void removeTemporaryFilesAndDie(int signalNumber) {
    if (handling.exchange(true)) {
        waitForTheEnd();
    }
    const bool interruption = !isFault(signalNumber);
    int64_t keptFrames = 0;
    const int outcome = interruption ? keepPartialFileIfArmed(keptFrames) : keptOutcomes;
    if (interruption && outcome == keptOutcomes) {
        // The frames reported are those out, and no more follow (a pipe's reader goes on from them).
        stopOutputWrites(200);
    }
    for (int i = 0; i < slotCount; ++i) {
        if (slotStates[i].load(std::memory_order_acquire) != slotUsed) {
            continue;
        }
        const bool kept = outcome == keptHidden && slotFolders[i] == keptFolder &&
                          std::strcmp(slotPaths[i], keptTemporaryName) == 0;
        if (!kept) {
            ::unlinkat(slotFolders[i], slotPaths[i], 0);
        }
    }
    // Every signal sent to end the run (SIGTERM, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, a real-time
    // signal...) is an interruption to report; a fault says nothing.
    if (outcome != keptOutcomes) {
        sayReport(keptReports[outcome], std::max<int64_t>(keptFrames, 0));
    } else if (interruption && reportState.load(std::memory_order_acquire) == 1) {
        sayReport(ordinaryReport, std::max<int64_t>(deliveredNow().frames, 0));
    }
    // Die of the same signal, by its default action, once this handler's block of it is lifted.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signalNumber, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    ::raise(signalNumber);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// Every signal whose default action ends the process, SIGKILL (which cannot be caught) and SIGPIPE
// (ignored instead) aside.
constexpr int fatalSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

void installIfDefault(int signalNumber) {
    struct sigaction current {};
    if (::sigaction(signalNumber, nullptr, &current) != 0) {
        return;
    }
    const bool hasHandler = (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL;
    if (hasHandler) {
        return;  // ignored on entry, or someone else's handler
    }
    struct sigaction cleanup {};
    cleanup.sa_handler = removeTemporaryFilesAndDie;
    // No other signal interrupts the cleanup; it runs once, whichever arrives first.
    sigfillset(&cleanup.sa_mask);
    ::sigaction(signalNumber, &cleanup, nullptr);
}

}  // namespace

void installSignalCleanup() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    for (const int signalNumber : fatalSignals) {
        installIfDefault(signalNumber);
    }
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
        installIfDefault(signalNumber);
    }
}

int rememberTemporaryFile(int folder, const std::string& name) {
    if (name.size() >= pathCapacity) {
        return -1;
    }
    for (int i = 0; i < slotCount; ++i) {
        int expected = slotFree;
        if (slotStates[i].compare_exchange_strong(expected, slotClaimed, std::memory_order_acquire)) {
            slotFolders[i] = folder;
            std::memcpy(slotPaths[i], name.c_str(), name.size() + 1);
            slotStates[i].store(slotUsed, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void forgetTemporaryFile(int slot) {
    if (slot >= 0 && slot < slotCount) {
        slotStates[slot].store(slotFree, std::memory_order_release);
    }
}

namespace {

void storeReport(StoredReport& into, const InterruptReport& report) {
    std::size_t used = 0;
    into.pieceCount = 0;
    for (const ReportPiece& piece : report) {
        if (into.pieceCount == pieceCapacity) {
            break;
        }
        const std::size_t length = std::min(piece.text.size(), reportCapacity - used);
        std::memcpy(into.text + used, piece.text.data(), length);
        into.pieces[into.pieceCount++] =
            StoredPiece{used, length, piece.number, piece.base, piece.shownFrom, piece.shownBelow};
        used += length;
    }
}

void copyName(char (&into)[pathCapacity], const std::string& name) {
    const std::size_t length = std::min(name.size(), pathCapacity - 1);
    std::memcpy(into, name.data(), length);
    into[length] = '\0';
}

}  // namespace

void setInterruptReport(const InterruptReport& report) {
    reportState.store(0, std::memory_order_release);
    storeReport(ordinaryReport, report);
    reportState.store(1, std::memory_order_release);
}

void setInterruptReport(const std::string& text) {
    setInterruptReport(InterruptReport{ReportPiece{text}});
}

void reportFramesWritten(int64_t count, uint64_t bytes) {
    const uint64_t next = deliveredVersion.load() + 1;
    deliveredFrames[next % 2].store(count);
    deliveredBytes[next % 2].store(bytes);
    deliveredVersion.store(next);
}

void keepPartialFile(const PartialFile& partial) {
    forgetPartialFile();
    keptFolder = partial.folder;
    keptFile = partial.file;
    copyName(keptTemporaryName, partial.temporaryName);
    copyName(keptName, partial.keptName);
    storeReport(keptReports[keptVisible], partial.kept);
    storeReport(keptReports[keptHidden], partial.keptHidden);
    storeReport(keptReports[nothingKept], partial.nothingKept);
    keepState.store(keepArmed);
}

void forgetPartialFile() {
    if (keepState.exchange(keepOff) == keepClaimed) {
        waitForTheEnd();
    }
}

namespace {

// The interruptions this thread holds while an output is put in place: every signal the cleanup serves
// that is not a fault.
sigset_t interruptionSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : fatalSignals) {
        if (!isFault(signalNumber)) {
            sigaddset(&set, signalNumber);
        }
    }
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
        sigaddset(&set, signalNumber);
    }
    return set;
}

// Blocks the interruptions before the members are made (the write's bracket among them).
sigset_t holdInterruptions() {
    const sigset_t held = interruptionSet();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &held, &previous);
    return previous;
}

}  // namespace

OutputCommit::OutputCommit() : previousMask(holdInterruptions()) {}

// The mask comes back before the write's bracket ends: an interruption held meanwhile is then handled on
// this thread, which is the writer, so it does not wait for itself.
OutputCommit::~OutputCommit() {
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

OutputWrite::OutputWrite() {
    outputWriter.store(::pthread_self());
    if (outputStopped.load()) {
        outputWriter.store(0);
        waitForTheEnd();
    }
}

OutputWrite::~OutputWrite() {
    outputWriter.store(0);
}

}  // namespace Quillix::Cli
