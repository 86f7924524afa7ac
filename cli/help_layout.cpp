/*
 * Breaks help text into lines for a terminal, with filledText as the one place where words are
 * fitted to a width. terminalText sends terms to termLines and the other parts straight to
 * filledText; commandLines fills a shell command and then rewrites its line ends. Marked spaces
 * stay inside their word during breaking and become plain only as the word is appended.
 */
#include "cli/help_layout.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "framework/text.h"

namespace Quillix::Cli {
namespace {

std::string withPlainSpaces(std::string_view word) {
    std::string plain(word);
    std::replace(plain.begin(), plain.end(), unbreakableSpace, ' ');
    return plain;
}

}  // namespace

std::size_t helpWidth(int fd) {
    winsize size{};
    if (::isatty(fd) == 0 || ::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return defaultHelpWidth;
    }
    return std::clamp<std::size_t>(size.ws_col, narrowestHelp, widestHelp);
}

std::string filledText(std::string_view text, std::size_t width, std::size_t indent,
                       std::size_t continuation) {
    std::string out;
    std::string line(indent, ' ');
    bool lineHasWord = false;
    for (const std::string_view word : Filtering::blankSeparatedWords(text)) {
        // The first word of a line skips this test, so an overlong word gets its own line with no
        // empty one before it. With width 10, "abcd" still takes "efghi" (4 + 1 + 5 = 10) but not
        // "efghij".
        if (lineHasWord && line.size() + 1 + word.size() > width) {
            out += line;
            out += '\n';
            line.assign(continuation, ' ');
            lineHasWord = false;
        }
        if (lineHasWord) {
            line += ' ';
        }
        line += withPlainSpaces(word);
        lineHasWord = true;
    }
    if (lineHasWord) {
        out += line;
    }
    out += '\n';
    return out;
}

std::string termLines(std::string_view term, std::string_view meaning, std::size_t width,
                      std::size_t column) {
    std::string left = "  ";
    left += withPlainSpaces(term);
    if (Filtering::blankSeparatedWords(meaning).empty()) {
        return left + "\n";
    }
    // Keeps at least two spaces before the meaning: with column 20, a left part of 18 fits and one
    // of 19 moves the meaning down.
    if (left.size() + 1 < column) {
        std::string lines = filledText(meaning, width, column, column);
        return left + lines.substr(left.size());
    }
    return left + "\n" + filledText(meaning, width, column, column);
}

std::string commandLines(std::string_view command, std::size_t width, std::size_t indent) {
    // Each broken line keeps room for its " \".
    std::string lines = filledText(command, width > 2 ? width - 2 : width, indent, indent + 4);
    std::string out;
    std::size_t start = 0;
    while (start < lines.size()) {
        const std::size_t end = lines.find('\n', start);
        // filledText ends in a newline, so end is always found. The last line gets no backslash,
        // which would join the command to whatever is pasted next.
        out += lines.substr(start, end - start) + (end + 1 < lines.size() ? " \\\n" : "\n");
        start = end + 1;
    }
    return out;
}

std::string terminalText(const std::vector<HelpPart>& parts, std::size_t width, std::size_t column) {
    std::string text;
    for (const HelpPart& part : parts) {
        if (part.kind == HelpPart::Kind::Term) {
            text += termLines(part.term, part.text, width,
                              part.column != 0 ? std::min(part.column, column) : column);
        } else {
            text += '\n';
            text += filledText(part.text, width, 0, 0);
        }
    }
    return text;
}

}  // namespace Quillix::Cli
