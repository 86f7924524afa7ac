/*
 * Turns a postfix formula over x and one named variable into messages a user can read. Three
 * separate checks work from the formula text: one finds words that silently read as numbers and
 * operands left unused, one names the first token that lacks operands, and one evaluates the
 * formula over its integer table and counts values outside the conduction range. Each builds its
 * own parser through the same helper, so they share no state and can be called in any order. The
 * token check pairs parsed tokens with the original words by index, because messages quote what
 * was typed.
 */
#include "expression/formula_diagnostics.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "expression/formula.h"
#include "framework/text.h"

namespace Filtering {

namespace {

// Half the table length: the entries run over x from -32768 to 32767, 65536 in all.
constexpr int32_t tableMiddle = 32768;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The whole token is a decimal number: an optional sign, digits with at most one '.', at least one
// digit, an optional exponent with at least one digit.
bool isDecimalNumber(std::string_view token) {
    // One index moves through sign, digits and exponent in turn, so each stage starts where the
    // previous one stopped.
    std::size_t i = 0;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
        ++i;
    }
    bool digits = false;
    bool point = false;
    for (; i < token.size(); ++i) {
        if (isDigit(token[i])) {
            digits = true;
        } else if (token[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    // Rejects a lone sign or point, while "5." and ".5" both pass.
    if (!digits) {
        return false;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
            ++i;
        }
        bool exponentDigits = false;
        for (; i < token.size() && isDigit(token[i]); ++i) {
            exponentDigits = true;
        }
        if (!exponentDigits) {
            return false;
        }
    }
    // Anything left unread disqualifies the word: "1.2.3" stops at its second point, and "3x"
    // stops at the x.
    return i == token.size();
}

// Operands an operator takes, as evaluation counts them; numbers and variables take none.
int32_t operandCount(const FormulaSymbol& symbol) {
    switch (symbol.kind) {
        case SymbolKind::Operator:
        case SymbolKind::Function:
        case SymbolKind::Conditional:
            // An arity outside 1 to 3 counts as none, matching the default case of applyToBlock,
            // which passes -1.0 for every operand.
            return symbol.arity >= 1 && symbol.arity <= 3 ? symbol.arity : 0;
        default:
            return 0;
    }
}

// The named variable gets kind VariableY, so its value is the y argument of an evaluation; the
// threshold is passed there.
FormulaParser denoiserParser(std::string_view variable) {
    FormulaParser parser;
    parser.addSymbol(symbolX).addSymbol(
        FormulaSymbol(std::string(variable), SymbolKind::VariableY, 0, nullptr));
    return parser;
}

std::vector<std::string> splitOnBlanks(const std::string& text) {
    std::vector<std::string> words;
    for (const std::string_view word : blankSeparatedWords(text)) {
        words.emplace_back(word);
    }
    return words;
}

// Nine significant digits at most, without trailing zeros: 0.5 stays "0.5". Even a negative number
// with a three-digit exponent fits the buffer.
std::string numberText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// What the author probably meant by a few words that other formula languages have.
const char* suggestionFor(std::string_view word) {
    struct Hint {
        const char* word;
        const char* text;
    };
    static constexpr Hint hints[] = {
        {"sqrt", "for a square root write 0.5 ^"},
        {"pow", "for a power write ^"},
        {"pi", "write 3.1415927"},
        {"ln", "the natural logarithm is log"},
        {"neg", "to negate write 0 a -"},
    };
    for (const Hint& hint : hints) {
        if (equalIgnoringAsciiCase(word, hint.word)) {
            return hint.text;
        }
    }
    // Null tells the caller to leave the hint unset.
    return nullptr;
}

std::string countText(int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string quotedToken(std::string_view token) {
    std::string text = "'";
    for (const char c : token) {
        // Taken as unsigned so that bytes from 0x80 up compare as large values even where char is
        // signed; each byte of a UTF-8 character is then written as its own escape, such as
        // \xC3\xA9.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\t') {
            text += "\\t";
        } else if (c == '\n') {
            // Backslash and quote are escaped too, so the end of the quoted token stays
            // unambiguous.
            text += "\\n";
        } else if (c == '\\' || c == '\'') {
            text += '\\';
            text += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text + "'";
}

// Reports problems in token order, with any left-over operands last. An incomplete formula still
// gets its word problems, but no left-over entry.
std::vector<FormulaTokenProblem> findFormulaTokenProblems(
    const std::string& text, std::string_view variable,
    const std::vector<ForeignVariable>& foreignVariables) {
    FormulaParser parser = denoiserParser(variable);
    parser.parse(text, " ");
    const std::vector<FormulaSymbol>& tokens = parser.tokens();
    const std::vector<std::string> words = splitOnBlanks(text);

    std::vector<FormulaTokenProblem> problems;
    for (std::size_t i = 0; i < tokens.size() && i < words.size(); ++i) {
        const std::string& word = words[i];
        // Unknown words become constants, so a constant whose spelling is not a full decimal
        // number is a word that was misread: "3x" silently counts as 3.
        if (tokens[i].kind != SymbolKind::Constant || isDecimalNumber(word)) {
            continue;
        }
        const std::string value = numberText(tokens[i].value);
        const ForeignVariable* foreign = nullptr;
        for (const ForeignVariable& candidate : foreignVariables) {
            if (equalIgnoringAsciiCase(candidate.name, word)) {
                // There is no break, so the last matching entry gives the owner when several share
                // a name.
                foreign = &candidate;
            }
        }
        FormulaTokenProblem problem;
        problem.word = word;
        if (foreign != nullptr) {
            problem.kind = FormulaTokenProblem::Kind::ForeignVariable;
            problem.phrase =
                quotedToken(word) + " is the variable of " + foreign->owner + "; here it reads as " + value;
        } else {
            problem.phrase = quotedToken(word) + " is not an operator or a number; it reads as " + value;
            if (const char* hint = suggestionFor(word)) {
                problem.hint = hint;
            }
        }
        problems.push_back(problem);
    }

    // The result is the last token's sub-formula; whatever stands in front of it is never used.
    int64_t missing = 1;
    int64_t firstUsed = -1;
    for (int64_t i = static_cast<int64_t>(tokens.size()) - 1; i >= 0; --i) {
        // Each token supplies one missing value and asks for its own operands. For "5 x 2 -", read
        // from the end, missing goes from 1 to 2, 1 and 0, which is reached at x; the 5 in front
        // is left over.
        missing += operandCount(tokens[static_cast<std::size_t>(i)]) - 1;
        if (missing == 0) {
            firstUsed = i;
            break;
        }
    }
    // 0 means every token is used, and -1 that the formula ran out of tokens before it was
    // complete; neither leaves anything over.
    if (firstUsed > 0) {
        std::string leftover;
        for (int64_t i = 0; i < firstUsed && i < static_cast<int64_t>(words.size()); ++i) {
            leftover += (i == 0 ? "" : " ") + words[static_cast<std::size_t>(i)];
        }
        problems.push_back({FormulaTokenProblem::Kind::LeftOver, leftover,
                            quotedToken(leftover) + (firstUsed == 1 ? " is an operand" : " are operands") +
                                " left over: the value is that of the tokens after " +
                                (firstUsed == 1 ? "it" : "them") + " alone",
                            ""});
    }
    return problems;
}

std::vector<std::string> formulaTokenProblems(const std::string& text, std::string_view variable,
                                              const std::vector<ForeignVariable>& foreignVariables) {
    std::vector<std::string> phrases;
    for (const FormulaTokenProblem& problem : findFormulaTokenProblems(text, variable, foreignVariables)) {
        phrases.push_back(problem.hint.empty() ? problem.phrase : problem.phrase + " (" + problem.hint + ")");
    }
    return phrases;
}

// Returns an empty string for a valid formula, otherwise a description of the first token that
// finds too few operands.
std::string formulaStructureProblem(const std::string& text, std::string_view variable) {
    FormulaParser parser = denoiserParser(variable);
    parser.parse(text, " ");
    const std::vector<FormulaSymbol>& tokens = parser.tokens();
    if (FormulaExpression(tokens).isValid()) {
        return "";
    }
    const std::vector<std::string> words = splitOnBlanks(text);
    if (tokens.empty()) {
        return "the formula has no token";
    }
    // Read from the left as a stack machine; each entry is the text of a complete sub-formula.
    std::vector<std::string> stack;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto operands = static_cast<std::size_t>(operandCount(tokens[i]));
        // For "x -" this yields "'-' (token 2 of 2) takes 2 operands but the stack held 1: 'x'".
        // The check also keeps the unsigned subtractions below from wrapping.
        if (stack.size() < operands) {
            std::string held = stack.empty() ? "the stack was empty"
                                             : "the stack held " + std::to_string(stack.size()) + ":";
            for (std::size_t k = 0; k < stack.size(); ++k) {
                held += (k == 0 ? " " : ", ") + quotedToken(stack[k]);
            }
            return quotedToken(words[i]) + " (token " + std::to_string(i + 1) + " of " +
                   std::to_string(tokens.size()) + ") takes " + std::to_string(operands) + " operand" +
                   (operands == 1 ? "" : "s") + " but " + held;
        }
        // The operands are joined in formula order with their operator last, so "x 2 -" becomes a
        // single entry that later messages can quote whole. A number or variable has no operands
        // and is pushed as it stands.
        std::string subFormula;
        for (std::size_t k = stack.size() - operands; k < stack.size(); ++k) {
            subFormula += stack[k] + " ";
        }
        stack.resize(stack.size() - operands);
        stack.push_back(subFormula + words[i]);
    }
    // Reached when no token lacked operands although the expression reported itself invalid.
    return "the formula is incomplete";
}

FormulaTableCounts formulaTableCounts(const std::string& text, std::string_view variable, double threshold) {
    FormulaParser parser = denoiserParser(variable);
    parser.parse(text, " ");
    FormulaExpression expression(parser.tokens());
    FormulaTableCounts counts;
    if (!expression.isValid()) {
        return counts;
    }
    counts.complete = true;
    // The threshold fills the named variable. The third variable gets a filler of -1.0, since the
    // parser helper adds no symbol for it.
    expression.evaluateOverIntegers(-tableMiddle, 2 * tableMiddle, threshold, -1.0, [&](int32_t, double g) {
        ++counts.entries;
        // Tested first so that an infinity is counted once, as not finite, and not again as out of
        // range.
        if (!std::isfinite(g)) {
            ++counts.nonFinite;
        } else if (!(g >= 0.0 && g <= 1.0)) {
            ++counts.outsideUnitRange;
        }
    });
    return counts;
}

// Gives an empty string when both problem counts are zero.
std::string describeTableCounts(const FormulaTableCounts& counts) {
    std::string text;
    const std::string of = " of " + std::to_string(counts.entries) + " table entries ";
    if (counts.nonFinite > 0) {
        text += std::to_string(counts.nonFinite) + of + (counts.nonFinite == 1 ? "is" : "are") +
                " not finite and read as 0";
    }
    if (counts.outsideUnitRange > 0) {
        // The total is stated only once. With 1 and 2 bad entries the text reads "1 of 65536 table
        // entries is not finite and read as 0; 2 entries lie outside 0 to 1, the range of a
        // conduction".
        text += (text.empty() ? std::to_string(counts.outsideUnitRange) + of
                              : "; " + countText(counts.outsideUnitRange, "entry", "entries") + " ") +
                (counts.outsideUnitRange == 1 ? "lies" : "lie") +
                " outside 0 to 1, the range of a conduction";
    }
    return text;
}

}  // namespace Filtering
