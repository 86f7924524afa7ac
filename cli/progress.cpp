/*
 * Writes a run's messages, progress and final summary to standard error. Warm-up and written
 * frames share one clock and one rate limit: both paths ask due(), which records the moment it
 * grants, and then use that moment as the elapsed time. The warm-up count is kept between calls so
 * that later speeds cover the work done before the first written frame. The final summary bypasses
 * the limit and is given its own warm-up count.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/tool_error.h"

namespace Quillix::Cli {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void printLine(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

ProgressMeter::ProgressMeter(bool enabled, int64_t totalFrames)
    : on(enabled),
      terminal(::isatty(STDERR_FILENO) != 0),
      total(totalFrames),
      start(std::chrono::steady_clock::now()) {}

bool ProgressMeter::due() {
    const double elapsed = secondsSince(start);
    // lastShown starts far below zero, so the first call is due at once. On a terminal, 0.20 s
    // after the last line is refused and 0.25 s passes.
    if (elapsed - lastShown < (terminal ? 0.25 : 5.0)) {
        return false;
    }
    lastShown = elapsed;
    return true;
}

void ProgressMeter::update(int64_t done) {
    if (!on || !due()) {
        return;
    }
    const double elapsed = lastShown;
    // Warm-up frames take the same time as written ones, so they count towards the speed.
    const double fps = elapsed > 0.0 ? static_cast<double>(done + warmedUp) / elapsed : 0.0;
    char line[160];
    int length = 0;
    if (total > 0) {
        // For example, 100 of 300 frames done after 20 warm-up frames in 10 s give 12 fps and 200
        // / 12, about 17 s left.
        const double left = fps > 0.0 && total > done ? static_cast<double>(total - done) / fps : 0.0;
        length =
            std::snprintf(line, sizeof line, "%s: frame %lld of %lld, %.1f fps, %.0f s left", programName,
                          static_cast<long long>(done), static_cast<long long>(total), fps, left);
    } else {
        length = std::snprintf(line, sizeof line, "%s: %lld frames, %.1f fps", programName,
                               static_cast<long long>(done), fps);
    }
    // Negative means a formatting error; a text that is too long is cut to fit and still shown.
    if (length < 0) {
        return;
    }
    // The terminal form has no newline, so the next line overwrites it, and the escape erases what
    // a longer one left behind.
    std::fprintf(stderr, terminal ? "\r%s\033[K" : "%s\n", line);
    std::fflush(stderr);
}

void ProgressMeter::warmingUp(int64_t done, int64_t count) {
    // Stored before the early return, so update() counts these frames even when no warm-up line
    // was due.
    warmedUp = done;
    if (!on || !due()) {
        return;
    }
    const double elapsed = lastShown;
    const double fps = elapsed > 0.0 ? static_cast<double>(done) / elapsed : 0.0;
    const double left = fps > 0.0 && count > done ? static_cast<double>(count - done) / fps : 0.0;
    std::fprintf(stderr,
                 terminal ? "\r%s: warm-up frame %lld of %lld before --seek, %.1f fps, %.0f s left\033[K"
                          : "%s: warm-up frame %lld of %lld before --seek, %.1f fps, %.0f s left\n",
                 programName, static_cast<long long>(done), static_cast<long long>(count), fps, left);
    std::fflush(stderr);
}

void ProgressMeter::finish(int64_t written, int64_t warmup) {
    if (!on) {
        return;
    }
    const double elapsed = secondsSince(start);
    const double fps = elapsed > 0.0 ? static_cast<double>(written + warmup) / elapsed : 0.0;
    const std::string after =
        warmup > 0 ? " after " + std::to_string(warmup) + " warm-up frame" + (warmup == 1 ? "" : "s") : "";
    char line[200];
    const int length =
        std::snprintf(line, sizeof line, "%s: %lld frame%s written%s in %.1f s, %.1f fps", programName,
                      static_cast<long long>(written), written == 1 ? "" : "s", after.c_str(), elapsed, fps);
    if (length < 0) {
        return;
    }
    std::fprintf(stderr, terminal ? "\r%s\033[K\n" : "%s\n", line);
    std::fflush(stderr);
}

}  // namespace Quillix::Cli
