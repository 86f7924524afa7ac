/*
 * Writes output so that a regular file appears under its final name only once complete. The
 * constructor picks the target: standard output, an existing device or pipe opened in place, or a
 * hidden temporary file beside the destination, which commit() renames over it and discard() or
 * the destructor removes. Temporary paths are also kept in a fixed table that the signal handler
 * walks, so a signal that ends the run removes them too.
 */
#include "cli/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "cli/byte_io.h"

namespace Quillix::Cli {
namespace {

// Temporary files to remove if a signal ends the run. Written before a slot is marked used, read by
// the handler; no allocation there.
constexpr int cleanupSlots = 8;
constexpr std::size_t cleanupPathSize = 4096;
char cleanupPaths[cleanupSlots][cleanupPathSize];
volatile std::sig_atomic_t cleanupUsed[cleanupSlots];

int registerCleanup(const std::string& path) {
    // A path of exactly cleanupPathSize characters is refused as well, because the copy below
    // includes the terminating zero.
    if (path.size() >= cleanupPathSize) {
        return -1;
    }
    for (int i = 0; i < cleanupSlots; ++i) {
        if (!cleanupUsed[i]) {
            std::memcpy(cleanupPaths[i], path.c_str(), path.size() + 1);
            cleanupUsed[i] = 1;
            return i;
        }
    }
    return -1;
}

void unregisterCleanup(int slot) {
    if (slot >= 0) {
        cleanupUsed[slot] = 0;
    }
}

// Restores the default action and raises the signal again, so the process still ends by that
// signal and its parent sees so.
extern "C" void removeTemporaryFiles(int signalNumber) {
    for (int i = 0; i < cleanupSlots; ++i) {
        if (cleanupUsed[i]) {
            ::unlink(cleanupPaths[i]);
        }
    }
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

std::string errorText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// The mask can only be read by setting it, hence the second call that puts it back.
mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

void installInterruptCleanup() {
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        ::signal(signalNumber, removeTemporaryFiles);
    }
}

std::string displayName(const std::string& path, bool isInput) {
    if (path == "-") {
        return isInput ? "standard input" : "standard output";
    }
    return path;
}

// Equal names match even when no such file exists yet; otherwise device and inode decide, which
// also catches links and redirected standard streams.
bool sameFile(const std::string& input, const std::string& output) {
    if (input != "-" && input == output) {
        return true;
    }
    struct stat a {};
    struct stat b {};
    const bool haveInput = input == "-" ? ::fstat(STDIN_FILENO, &a) == 0 : ::stat(input.c_str(), &a) == 0;
    const bool haveOutput = output == "-" ? ::fstat(STDOUT_FILENO, &b) == 0 : ::stat(output.c_str(), &b) == 0;
    // Pipes and terminals on both ends are not one file being read and overwritten.
    if (!haveInput || !haveOutput || !(S_ISREG(a.st_mode) || S_ISBLK(a.st_mode))) {
        return false;
    }
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

OutputFile::OutputFile(const std::string& path) : finalPath(path) {
    if (path == "-") {
        if (::isatty(STDOUT_FILENO)) {
            throw IoError(
                "standard output is a terminal: refusing to write video to it (redirect it or name a file)");
        }
        fd = STDOUT_FILENO;
        return;
    }
    struct stat existing {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        if (S_ISDIR(existing.st_mode)) {
            throw IoError("cannot write " + path + ": it is a folder");
        }
        // Neither O_CREAT nor O_TRUNC: the target exists and is written directly. temporaryPath
        // stays empty, so commit() only closes it.
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            throw IoError(errorText("cannot open", path));
        }
        ownsDescriptor = true;
        return;
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // "out/clip.y4m" gives "out/.clip.y4m.partial-XXXXXX"; staying in the same folder lets
    // rename() replace the target in one step. mkstemp() fills in the X's in place.
    std::string pattern = folder + "." + base + ".partial-XXXXXX";
    fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw IoError(errorText("cannot create a file beside", path));
    }
    ownsDescriptor = true;
    temporaryPath = pattern;
    cleanupSlot = registerCleanup(temporaryPath);
    // mkstemp() creates the file for its owner alone. A replaced file passes on its permissions; a
    // new one gets the usual ones, 0644 under a mask of 022.
    const mode_t mode = exists ? (existing.st_mode & 07777) : (0666 & ~currentUmask());
    ::fchmod(fd, mode);
}

OutputFile::~OutputFile() {
    discard();
}

// Repeated calls do nothing more, as each step clears its state.
void OutputFile::discard() {
    if (ownsDescriptor && fd >= 0) {
        ::close(fd);
    }
    fd = -1;
    ownsDescriptor = false;
    if (!temporaryPath.empty()) {
        ::unlink(temporaryPath.c_str());
        unregisterCleanup(cleanupSlot);
        cleanupSlot = -1;
        temporaryPath.clear();
    }
}

void OutputFile::commit() {
    if (ownsDescriptor && fd >= 0) {
        const int result = ::close(fd);
        // Cleared before the result is checked, so that discard() cannot close the same number
        // twice.
        fd = -1;
        ownsDescriptor = false;
        if (result != 0) {
            const std::string message = errorText("cannot write", finalPath);
            discard();
            throw IoError(message);
        }
    }
    if (!temporaryPath.empty()) {
        if (::rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
            // The text is built first because the calls in discard() may change errno.
            const std::string message = errorText("cannot rename the finished file to", finalPath);
            discard();
            throw IoError(message);
        }
        // Released only after the rename: a signal in between merely tries to unlink a name that
        // is gone.
        unregisterCleanup(cleanupSlot);
        cleanupSlot = -1;
        temporaryPath.clear();
    }
}

}  // namespace Quillix::Cli
