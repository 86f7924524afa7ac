// Feeds arbitrary text to the formula parser and evaluator.
//
// Input: a plain formula, separated by blanks and evaluated at a few fixed points; or, when the first
// byte is 1 to 4, that many separator bytes, then 16 bytes holding x and y, then the formula.
// Checks, beyond the sanitizers: validity and value agree with a recursive walk from the last token,
// evaluateMany gives what evaluate gives, and every number token reads as the C library's strtod reads
// its plain decimal prefix.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "expression/formula.h"

namespace {

using Filtering::FormulaExpression;
using Filtering::FormulaParser;
using Filtering::FormulaSymbol;
using Filtering::SymbolKind;

double seven(double, double, double) {
    return 7.0;
}
double sum(double a, double b, double c) {
    return a + b + c;
}

FormulaParser makeParser() {
    FormulaParser parser;
    parser.addSymbol(Filtering::symbolX)
        .addSymbol(FormulaSymbol("edge", SymbolKind::VariableY, 0, nullptr))
        .addSymbol(Filtering::symbolZ)
        .addSymbol(Filtering::symbolPi)
        .addSymbol(FormulaSymbol("seven", SymbolKind::Function, 0, seven))
        .addSymbol(FormulaSymbol("wide", SymbolKind::Operator, 5, sum))
        .addSymbol(FormulaSymbol("hollow", SymbolKind::Function, 1, nullptr));
    return parser;
}

bool takesOperands(const FormulaSymbol& t) {
    return (t.kind == SymbolKind::Operator || t.kind == SymbolKind::Function ||
            t.kind == SymbolKind::Conditional) &&
           t.arity >= 1 && t.arity <= 3;
}

bool referenceValid(const std::vector<FormulaSymbol>& tokens) {
    int64_t missing = 1;
    for (std::size_t i = tokens.size(); i-- > 0;) {
        missing += (takesOperands(tokens[i]) ? tokens[i].arity : 0) - 1;
        if (missing == 0) {
            return true;
        }
    }
    return false;
}

struct ReferenceWalk {
    const std::vector<FormulaSymbol>& tokens;
    double x, y, z;
    std::size_t cursor;

    double call(const FormulaSymbol& t, double a, double b, double c) {
        return t.function != nullptr ? t.function(a, b, c) : std::numeric_limits<double>::quiet_NaN();
    }

    double next() {
        const FormulaSymbol& t = tokens[--cursor];
        switch (t.kind) {
            case SymbolKind::Constant:
                return t.value;
            case SymbolKind::VariableX:
                return x;
            case SymbolKind::VariableY:
                return y;
            case SymbolKind::VariableZ:
                return z;
            default:
                break;
        }
        if (!takesOperands(t)) {
            return call(t, -1.0, -1.0, -1.0);
        }
        double operands[3] = {-1.0, -1.0, -1.0};
        for (int32_t k = t.arity; k-- > 0;) {
            operands[k] = next();
        }
        return call(t, operands[0], operands[1], operands[2]);
    }
};

bool same(double a, double b) {
    return std::isnan(a) ? std::isnan(b) : a == b && std::signbit(a) == std::signbit(b);
}

// Within these bytes strtod of the "C" locale reads exactly the decimal numbers of the language.
bool plainDecimalByte(char c) {
    return std::strchr("0123456789.eE+- \t\n\v\f\r", c) != nullptr && c != '\0';
}

void checkNumber(const FormulaSymbol& token) {
    std::size_t plain = 0;
    while (plain < token.name.size() && plainDecimalByte(token.name[plain])) {
        ++plain;
    }
    const std::string prefix = token.name.substr(0, plain);
    const double expected = std::strtod(prefix.c_str(), nullptr);
    if (!same(token.value, expected) || !same(Filtering::decimalPrefixValue(token.name), expected)) {
        std::abort();
    }
}

void checkExpression(const std::vector<FormulaSymbol>& tokens, double x, double y, double z) {
    FormulaExpression expression(tokens);
    if (expression.isValid() != referenceValid(tokens)) {
        std::abort();
    }
    if (!expression.isValid()) {
        // Harmless even though the contract does not ask for it.
        if (!std::isnan(expression.evaluate(x, y, z))) {
            std::abort();
        }
        return;
    }
    const double value = expression.evaluate(x, y, z);
    if (!same(value, expression.evaluate(x, y, z))) {
        std::abort();
    }
    // The block evaluator gives each x what evaluate gives it.
    const double xs[] = {y, x, -x, z};
    double many[std::size(xs)];
    expression.evaluateMany(xs, many, static_cast<int32_t>(std::size(xs)), y, z);
    for (std::size_t i = 0; i < std::size(xs); ++i) {
        if (!same(many[i], expression.evaluate(xs[i], y, z))) {
            std::abort();
        }
    }
    if (tokens.size() > 100000) {
        return;  // the reference recurses as deep as the formula nests
    }
    ReferenceWalk walk{tokens, x, y, z, tokens.size()};
    if (!same(value, walk.next())) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const FormulaParser prototype = makeParser();
    const char* bytes = reinterpret_cast<const char*>(data);
    std::string separators = " ";
    double points[][2] = {
        {3.0, 6.0},
        {0.0, 0.0},
        {-1e308, 1e-310},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}};
    std::size_t pointCount = std::size(points);
    if (size > 0 && data[0] >= 1 && data[0] <= 4) {
        const std::size_t header = 1 + data[0] + 2 * sizeof(double);
        if (size < header) {
            return 0;
        }
        separators.assign(bytes + 1, data[0]);
        std::memcpy(&points[0][0], bytes + 1 + data[0], sizeof(double));
        std::memcpy(&points[0][1], bytes + 1 + data[0] + sizeof(double), sizeof(double));
        pointCount = 1;
        bytes += header;
        size -= header;
    }
    const std::string text(bytes, size);

    FormulaParser parser = prototype;
    const std::vector<FormulaSymbol>& tokens = parser.parse(text, separators).tokens();
    for (const FormulaSymbol& token : tokens) {
        if (token.kind == SymbolKind::Constant && token.name != "pi") {
            checkNumber(token);
        }
    }
    for (std::size_t i = 0; i < pointCount; ++i) {
        checkExpression(tokens, points[i][0], points[i][1], -2.5);
    }
    return 0;
}
