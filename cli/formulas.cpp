/*
 * Checks the conduction formulas of the edge and motion families before a run and builds the help
 * text for their notation. planeSetting decides which option's value each of the three planes
 * reads, and the checks take formulas and thresholds through it. formulaReports joins the token
 * and table problems of each supplying option into one line. formulaWarnings returns those lines
 * unchanged, while judgeFormulas first looks for an incomplete formula and then weighs each line
 * by the strictness. Counted tables live in a TableCounter local to formulaReports, so nothing is
 * kept between calls.
 */
#include "cli/formulas.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "cli/options.h"
#include "expression/formula.h"
#include "expression/formula_diagnostics.h"
#include "framework/text.h"

namespace Quillix::Cli {
namespace {

using Filtering::Signature;
using Filtering::Value;

// The denoiser reads plane p's formula and threshold from NAME + letter when that was given, else from
// NAME (three planes, whatever the video has: it builds all three tables).
constexpr const char* planeLetters[] = {"y", "u", "v"};
// Indexed by plane number like planeLetters, but for messages; the lower-case letters form option
// names.
constexpr const char* planeLabels[] = {"Y", "U", "V"};

// One kind of formula with the threshold it reads. The other pair serves only the token check,
// which can then point a formula using the wrong variable to the option where that variable
// belongs.
struct Family {
    const char* formula;    // "fedge"
    const char* threshold;  // "edge", also the formula's variable
    const char* otherFormula;
    const char* otherVariable;
};
// The order here is the order of the report lines, and it decides which incomplete formula is
// named first. The rows mirror each other, so a renamed option has to change in both.
constexpr Family families[] = {
    {"fedge", "edge", "fmotion", "motion"},
    {"fmotion", "motion", "fedge", "edge"},
};

// An empty name means that the signature has neither the plane's own parameter nor the general
// one.
struct Setting {
    std::string name;  // the option that supplied it, as the signature spells it
    Value value;
};

// Values run parallel to the signature's parameters, so there must be at least as many values as
// parameters. For general "fedge" and plane 2, a defined "fedgev" wins; otherwise the result is
// "fedge", defined or not.
Setting planeSetting(const Signature& signature, const std::vector<Value>& values, const std::string& general,
                     int plane) {
    Setting fallback;
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        const std::string& name = signature.parameters.at(i).name;
        const Value& value = values[static_cast<std::size_t>(i)];
        // Only a defined value returns at once. A plane's parameter that was not given must not
        // hide the general one, and the order of the two in the signature makes no difference.
        if (Filtering::equalIgnoringAsciiCase(name, general + planeLetters[plane]) && value.defined) {
            return {name, value};
        }
        // Remembered rather than returned, since the plane's own parameter may still follow. An
        // undefined value is kept too: callers read its stringValue or floatValue as the default
        // and its defined flag as "given".
        if (Filtering::equalIgnoringAsciiCase(name, general) && fallback.name.empty()) {
            fallback = {name, value};
        }
    }
    return fallback;
}

// Planes usually share a formula and its threshold; each table is counted once.
class TableCounter {
public:
    // Looks for an earlier result with the same text, variable and exact threshold before
    // counting. With one formula and one threshold for all planes, the first plane does the work
    // and the other two find its entry. The result is a copy, so it stays valid when the vector
    // grows.
    Filtering::FormulaTableCounts counts(const std::string& text, const std::string& variable,
                                         double threshold) {
        for (const CountedTable& table : counted) {
            if (table.text == text && table.variable == variable && table.threshold == threshold) {
                return table.counts;
            }
        }
        counted.push_back(
            {text, variable, threshold, Filtering::formulaTableCounts(text, variable, threshold)});
        return counted.back().counts;
    }

private:
    // Text, variable and threshold together are the key. The variable belongs to it because one
    // counter serves both families, and the same text gives another table when a different word
    // stands for the threshold.
    struct CountedTable {
        std::string text;
        std::string variable;
        double threshold;
        Filtering::FormulaTableCounts counts;
    };
    std::vector<CountedTable> counted;
};

// The options that supply a family's formula to the three planes, in plane order, each once.
std::vector<std::string> formulaOptions(const Signature& signature, const std::vector<Value>& values,
                                        const Family& family) {
    // With --fedge and --fedgev given, Y and U read "fedge" and V reads "fedgev", so the result is
    // those two names. With all three plane options given, the general option supplies no plane
    // and is left out.
    std::vector<std::string> options;
    for (int plane = 0; plane < 3; ++plane) {
        const Setting formula = planeSetting(signature, values, family.formula, plane);
        if (!formula.name.empty() &&
            std::find(options.begin(), options.end(), formula.name) == options.end()) {
            options.push_back(formula.name);
        }
    }
    return options;
}

// One option's formula as the planes that read it see it.
struct FormulaUse {
    std::string text;
    bool given = false;
    std::vector<std::string> tablePhrases;  // per plane that reads it, empty when its table is clean
    // Plane numbers 0 to 2, parallel to tablePhrases and thresholds: entry i of each list
    // describes the same plane, which need not be plane i.
    std::vector<int> planes;
    std::vector<std::string> thresholds;  // "--edgev 0", per plane
};

// The option should come from formulaOptions for the same family, so that at least one plane
// matches and the lists are not empty. Names are compared exactly, which works because both sides
// carry the signature's spelling.
FormulaUse formulaUse(const Signature& signature, const std::vector<Value>& values, const Family& family,
                      const std::string& option, TableCounter& counter) {
    FormulaUse use;
    for (int plane = 0; plane < 3; ++plane) {
        const Setting formula = planeSetting(signature, values, family.formula, plane);
        if (formula.name != option) {
            continue;
        }
        // Set again for each matching plane, with the same result, since one option supplies them
        // all.
        use.text = formula.value.stringValue;
        use.given = formula.value.defined;
        // The threshold is looked up separately from the formula: planes sharing --fedge may still
        // differ through --edgev, and then their tables differ too.
        const Setting threshold = planeSetting(signature, values, family.threshold, plane);
        // The table is counted in the units of x, 1/128 of an 8-bit level, so a threshold of 6 is
        // passed as 768. The message below keeps the value as the user writes it.
        const Filtering::FormulaTableCounts counts =
            counter.counts(use.text, family.threshold, threshold.value.floatValue * 128.0);
        use.tablePhrases.push_back(Filtering::describeTableCounts(counts));
        use.planes.push_back(plane);
        use.thresholds.push_back("--" + threshold.name + " " + shortFloatText(threshold.value.floatValue));
    }
    return use;
}

// The table phrases of a formula: the same phrase for every plane is said once; otherwise each plane's
// is named.
std::vector<std::string> tableProblems(const FormulaUse& use) {
    // Clean planes take part in the comparison with their empty phrase. If Y and U are clean and V
    // is not, the phrases differ, and V's is reported with its plane and threshold.
    bool allSame = true;
    for (const std::string& phrase : use.tablePhrases) {
        allSame = allSame && phrase == use.tablePhrases.front();
    }
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < use.tablePhrases.size(); ++i) {
        // When all phrases agree, only the first is kept, and none if that one is empty. An option
        // read by a single plane also counts as agreeing, so its phrase names no plane.
        if (use.tablePhrases[i].empty() || (allSame && i > 0)) {
            continue;
        }
        // planes[i] gives the label because i is a position in the lists: for --fedgev alone, i is
        // 0 but the plane is 2.
        problems.push_back(allSame ? use.tablePhrases[i]
                                   : std::string("for the ") + planeLabels[use.planes[i]] + " plane (" +
                                         use.thresholds[i] + "), " + use.tablePhrases[i]);
    }
    return problems;
}

// Whether a word mixes an operator's character with others, or has brackets: a piece of an infix formula
// such as "exp(-abs(x/edge))" or "x/edge".
bool looksInfix(std::string_view word) {
    if (word.find_first_of("()") != std::string_view::npos) {
        return true;
    }
    // An operator without a letter is not enough, so "3+4" is not taken for infix while "x/edge"
    // is. A number such as "1e-3" would pass this test, so the function is meant for words already
    // found to be unknown.
    const bool hasOperator = word.find_first_of("+-*/^%<>=&|?") != std::string_view::npos;
    const bool hasName = std::any_of(word.begin(), word.end(), [](char c) {
        const char lower = Filtering::asciiLower(c);
        return lower >= 'a' && lower <= 'z';
    });
    return hasOperator && hasName;
}

// The example is written with the family's own variable, so a user of --fmotion sees "motion" in
// both notations and can copy it.
std::string infixHint(std::string_view variable) {
    const std::string name(variable);
    return "an infix formula: formulas are written in reverse Polish notation with blanks between the "
           "tokens, so exp(-abs(x/" +
           name + ")) is \"0 x " + name + " / abs - exp\"; --help-formulas explains";
}

// A transposition of two letters counts as one edit, as a typist makes it.
int typingDistance(std::string_view word, std::string_view name) {
    // Words of different length cannot be rearrangements of each other, and a distance of 0 or 1
    // cannot get better, so both keep the plain distance.
    const int distance = editDistance(word, name);
    if (word.size() != name.size() || distance <= 1) {
        return distance;
    }
    std::string sortedWord(word);
    std::string sortedName(name);
    for (std::string* text : {&sortedWord, &sortedName}) {
        std::transform(text->begin(), text->end(), text->begin(), Filtering::asciiLower);
        std::sort(text->begin(), text->end());
    }
    // Equal sorted letters mean that one word is a rearrangement of the other, ignoring ASCII
    // case. "epx" for "exp" takes two plain substitutions but counts as 1, which keeps it within
    // the limit for a three-letter name.
    return sortedWord == sortedName ? 1 : distance;
}

// The operator or variable a misspelt word most likely meant: one edit away from a name of up to three
// letters, two from a longer one; empty when none is that near.
std::string nearestFormulaName(std::string_view word, std::string_view variable) {
    // x and the threshold variable come first so that they win a tie against an operator.
    std::vector<std::string> names = {"x", std::string(variable)};
    for (const Filtering::FormulaSymbol& symbol : Filtering::defaultSymbols()) {
        // Operators written in signs are left out: a short sign would be near almost any short
        // word.
        if (std::all_of(symbol.name.begin(), symbol.name.end(),
                        [](char c) { return c >= 'a' && c <= 'z'; })) {
            names.push_back(symbol.name);
        }
    }
    std::string best;
    int bestDistance = INT32_MAX;
    for (const std::string& name : names) {
        const int distance = typingDistance(word, name);
        const int allowed = name.size() <= 3 ? 1 : 2;
        // A distance as large as the name means that nothing of it needs to remain. Without this
        // test every unknown single letter would suggest "x", at distance 1 with 1 allowed. The
        // strict comparison with bestDistance keeps the earlier name on a tie.
        if (distance <= allowed && distance < static_cast<int>(name.size()) && distance < bestDistance) {
            best = name;
            bestDistance = distance;
        }
    }
    return best;
}

// A formula's token problems as the tool states them: an unknown word without a hint of its own gets
// the nearest name, or, the first piece of an infix formula, the infix hint.
std::vector<std::string> toolTokenProblems(const std::string& text, const Family& family) {
    // Problems keep the order in which the token check returns them, and a hint that it already
    // supplied is left untouched.
    std::vector<std::string> phrases;
    bool infixExplained = false;
    for (Filtering::FormulaTokenProblem& problem : Filtering::findFormulaTokenProblems(
             text, family.threshold, {{family.otherVariable, std::string("--") + family.otherFormula}})) {
        if (problem.kind == Filtering::FormulaTokenProblem::Kind::UnknownWord && problem.hint.empty()) {
            // A piece of an infix formula gets no nearest name, as a suggestion for one fragment
            // would mislead. The long explanation goes to the first such piece only; later ones
            // are listed without a hint.
            const bool infix = looksInfix(problem.word);
            const std::string nearest = infix ? "" : nearestFormulaName(problem.word, family.threshold);
            problem.hint = infix && !infixExplained ? infixHint(family.threshold)
                           : nearest.empty()        ? ""
                                                    : "did you mean '" + nearest + "'?";
            // Updated after the hint is chosen; set earlier, it would suppress the explanation for
            // the first piece as well.
            infixExplained = infixExplained || infix;
        }
        phrases.push_back(problem.hint.empty() ? problem.phrase : problem.phrase + " (" + problem.hint + ")");
    }
    return phrases;
}

// --fedge "TEXT", and whether the text is the default.
std::string formulaLabel(const std::string& option, const std::string& text, bool given) {
    return "--" + option + " \"" + text + "\"" + (given ? "" : " (the default)");
}

// One line per formula option with problems; mistaken when its tokens have any.
struct FormulaReport {
    std::string line;
    bool mistaken = false;
};

std::vector<FormulaReport> formulaReports(const Signature& signature, const std::vector<Value>& values) {
    std::vector<FormulaReport> reports;
    // Shared by both families and all options, so that planes or options with equal formula and
    // threshold reuse one count.
    TableCounter counter;
    for (const Family& family : families) {
        for (const std::string& option : formulaOptions(signature, values, family)) {
            const FormulaUse use = formulaUse(signature, values, family, option, counter);
            std::vector<std::string> problems = toolTokenProblems(use.text, family);
            // Taken before the table problems are added, because those alone must not make a
            // formula mistaken: by default they only warn.
            const bool mistaken = !problems.empty();
            for (std::string& problem : tableProblems(use)) {
                problems.push_back(std::move(problem));
            }
            if (problems.empty()) {
                continue;
            }
            std::string line = formulaLabel(option, use.text, use.given) + ": ";
            for (std::size_t i = 0; i < problems.size(); ++i) {
                line += (i == 0 ? "" : "; ") + problems[i];
            }
            reports.push_back({line, mistaken});
        }
    }
    return reports;
}

// The first formula that the denoiser would refuse as incomplete, described; empty when there is none.
std::string structureError(const Signature& signature, const std::vector<Value>& values) {
    // Goes by plane rather than by option and stops at the first problem, so a formula shared by
    // three planes is still reported once.
    for (const Family& family : families) {
        for (int plane = 0; plane < 3; ++plane) {
            const Setting formula = planeSetting(signature, values, family.formula, plane);
            const std::string problem =
                Filtering::formulaStructureProblem(formula.value.stringValue, family.threshold);
            // Without a name there is no such parameter, and the empty text that was checked is
            // not a formula to complain about.
            if (!formula.name.empty() && !problem.empty()) {
                return formulaLabel(formula.name, formula.value.stringValue, formula.value.defined) +
                       " is not a complete formula: " + problem;
            }
        }
    }
    return "";
}

}  // namespace

// Drops the mistaken flag and adds no "warning: " prefix, leaving the weight of each line to the
// caller. structureError is not consulted here.
std::vector<std::string> formulaWarnings(const Signature& signature, const std::vector<Value>& values) {
    std::vector<std::string> lines;
    for (const FormulaReport& report : formulaReports(signature, values)) {
        lines.push_back(report.line);
    }
    return lines;
}

// An empty refusal means that the run may go on, whatever lines there are to print.
FormulaVerdict judgeFormulas(const Signature& signature, const std::vector<Value>& values,
                             FormulaStrictness strictness) {
    FormulaVerdict verdict;
    verdict.refusal = structureError(signature, values);
    // An incomplete formula refuses the run at every strictness, the lenient one included, and no
    // other lines are gathered.
    if (!verdict.refusal.empty()) {
        return verdict;
    }
    std::size_t refused = 0;
    for (const FormulaReport& report : formulaReports(signature, values)) {
        // By default, one formula with an unknown word and another with only table values out of
        // range give two lines, the second starting with "warning: ", and a refusal of 1 formula.
        // Strict refuses both; otherwise both are warnings.
        const bool refuse = strictness == FormulaStrictness::Strict ||
                            (strictness == FormulaStrictness::Default && report.mistaken);
        verdict.lines.push_back((refuse ? "" : "warning: ") + report.line);
        refused += refuse ? 1 : 0;
    }
    // The count is of options, not planes: a mistaken --fedge read by all three planes is one
    // formula.
    if (refused > 0) {
        verdict.refusal = "refusing " + std::to_string(refused) + " formula" + (refused == 1 ? "" : "s") +
                          (strictness == FormulaStrictness::Strict
                               ? " with --strict-formulas"
                               : " (--lenient-formulas runs " + std::string(refused == 1 ? "it" : "them") +
                                     " as the plug-in reads " + (refused == 1 ? "it" : "them") + ")");
    }
    return verdict;
}

namespace {

// The text with its blanks made unbreakable: a formula or a phrase that should stay on one line.
std::string whole(std::string text) {
    std::replace(text.begin(), text.end(), ' ', unbreakableSpace);
    return text;
}

HelpPart heading(std::string title) {
    return {HelpPart::Kind::Heading, "", std::move(title)};
}
HelpPart paragraph(std::string text) {
    return {HelpPart::Kind::Paragraph, "", std::move(text)};
}
// A column of 0 means that the entry asks for none of its own; the worked examples pass
// exampleColumn.
HelpPart term(std::string left, std::string text, std::size_t column = 0) {
    return {HelpPart::Kind::Term, std::move(left), std::move(text), column};
}

// The worked examples' formulas stand nearer than the operators' meanings, so that the longest fits in 80
// columns.
constexpr std::size_t exampleColumn = 30;

}  // namespace

// The text states rules that the code above applies, such as the factor 128 in formulaUse and the
// refusals in judgeFormulas, so a change there needs one here. The examples can be checked by
// hand: in the Tukey formula with edge 768, x = 384 gives a ratio of 0.5, then 1 - 0.25 = 0.75 and
// its square 0.5625, while x = 1000 fails the comparison and gives 0.
std::vector<HelpPart> formulaHelp() {
    return {
        paragraph(
            "A formula gives the conduction g, how freely a sample flows towards a neighbour, as a function "
            "of their difference x. It is written in reverse Polish notation: tokens separated by blanks, "
            "each operator after its operands, so " +
            whole("\"a b -\" is a - b") + " and " + whole("\"0 x edge / abs - exp\"") + " is " +
            whole("exp(-|x / edge|).") +
            " g should lie from 0 (no flow: an edge or motion is kept) to 1 (full flow: the difference is "
            "smoothed as noise)."),
        heading("Variables"),
        term("x", "the difference between the two samples"),
        term("edge", "the spatial threshold (--edge, --edgey, ...), in --fedge formulas only"),
        term("motion", "the temporal threshold (--motion, --motiony, ...), in --fmotion formulas only"),
        paragraph("Units: x and the threshold are both in " + whole("1/128 of an 8-bit level") +
                  " (--edge 6 is 768, and a difference of one level is x = 128), so only their ratio " +
                  whole("x / edge") + " is free of units. Names ignore case."),
        paragraph(
            "Numbers are decimals: 2, -0.5, 1e-3. Any other word reads as a number too, the value of its "
            "leading decimal digits or 0: \"sqrt\", \"pi\" and \"motion\" in --fedge all read as 0, \"3x\" "
            "as 3. qx_denoise refuses such words (--lenient-formulas runs them as the plug-in reads them)."),
        heading("Operators (operands a, b, c in the order written)"),
        term("a b +, a b -, a b *, a b /",
             "arithmetic; x / 0 is infinite or NaN, and the table holds 0 there"),
        term("a b ^", "a to the power b (0.5 ^ is the square root)"),
        term("a b %", "remainder of a + 0.5 by b + 0.5, both cut to integers"),
        term("a b ==, a b =, a b !=", "equal within 0.000001, unequal"),
        term("a b <, a b <=, a b >, a b >=", "comparisons"),
        term("a b &, a b |, a b &!", "and, or, a and not b"),
        term("c a b ?", "a if c > 0, else b"),
        term("a abs, a exp, a log", "|a|, e to the a, natural logarithm"),
        term("a sin, a cos, a tan", "in radians; also asin, acos, atan"),
        term("a round", "nearest integer, halves away from zero"),
        term("a b min, a b max", "smaller, larger"),
        term("v lo hi clip", "v limited to lo .. hi"),
        paragraph("Comparisons and logic give " + whole("+1 for true and -1 for false") +
                  " (never 0); anything greater than 0 counts as true. Each operator takes the complete "
                  "sub-formulas just before it; the value is the last token's. Tokens in front of that are "
                  "ignored (" +
                  whole("\"1 2\" is 2);") + " qx_denoise refuses them unless --lenient-formulas."),
        heading("Worked examples (K is the threshold: edge, or motion in --fmotion formulas)"),
        term("exp(-|x/K|), the default", whole("--fedge \"0 x edge / abs - exp\""), exampleColumn),
        term("Perona-Malik 1/(1+(x/K)^2)", whole("--fedge \"1 1 x edge / 2 ^ + /\""), exampleColumn),
        term("Gaussian exp(-(x/K)^2)", whole("--fmotion \"0 x motion / 2 ^ - exp\""), exampleColumn),
        term("Tukey (1-(x/K)^2)^2 where |x| <= K, else 0",
             whole("--fedge \"x abs edge <= 1 x edge / 2 ^ - 2 ^ 0 ?\""), exampleColumn),
        paragraph(
            "At x = K the default and the Gaussian have dropped to exp(-1), Perona-Malik to 1/2 and Tukey "
            "to 0."),
        paragraph(
            "Each formula is tabulated once for every x from -32768 to 32767; values that are not finite "
            "become 0. qx_denoise checks every formula before it reads anything, one line per formula on "
            "standard error: an incomplete formula (an operator with too few operands), an unknown word "
            "and operands left over refuse the run (exit status 2; --lenient-formulas turns the last two "
            "into warnings); a table with values that are not finite or lie outside 0 to 1 only warns "
            "(--strict-formulas refuses it too)."),
    };
}

// The title line is put in front as it is and does not pass through terminalText. A width of 80
// gives column 37 and a width of 60 gives 30; half the width applies below 74.
std::string formulaHelpText(std::size_t width) {
    // The operators' meanings from column 37, nearer on a narrow terminal.
    return "Conduction formulas (--fedge, --fmotion and their per-plane forms)\n" +
           terminalText(formulaHelp(), width, std::min<std::size_t>(37, width / 2));
}

}  // namespace Quillix::Cli
