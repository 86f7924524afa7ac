#pragma once

#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Quillix::Cli {

// How the tool meets the signals that would end it: the files it is still writing are removed (or, with
// a file to keep, that one is cut after its last whole frame and kept), then it dies of the same signal,
// so that its parent sees why it ended. SIGKILL cannot be caught; its leftovers are the hidden
// ".NAME.partial-XXXXXX" files beside the outputs.
//
// Installs the handler for every signal whose default action ends the process, and ignores SIGPIPE
// (a closed pipe then shows up as EPIPE, so that the run can end quietly and clean up). A signal that
// was ignored when the process started stays ignored (a job run under nohup or in the background keeps
// running), and a handler that is already installed (a sanitizer's) is kept. Call once, early, on the
// main thread; the handlers serve every thread started later. Of signals that arrive together on several
// threads, the first one handled ends the process; the others wait for it.
void installSignalCleanup();

// Registers a file to remove if a signal ends the process: name in the folder open as descriptor folder
// (AT_FDCWD: the working folder), which must stay open until the file is forgotten. Removing it
// relative to the folder finds it even after the folder was moved. Returns a slot for
// forgetTemporaryFile, or -1 when no slot is free or the name is too long (the file is then removed only
// by the normal error paths). Both calls may race with the handler and with each other from any thread.
int rememberTemporaryFile(int folder, const std::string& name);
void forgetTemporaryFile(int slot);

// A piece of what is said on standard error when a signal that is not a fault (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, SIGXFSZ and the rest: an interruption) ends the run: its text, then
// a number formed from the count of frames written (as reportFramesWritten last gave it). The piece is
// said only while that count lies in [shownFrom, shownBelow).
struct ReportPiece {
    enum class Number {
        None,
        Written,           // the count
        AfterWritten,      // base + count: the frame a later run goes on from
        LeftAfterWritten,  // base - count: the frames left of base
    };
    std::string text;
    Number number = Number::None;
    int64_t base = 0;
    int64_t shownFrom = INT64_MIN;
    int64_t shownBelow = INT64_MAX;
};
using InterruptReport = std::vector<ReportPiece>;

// The report said on an interruption; until it is set nothing is said. Call from the main thread; the
// text is copied for the handler (16384 bytes and 24 pieces at most, the rest cut).
void setInterruptReport(const InterruptReport& report);
// The same with one text and no number.
void setInterruptReport(const std::string& text);

// The frames that reached the output so far, and the bytes they end at (the header's included): called by
// whichever thread delivers them, one at a time.
void reportFramesWritten(int64_t count, uint64_t bytes = 0);

// A file being written that an interruption keeps in part (--keep-partial): the temporary file
// temporaryName in the folder open as folder, open for writing as file. Once at least one whole frame has
// reached it, the handler (which has stopped the output's writes, see OutputWrite) cuts it at the end of
// the last whole frame, renames it keptName in the same folder, never over an existing file (it then keeps
// its temporary name), and says the report of the outcome instead of the one set above. Before any frame, it
// is removed as any temporary file and nothingKept is said.
struct PartialFile {
    int folder = -1;
    int file = -1;
    std::string temporaryName;
    std::string keptName;
    InterruptReport kept;        // the file is under keptName
    InterruptReport keptHidden;  // the file kept its temporary name
    InterruptReport nothingKept;
};
// Arms the handler for the file; the descriptors must stay open until forgetPartialFile. Main thread.
void keepPartialFile(const PartialFile& partial);
// Disarms it, before the file is closed, renamed or removed. When the handler has already taken the file
// (a signal is being handled on another thread), it does not return: the process is about to end.
void forgetPartialFile();

// Brackets a write of the output and the count of frames it delivers (reportFramesWritten). On an
// interruption the handler stops the output's writes and waits until none is under way (unless it runs
// on the writing thread itself, or the write lasts longer than a second; ten when a file is kept), so
// that the count it reports or keeps is that of the frames out, and none follows it. A write begun after
// that never starts: the thread waits for the end of the process. One thread writes the output at a time.
class OutputWrite {
public:
    OutputWrite();
    ~OutputWrite();
    OutputWrite(const OutputWrite&) = delete;
    OutputWrite& operator=(const OutputWrite&) = delete;
};

// Brackets putting a finished output in place and setting the report that says so: an interruption
// meanwhile waits until both are done (this thread does not take one, and a handler on another thread
// waits as for an output write), so that the report never says that a file in place was not written.
// Faults are not held.
class OutputCommit {
public:
    OutputCommit();
    ~OutputCommit();
    OutputCommit(const OutputCommit&) = delete;
    OutputCommit& operator=(const OutputCommit&) = delete;

private:
    sigset_t previousMask;
    OutputWrite write;
};

}  // namespace Quillix::Cli
