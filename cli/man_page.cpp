/*
 * Composes the manual page as one string of roff source, section by section. Texts shared with the
 * terminal help pass through roffText, which escapes what roff would interpret, while macros and
 * font changes are written around them raw. Each text must be escaped exactly once: a second pass
 * would make the escapes themselves show up on the page.
 */
#include "cli/man_page.h"

#include <cstddef>
#include <vector>

#include "cli/formulas.h"
#include "cli/help_layout.h"
#include "cli/options.h"
#include "io/y4m.h"

namespace Quillix::Cli {

std::string roffText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    bool lineStart = true;
    for (char c : text) {
        // At the start of a line roff takes these two characters for a request and would swallow
        // the line. The zero-width \& in front keeps them as text, so ".5" becomes "\&.5". Since
        // lineStart begins true, this also covers text that is placed after a macro's newline.
        if (lineStart && (c == '.' || c == '\'')) {
            out += "\\&";
        }
        if (c == unbreakableSpace) {
            out += "\\ ";
        } else if (c == '\\') {
            // A bare backslash would start a roff escape; \e prints one.
            out += "\\e";
        } else if (c == '-') {
            // A plain '-' may be typeset as a hyphen; options must stay copyable.
            out += "\\-";
        } else {
            out += c;
        }
        lineStart = c == '\n';
    }
    return out;
}

namespace {

// An example command's width: 80 columns less the manual's indent of an example (14).
constexpr std::size_t manCommandWidth = 66;

// Where the package installs the README (cmake --install with the prefix /usr).
constexpr const char* installedReadme = "/usr/share/doc/quillix/README.md";

// Help parts as man macros, filled by roff: a heading as a subsection, a paragraph, a term as a tagged
// paragraph.
std::string roffParts(const std::vector<HelpPart>& parts) {
    std::string roff;
    for (const HelpPart& part : parts) {
        switch (part.kind) {
            case HelpPart::Kind::Heading:
                roff += ".SS " + roffText(part.text) + "\n";
                break;
            case HelpPart::Kind::Paragraph:
                roff += ".PP\n" + roffText(part.text) + "\n";
                break;
            case HelpPart::Kind::Term:
                // .TP takes the next line as its tag and what follows as the indented body, so the
                // term must stay on one line and the meaning must begin on a new one.
                roff += ".TP\n.B " + roffText(part.term) + "\n" + roffText(part.text) + "\n";
                break;
        }
    }
    return roff;
}

}  // namespace

std::string manPage(const Filtering::Signature& signature, std::string_view version) {
    std::string page;
    page += ".TH QX_DENOISE 1 \"\" \"qx_denoise " + roffText(version) + "\" \"User Commands\"\n";
    // No hyphenation: file and option names must not be broken.
    page += ".nh\n.SH NAME\nqx_denoise \\- denoise a YUV4MPEG2 video stream by spatio\\-temporal diffusion\n";
    // The \fI and \fR font changes have to stay outside roffText, which would turn their
    // backslashes into \e and print them as words.
    page +=
        ".SH SYNOPSIS\n.B qx_denoise\n[\\fIOPTIONS\\fR] \\fIINPUT\\fR \\fIOUTPUT\\fR\n.br\n"
        ".B qx_denoise \\-\\-demo\n[\\fIDIR\\fR] [\\fIOPTIONS\\fR]\n";
    // The text goes through roffText in pieces, with the macros joined on between them, because a
    // leading dot inside the text would be escaped and .PP would appear as a word.
    page +=
        ".SH DESCRIPTION\n" +
        roffText(
            "qx_denoise denoises a YUV4MPEG2 (Y4M) stream by iterated spatio-temporal anisotropic "
            "diffusion with block motion compensation. Every sample flows towards its four spatial "
            "neighbours and towards the motion-compensated samples of the previous and the next "
            "frame; how much it flows across an edge or across motion is set by two conduction "
            "formulas.") +
        "\n.PP\n" +
        roffText("INPUT and OUTPUT are Y4M files, or - for standard input or output. Supported: " +
                 std::string(supportedChromaList()) +
                 "; the output repeats the input's header exactly. Frames are read on demand and only "
                 "the few that the denoiser needs at a time are kept, so a pipe of any length works in "
                 "constant memory. A named OUTPUT is written beside its final name and renamed into "
                 "place at the end: after an error no partial file is left, and an interruption keeps the "
                 "whole frames written so far only with --keep-partial, under a name it prints with the "
                 "command that writes the rest. Only video goes to standard output; messages and "
                 "progress go to standard error.") +
        "\n.PP\n" + roffText(defaultSettingsAdvice()) + "\n.SH OPTIONS\n";
    // The groups are derived from the signature, so the options listed here follow the one passed
    // in.
    for (const OptionGroup& group : optionReference(signature)) {
        page += ".SS " + roffText(group.title) + "\n";
        for (const OptionHelp& option : group.options) {
            page += ".TP\n.B " + roffText(option.usage) + "\n" + roffText(option.meaning) + "\n";
        }
    }
    // roffParts writes headings as .SS, which places them as subsections under this section.
    page += ".SH CONDUCTION FORMULAS\n" + roffParts(formulaHelp());
    page += ".SH EXIT STATUS\n";
    for (const ExitStatusHelp& status : exitStatusReference()) {
        page += ".TP\n.B " + std::to_string(status.status) + "\n" + roffText(status.meaning) + "\n";
    }
    page += ".SH EXAMPLES\n";
    // commandLines has to run before roffText: its width then counts the characters that are
    // shown, not the escapes, and the backslash it puts at a line's end becomes \e. Left raw, that
    // backslash would make roff join the two lines. Its result ends in a newline, so .fi starts a
    // line of its own. At a width of 66, two columns are kept for the " \", leaving 64 for the
    // command.
    for (const ExampleHelp& example : exampleReference()) {
        // Unfilled, so that the command can be pasted; broken with " \" to fit beside the indent.
        page += ".PP\n" + roffText(example.meaning) + ":\n.PP\n.RS\n.nf\n" +
                roffText(commandLines(example.command, manCommandWidth, 0)) + ".fi\n.RE\n";
    }
    // The font changes are written raw here too; only the path is escaped, so that its hyphens and
    // dots print as they are.
    page += ".SH SEE ALSO\n\\fBffmpeg\\fR(1), \\fBx264\\fR(1), and " + roffText(installedReadme) +
            ", which explains every option, how the settings are chosen, chunked runs and the plug-in.\n";
    return page;
}

}  // namespace Quillix::Cli
