#include "io/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// The report of an interruption: written by the main thread while reportState is 0, then published.
constexpr std::size_t reportCapacity = 8192;
char reportBefore[reportCapacity];
char reportAfter[reportCapacity];
std::size_t reportBeforeLength = 0;
std::size_t reportAfterLength = 0;
bool reportCount = false;
char reportResume[reportCapacity];
std::size_t reportResumeLength = 0;
int64_t reportResumeFrom = -1;
std::atomic<int> reportState{0};
std::atomic<int64_t> framesWritten{0};
static_assert(std::atomic<int64_t>::is_always_lock_free, "the signal handler reads the frame count");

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

// Only async-signal-safe calls: write, poll, and digits formed by hand. Every signal sent to end the run
// (SIGTERM, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, a real-time signal...) is an interruption to report.
void sayInterrupted(int signalNumber) {
    if (isFault(signalNumber) || reportState.load(std::memory_order_acquire) != 1) {
        return;
    }
    writeAll(reportBefore, reportBeforeLength);
    const int64_t written = std::max<int64_t>(framesWritten.load(), 0);
    if (reportCount) {
        writeNumber(static_cast<uint64_t>(written));
    }
    writeAll(reportAfter, reportAfterLength);
    if (reportResumeFrom >= 0) {
        // Saturating: the frame the next run starts at.
        writeNumber(static_cast<uint64_t>(
            reportResumeFrom > INT64_MAX - written ? INT64_MAX : reportResumeFrom + written));
        writeAll(reportResume, reportResumeLength);
    }
}

extern "C" void removeTemporaryFilesAndDie(int signalNumber) {
    for (int i = 0; i < slotCount; ++i) {
        if (slotStates[i].load(std::memory_order_acquire) == slotUsed) {
            ::unlinkat(slotFolders[i], slotPaths[i], 0);
        }
    }
    sayInterrupted(signalNumber);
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

void setInterruptReport(const std::string& before, bool countShown, const std::string& after,
                        int64_t resumeFrom, const std::string& afterResume) {
    reportState.store(0, std::memory_order_release);
    reportResumeFrom = resumeFrom;
    reportResumeLength = std::min(afterResume.size(), reportCapacity);
    std::memcpy(reportResume, afterResume.data(), reportResumeLength);
    reportBeforeLength = std::min(before.size(), reportCapacity);
    std::memcpy(reportBefore, before.data(), reportBeforeLength);
    reportAfterLength = std::min(after.size(), reportCapacity);
    std::memcpy(reportAfter, after.data(), reportAfterLength);
    reportCount = countShown;
    reportState.store(1, std::memory_order_release);
}

void reportFramesWritten(int64_t count) {
    framesWritten.store(count, std::memory_order_relaxed);
}

}  // namespace Quillix::Cli
