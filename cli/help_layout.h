#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Quillix::Cli {

// Laying out the tool's help texts for a terminal of a given width, and the same texts for roff.

// A space that a line is never broken at, inside the texts that the layouts below take: a formula or a
// phrase that must stay whole. The layouts print it as a plain space; roffText makes it roff's
// unbreakable space.
inline constexpr char unbreakableSpace = '\x1f';

// Help is laid out for the terminal's width, but never narrower than this nor wider than widest (long
// lines are hard to read).
inline constexpr std::size_t narrowestHelp = 40;
inline constexpr std::size_t widestHelp = 100;
// The width when standard output is not a terminal.
inline constexpr std::size_t defaultHelpWidth = 80;

// The columns of the terminal on descriptor fd (ioctl TIOCGWINSZ), defaultHelpWidth when fd is not a
// terminal, limited to narrowestHelp .. widestHelp.
std::size_t helpWidth(int fd);

// The words of text filled into lines of at most width columns, each line ending in '\n': the first one
// indented by indent spaces, the others by continuation. A word longer than a line stands alone; no
// word gives an empty line.
std::string filledText(std::string_view text, std::size_t width, std::size_t indent,
                       std::size_t continuation);

// A term ("--seek N") two spaces in, its meaning filled from column; when the term reaches the column the
// meaning starts on the next line.
std::string termLines(std::string_view term, std::string_view meaning, std::size_t width, std::size_t column);

// A shell command indented by indent, broken at blanks into lines of at most width columns that end in
// " \" and continue four spaces further in, so that it can still be pasted.
std::string commandLines(std::string_view command, std::size_t width, std::size_t indent);

// A help text in parts that both layouts render: for a terminal filled to a width, for roff with roff's
// own filling.
struct HelpPart {
    enum class Kind { Heading, Paragraph, Term };
    Kind kind = Kind::Paragraph;
    std::string term;        // Term: the left column, never broken
    std::string text;        // Heading: the title; Paragraph, Term: the words
    std::size_t column = 0;  // Term: where a terminal shows the words, 0 for the layout's own column
};

// The parts for a terminal: headings alone on a line, paragraphs and terms filled, a blank line before
// each heading and paragraph. Terms have their words from column unless they say otherwise.
std::string terminalText(const std::vector<HelpPart>& parts, std::size_t width, std::size_t column);

}  // namespace Quillix::Cli
