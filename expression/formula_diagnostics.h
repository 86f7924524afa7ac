#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Filtering {

// Finds what a formula does that its author most likely did not mean. The formula language accepts all
// of it (unknown words read as numbers, tokens before the result's sub-formula are ignored, values that
// are not finite become 0 in a table), so these checks only describe; they change nothing.

// A name that is the variable of another formula: it reads as the number 0 in this one.
struct ForeignVariable {
    std::string name;   // as the other formula spells it, e.g. "motion"
    std::string owner;  // who it belongs to, for the message, e.g. "--fmotion"
};

// One problem in the tokens of a formula.
struct FormulaTokenProblem {
    enum class Kind { UnknownWord, ForeignVariable, LeftOver };
    Kind kind = Kind::UnknownWord;
    std::string word;    // the token; for LeftOver, the tokens left over joined by blanks
    std::string phrase;  // one short phrase naming the token
    std::string hint;    // what the author probably meant, for a few words of other languages, or empty
};

// The problems in the tokens of a formula read as the denoiser reads it: tokens separated by blanks,
// with "x" and variable bound, names compared ignoring ASCII case: words that are neither an operator,
// a variable nor a decimal number, foreign variables, and tokens left over in front of the result's
// sub-formula. An incomplete formula (one the denoiser refuses) gives no problem for the leftovers.
std::vector<FormulaTokenProblem> findFormulaTokenProblems(
    const std::string& text, std::string_view variable, const std::vector<ForeignVariable>& foreignVariables);

// The same problems, each as its phrase with its hint in brackets.
std::vector<std::string> formulaTokenProblems(const std::string& text, std::string_view variable,
                                              const std::vector<ForeignVariable>& foreignVariables);

// Why the denoiser refuses a formula as incomplete: the first operator, read from the left, that takes
// more operands than the stack holds, its place among the tokens and what the stack held ("'+' (token 2
// of 2) takes 2 operands but the stack held 1: 'x'"), or that there is no token. Empty for a complete
// formula.
std::string formulaStructureProblem(const std::string& text, std::string_view variable);

// How the formula's table looks for one threshold (in working units, 128 per 8-bit level): of every
// difference from -32768 to 32767, how many values are not finite (the table holds 0 for them) and
// how many finite ones lie outside 0 to 1, the range of a conduction.
struct FormulaTableCounts {
    int64_t entries = 0;
    int64_t nonFinite = 0;
    int64_t outsideUnitRange = 0;
    // Whether the formula was complete; an incomplete one has no table and no counts.
    bool complete = false;

    bool clean() const { return nonFinite == 0 && outsideUnitRange == 0; }
    bool operator==(const FormulaTableCounts&) const = default;
};
FormulaTableCounts formulaTableCounts(const std::string& text, std::string_view variable, double threshold);

// One phrase for the counts ("3 of 65536 table entries are not finite and read as 0; ..."); empty when
// clean.
std::string describeTableCounts(const FormulaTableCounts& counts);

// A token as it can be shown in one line: quoted, with bytes that are not printable ASCII escaped.
std::string quotedToken(std::string_view token);

}  // namespace Filtering
