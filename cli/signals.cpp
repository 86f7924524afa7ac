#include "cli/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace Quillix::Cli {
namespace {

// The files to remove. A slot is claimed, then its path written, then it is published as used; the
// handler reads only published slots. Nothing here allocates, so the handler may read it at any time.
constexpr int slotCount = 16;
constexpr std::size_t pathCapacity = 4096;
enum SlotState : int { slotFree, slotClaimed, slotUsed };
std::atomic<int> slotStates[slotCount];
char slotPaths[slotCount][pathCapacity];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slot states");

extern "C" void removeTemporaryFilesAndDie(int signalNumber) {
    for (int i = 0; i < slotCount; ++i) {
        if (slotStates[i].load(std::memory_order_acquire) == slotUsed) {
            ::unlink(slotPaths[i]);
        }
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
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,
    SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGSYS,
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

int rememberTemporaryFile(const std::string& path) {
    if (path.size() >= pathCapacity) {
        return -1;
    }
    for (int i = 0; i < slotCount; ++i) {
        int expected = slotFree;
        if (slotStates[i].compare_exchange_strong(expected, slotClaimed, std::memory_order_acquire)) {
            std::memcpy(slotPaths[i], path.c_str(), path.size() + 1);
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

}  // namespace Quillix::Cli
