#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/tool.h"

namespace {

// A parent may start the tool with standard input, output or error closed (`2>&-`). The first file the
// tool opened would then take that number, and progress text or messages would land in the video or
// the preview. Each closed one is opened on /dev/null first: open returns the lowest free number, so
// going from 0 up fills exactly the closed ones. Returns false when one cannot be opened.
bool openClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0) {
            return false;
        }
        if (opened != fd) {
            const bool moved = ::dup2(opened, fd) == fd;
            ::close(opened);
            if (!moved) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!openClosedStandardDescriptors()) {
        // Nothing can be said: standard error may be one of those that stay closed.
        return 1;
    }
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return Quillix::Cli::runTool(arguments);
}
