#pragma once

#include <cstdint>
#include <string>

namespace Quillix::Cli {

// How the tool meets the signals that would end it: the files it is still writing are removed, then it
// dies of the same signal, so that its parent sees why it ended and no partial file stays behind.
// SIGKILL cannot be caught; its leftovers are the hidden ".NAME.partial-XXXXXX" files beside the outputs.
//
// Installs the handler for every signal whose default action ends the process, and ignores SIGPIPE
// (a closed pipe then shows up as EPIPE, so that the run can end quietly and clean up). A signal that
// was ignored when the process started stays ignored (a job run under nohup or in the background keeps
// running), and a handler that is already installed (a sanitizer's) is kept. Call once, early, on the
// main thread; the handlers serve every thread started later.
void installSignalCleanup();

// Registers a file to remove if a signal ends the process: name in the folder open as descriptor folder
// (AT_FDCWD: the working folder), which must stay open until the file is forgotten. Removing it
// relative to the folder finds it even after the folder was moved. Returns a slot for
// forgetTemporaryFile, or -1 when no slot is free or the name is too long (the file is then removed only
// by the normal error paths). Both calls may race with the handler and with each other from any thread.
int rememberTemporaryFile(int folder, const std::string& name);
void forgetTemporaryFile(int slot);

// What to say on standard error when a signal that is not a fault (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGUSR1, SIGALRM, SIGXCPU, SIGXFSZ and the rest: an interruption) ends the run: before, then when
// countShown the count last given to reportFramesWritten, then after. Until it is set nothing is said. Call
// from the main thread; the text is copied for the handler.
// With resumeFrom >= 0, resumeFrom plus that count follows after, then afterResume: the frame a later run
// goes on from.
void setInterruptReport(const std::string& before, bool countShown, const std::string& after,
                        int64_t resumeFrom = -1, const std::string& afterResume = "");
void reportFramesWritten(int64_t count);

}  // namespace Quillix::Cli
