#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/text.h"

namespace Filtering {

enum class SymbolKind : int32_t {
    Constant = 0,
    Operator = 1,
    Function = 2,
    Conditional = 3,
    VariableX = 4,
    VariableY = 5,
    VariableZ = 6,
    Undefined = 7,
};

// Every operator takes its operands in formula order; operands beyond its arity are -1.0 and ignored.
using SymbolFunction = double (*)(double a, double b, double c);
// A symbol's function over a block of values, as evaluateMany applies it with this many operands:
// a[k] = function(a[k], b[k], c[k]) for k < count, -1.0 for the operands it does not take (b and c are
// then not read), function(-1.0, -1.0, -1.0) for none.
using BlockFunction = void (*)(int32_t operands, double* a, const double* b, const double* c, int32_t count);

// a[k] = function(a[k], b[k], c[k]) for k < count as a BlockFunction applies it with this many operands.
template <typename Function>
void applyToBlock(Function function, int32_t operands, double* a, const double* b, const double* c,
                  int32_t count) {
    switch (operands) {
        case 1:
            for (int32_t k = 0; k < count; ++k) {
                a[k] = function(a[k], -1.0, -1.0);
            }
            return;
        case 2:
            for (int32_t k = 0; k < count; ++k) {
                a[k] = function(a[k], b[k], -1.0);
            }
            return;
        case 3:
            for (int32_t k = 0; k < count; ++k) {
                a[k] = function(a[k], b[k], c[k]);
            }
            return;
        default:
            for (int32_t k = 0; k < count; ++k) {
                a[k] = function(-1.0, -1.0, -1.0);
            }
            return;
    }
}

// The BlockFunction of a SymbolFunction known at compile time: the calls inline into the loop.
template <SymbolFunction function>
void applyOverBlock(int32_t operands, double* a, const double* b, const double* c, int32_t count) {
    // A lambda of its own type per function, so that each gets a loop of direct calls.
    applyToBlock([](double x, double y, double z) { return function(x, y, z); }, operands, a, b, c, count);
}

// One token of a formula: a number, a variable or an operator.
struct FormulaSymbol {
    SymbolKind kind = SymbolKind::Undefined;
    std::string name;
    int32_t arity = 0;
    double value = 0.0;  // meaningful for Constant only
    SymbolFunction function = nullptr;
    // function over a block (applyOverBlock<function>); null: evaluateMany calls function for each value.
    BlockFunction block = nullptr;

    FormulaSymbol() = default;
    // A Constant takes its value from the decimal prefix of its name (see decimalPrefixValue).
    FormulaSymbol(std::string name, SymbolKind kind, int32_t arity, SymbolFunction function,
                  BlockFunction block = nullptr);
    FormulaSymbol(std::string name, double value, SymbolKind kind, int32_t arity, SymbolFunction function);

    // Constants and variables answer value; operators apply their function.
    double apply(double a, double b, double c) const;
};

// The value of the longest decimal number at the start of text: leading white space, an optional sign,
// digits with at most one '.', an optional exponent with at least one digit; 0.0 when there is none.
// Correctly rounded and independent of the locale ("0x10", "inf" and "nan" read as 0).
double decimalPrefixValue(std::string_view text);

// The 31 symbols of every parser's default table, in table order.
const std::vector<FormulaSymbol>& defaultSymbols();

// Symbols a client adds when it wants them: "x", "y", "z" (variables) and "pi" (3.1415927).
extern const FormulaSymbol symbolX;
extern const FormulaSymbol symbolY;
extern const FormulaSymbol symbolZ;
extern const FormulaSymbol symbolPi;

// Turns formula text into tokens against a table of known symbols; unknown words are numbers.
class FormulaParser {
public:
    FormulaParser();

    FormulaParser& addSymbol(const FormulaSymbol& symbol);
    FormulaParser& parse(const std::string& text, const std::string& separators);
    const std::vector<FormulaSymbol>& tokens() const { return tokenList; }
    const std::string& text() const { return formulaText; }

    // The first table entry whose name matches ignoring ASCII case; a default symbol when none does.
    FormulaSymbol findSymbol(const std::string& name) const;
    // The table's symbol for token, or a Constant named by the token.
    FormulaSymbol resolveToken(const std::string& token) const;

private:
    std::string formulaText;
    std::vector<FormulaSymbol> tokenList;
    std::vector<FormulaSymbol> table;
};

// A compiled postfix formula. The last token is the result; each operator takes the complete
// sub-formulas just before it. Evaluation uses a value stack sized at construction, so it neither
// recurses nor allocates.
class FormulaExpression {
public:
    explicit FormulaExpression(const std::vector<FormulaSymbol>& tokens);

    bool isValid() const;
    double evaluate(double x, double y, double z);
    // results[i] = evaluate(xs[i], y, z) bit for bit, for i < valueCount, a block of x values at a time: each
    // token is read once per block, not once per value (a table of 65536 entries in a fraction of the time).
    void evaluateMany(const double* xs, double* results, int32_t valueCount, double y, double z);
    // sink(x, evaluate(x, y, z)) for x = first, first + 1, ... (valueCount of them) in order, through
    // evaluateMany: how tables over every difference are built.
    template <typename Sink>
    void evaluateOverIntegers(int32_t first, int32_t valueCount, double y, double z, Sink&& sink) {
        constexpr int32_t chunk = 256;
        double xs[chunk];
        double values[chunk];
        for (int64_t done = 0; done < valueCount; done += chunk) {
            const int32_t length = static_cast<int32_t>(std::min<int64_t>(chunk, valueCount - done));
            const int64_t start = first + done;
            for (int32_t i = 0; i < length; ++i) {
                xs[i] = static_cast<double>(start + i);
            }
            evaluateMany(xs, values, length, y, z);
            for (int32_t i = 0; i < length; ++i) {
                sink(static_cast<int32_t>(start + i), values[i]);
            }
        }
    }

private:
    std::vector<FormulaSymbol> tokens;
    int32_t count = 0;
    // -1 until an evaluation; afterwards the first token that the result consumed (firstUsedToken),
    // where a recursive walk from the last token would have stopped.
    int32_t cursor = -1;
    double x = 0.0;  // the variables of the last evaluation
    double y = 0.0;
    double z = 0.0;
    int32_t firstUsedToken = -1;  // start of the last token's sub-formula; -1 when the formula is incomplete
    // As deep as that sub-formula needs, times blockLength: evaluate uses its first entries, evaluateMany
    // a block of blockLength values per level. Only evaluation writes into it.
    std::vector<double> stack;
    int32_t blockLength = 1;
};

}  // namespace Filtering
