#include "io/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "io/byte_io.h"
#include "io/signals.h"

namespace Quillix::Cli {
namespace {

std::string errorText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

std::string missingOutputFolder(const std::string& path) {
    if (path == "-" || path.empty()) {
        return "";
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat info {};
    return ::stat(folder.c_str(), &info) != 0 && errno == ENOENT ? folder : "";
}

std::string displayName(const std::string& path, bool isInput) {
    if (path == "-") {
        return isInput ? "standard input" : "standard output";
    }
    return path;
}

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

namespace {

// Where the new file goes: the file itself, through any symbolic links, so that the links stay and
// show the new contents. A link that leads nowhere is refused rather than followed to create a file
// wherever it points.
std::string finalTarget(const std::string& path) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
        return path;
    }
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) {
        const int reason = errno;
        std::string pointsTo(4096, '\0');
        const ssize_t length = ::readlink(path.c_str(), pointsTo.data(), pointsTo.size() - 1);
        pointsTo.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        throw IoError("cannot write " + path + ": it is a symbolic link to " + pointsTo +
                      ", which cannot be followed (" + std::strerror(reason) +
                      "); refusing to create a file through it");
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        throw IoError(errorText("cannot follow the symbolic link", path));
    }
    std::string result = resolved;
    std::free(resolved);
    return result;
}

}  // namespace

namespace {

// The absolute path of a file that may not exist yet: its folder resolved, and the file's own links
// followed when they lead somewhere.
std::string resolvedPath(const std::string& path) {
    if (char* whole = ::realpath(path.c_str(), nullptr)) {
        std::string result = whole;
        std::free(whole);
        return result;
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char* resolvedFolder = ::realpath(folder.c_str(), nullptr);
    if (resolvedFolder == nullptr) {
        return path;
    }
    std::string result = resolvedFolder;
    std::free(resolvedFolder);
    return (result == "/" ? result : result + "/") + base;
}

}  // namespace

bool sameOutputFile(const std::string& first, const std::string& second) {
    if (first == second) {
        return true;
    }
    struct stat a {};
    struct stat b {};
    const bool haveFirst = first == "-" ? ::fstat(STDOUT_FILENO, &a) == 0 : ::stat(first.c_str(), &a) == 0;
    const bool haveSecond = second == "-" ? ::fstat(STDOUT_FILENO, &b) == 0 : ::stat(second.c_str(), &b) == 0;
    if (haveFirst && haveSecond) {
        // Two writers into one pipe or device are not one file replaced by another.
        return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
    return first != "-" && second != "-" && resolvedPath(first) == resolvedPath(second);
}

namespace {

bool allDigits(const std::string& text) {
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a resolved folder is this process's (or one of its threads') folder of descriptors:
// /proc/PID/fd or /proc/PID/task/TID/fd.
bool isOwnDescriptorFolder(const std::string& folder) {
    const std::string own = "/proc/" + std::to_string(::getpid()) + "/";
    if (folder.compare(0, own.size(), own) != 0) {
        return false;
    }
    const std::string rest = folder.substr(own.size());
    if (rest == "fd") {
        return true;
    }
    const std::string task = "task/";
    return rest.size() > task.size() + 3 && rest.compare(0, task.size(), task) == 0 &&
           rest.compare(rest.size() - 3, 3, "/fd") == 0 &&
           allDigits(rest.substr(task.size(), rest.size() - task.size() - 3));
}

// The descriptor that a path such as /dev/stdout, /dev/fd/N or /proc/self/fd/N (or a link to one)
// leads to, or -1. These names are links that the kernel resolves to the open file itself; following
// them to a path and renaming a new file onto it would replace the file the shell opened (losing what
// was written before, and an append) instead of writing into it.
int descriptorNamedBy(const std::string& path) {
    std::string current = path;
    // As many links as the kernel follows.
    for (int step = 0; step < 40; ++step) {
        const std::size_t slash = current.rfind('/');
        const std::string folder = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : current.substr(0, slash);
        const std::string base = slash == std::string::npos ? current : current.substr(slash + 1);
        if (char* resolved = ::realpath(folder.c_str(), nullptr)) {
            const bool own = isOwnDescriptorFolder(resolved);
            std::free(resolved);
            if (own && allDigits(base)) {
                return std::stoi(base);
            }
        }
        struct stat link {};
        if (::lstat(current.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            return -1;
        }
        std::string pointsTo(4096, '\0');
        const ssize_t length = ::readlink(current.c_str(), pointsTo.data(), pointsTo.size() - 1);
        if (length <= 0) {
            return -1;
        }
        pointsTo.resize(static_cast<std::size_t>(length));
        current = pointsTo[0] == '/' ? pointsTo : folder + "/" + pointsTo;
    }
    return -1;
}

// The standard descriptor open for writing on the same regular file as path (`qx_denoise in log >
// log`), or -1.
int standardDescriptorOnFile(const std::string& path) {
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) {
        return -1;
    }
    for (const int candidate : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
        struct stat open {};
        const int flags = ::fcntl(candidate, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && ::fstat(candidate, &open) == 0 &&
            open.st_dev == named.st_dev && open.st_ino == named.st_ino) {
            return candidate;
        }
    }
    return -1;
}

std::string descriptorName(int descriptor) {
    switch (descriptor) {
        case STDIN_FILENO:
            return "standard input";
        case STDOUT_FILENO:
            return "standard output";
        case STDERR_FILENO:
            return "standard error";
        default:
            return "descriptor " + std::to_string(descriptor);
    }
}

// The descriptor that writing to path means writing through, or -1 for a path to open or replace.
int descriptorFor(const std::string& path) {
    if (path == "-") {
        return STDOUT_FILENO;
    }
    const int named = descriptorNamedBy(path);
    if (named < 0) {
        return standardDescriptorOnFile(path);
    }
    const int flags = ::fcntl(named, F_GETFL);
    if (flags < 0) {
        throw IoError("cannot write " + path + ": it names " + descriptorName(named) + ", which is not open");
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        throw IoError("cannot write " + path + ": it names " + descriptorName(named) +
                      ", which is open for reading only");
    }
    return named;
}

// As the shell's `>` and cp do, a file that the process may not open for writing (its mode, or its
// immutable flag) is kept, not replaced. The test is the process's own right, as open's: root may write
// any file and so replaces it, as the shell and cp run by root do.
void refuseIfWriteProtected(const std::string& shown, const std::string& file, const struct stat& info) {
    if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0 || (errno != EACCES && errno != EPERM)) {
        return;
    }
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    throw IoError("cannot write " + shown + ": it is write-protected (mode " + mode +
                  "): refusing to replace it");
}

// Why no file can be made in the output's folder (folder is empty or ends with '/'). A writable file in
// a folder that is not is the surprising case: the shell's `>` could write it, but the tool does not
// write into the old file.
std::string folderRefusal(const std::string& shown, const std::string& folder, bool exists, int reason) {
    const std::string name = folder.empty()       ? "."
                             : folder.size() == 1 ? folder
                                                  : folder.substr(0, folder.size() - 1);
    if (!exists) {
        return "cannot create " + shown + ": its folder " + name + " does not let this user create files (" +
               std::strerror(reason) + ")";
    }
    return "cannot replace " + shown + ": the file is writable but its folder " + name + " is not (" +
           std::strerror(reason) +
           "); the new video is written beside the file and renamed onto it, so that a failed run leaves the "
           "old file as it was";
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : shownPath(path), finalPath(path) {
    const int through = descriptorFor(path);
    if (through >= 0) {
        if (::isatty(through)) {
            throw IoError(
                (path == "-" ? descriptorName(through) : path + " (" + descriptorName(through) + ")") +
                " is a terminal: refusing to write video to it (redirect it or name a file)");
        }
        fd = through;
        return;
    }
    struct stat existing {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        if (S_ISDIR(existing.st_mode)) {
            throw IoError("cannot write " + path + ": it is a folder");
        }
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            throw IoError(errorText("cannot open", path));
        }
        ownsDescriptor = true;
        return;
    }
    finalPath = finalTarget(path);
    if (exists) {
        refuseIfWriteProtected(path, finalPath, existing);
    }
    const std::size_t slash = finalPath.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "" : finalPath.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
    // The folder is held open and the file made, renamed and removed relative to it, so that a folder
    // moved during the run gets the finished file under its name, not a leftover temporary one.
    folder.descriptor =
        ::open(folderPath.empty() ? "." : folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder.descriptor < 0) {
        throw IoError(errorText("cannot create a file beside", path));
    }
    finalName = base;
    // The name is registered for removal before the file exists, so that a signal at any moment finds
    // it (removing a name not yet created is harmless).
    std::random_device entropy;
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; fd < 0; ++attempt) {
        std::string name = "." + base + ".partial-";
        for (int i = 0; i < 6; ++i) {
            name += letters[entropy() % (sizeof letters - 1)];
        }
        cleanupSlot = rememberTemporaryFile(folder.descriptor, name);
        fd = ::openat(folder.descriptor, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            temporaryName = name;
            break;
        }
        const int reason = errno;
        forgetTemporaryFile(cleanupSlot);
        cleanupSlot = -1;
        if (reason == EACCES || reason == EPERM) {
            throw IoError(folderRefusal(path, folderPath, exists, reason));
        }
        if (reason != EEXIST || attempt == 100) {
            errno = reason;
            throw IoError(errorText("cannot create a file beside", path));
        }
    }
    ownsDescriptor = true;
    if (exists) {
        // The owner first: changing it may clear set-user-ID bits that the mode then restores. Only the
        // group may be ours to give, and neither is when the process lacks the right: keep what we can.
        if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
            [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
        }
        ::fchmod(fd, existing.st_mode & 07777);
    } else {
        ::fchmod(fd, 0666 & ~currentUmask());
    }
}

OutputFile::~OutputFile() {
    discard();
}

OutputFile::Folder::~Folder() {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

void OutputFile::discard() {
    if (ownsDescriptor && fd >= 0) {
        ::close(fd);
    }
    fd = -1;
    ownsDescriptor = false;
    if (!temporaryName.empty()) {
        ::unlinkat(folder.descriptor, temporaryName.c_str(), 0);
        forgetTemporaryFile(cleanupSlot);
        cleanupSlot = -1;
        temporaryName.clear();
    }
}

void OutputFile::commit() {
    if (ownsDescriptor && fd >= 0) {
        const int result = ::close(fd);
        fd = -1;
        ownsDescriptor = false;
        if (result != 0) {
            const std::string message = errorText("cannot write", shownPath);
            discard();
            throw IoError(message);
        }
    }
    if (!temporaryName.empty()) {
        if (::renameat(folder.descriptor, temporaryName.c_str(), folder.descriptor, finalName.c_str()) != 0) {
            const std::string message = errorText("cannot rename the finished file to", shownPath);
            discard();
            throw IoError(message);
        }
        forgetTemporaryFile(cleanupSlot);
        cleanupSlot = -1;
        temporaryName.clear();
    }
}

}  // namespace Quillix::Cli
