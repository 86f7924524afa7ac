// The operators of the formula language and the default symbol table. Apart from the parser, so that a
// fuzzing build can leave their comparisons of evaluated values untraced, as it does the evaluator's.

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "expression/formula.h"

namespace Filtering {

namespace {

constexpr double kTrue = 1.0;
constexpr double kFalse = -1.0;
constexpr double kTolerance = 0.000001;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr double truth(bool condition) {
    return condition ? kTrue : kFalse;
}

// Truncates toward zero to a 32-bit signed integer. False when v is NaN or the truncated value does not
// fit, so that the integer operators never convert an out-of-range double.
bool truncatedToInt32(double v, int32_t& out) {
    const double t = std::trunc(v);
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) {
        return false;
    }
    out = static_cast<int32_t>(t);
    return true;
}

double add(double a, double b, double) {
    return a + b;
}
double subtract(double a, double b, double) {
    return a - b;
}
double multiply(double a, double b, double) {
    return a * b;
}
double divide(double a, double b, double) {
    return a / b;
}
double power(double a, double b, double) {
    return std::pow(a, b);
}

// The 0.5 is added for negative operands too, so -7 reads as -6.
double remainder(double a, double b, double) {
    int32_t dividend = 0;
    int32_t divisor = 0;
    if (!truncatedToInt32(a + 0.5, dividend) || !truncatedToInt32(b + 0.5, divisor) || divisor == 0) {
        return kNaN;
    }
    if (divisor == -1) {
        return 0.0;  // also covers INT32_MIN % -1, whose quotient does not fit
    }
    return static_cast<double>(dividend % divisor);
}

double equal(double a, double b, double) {
    return truth(std::fabs(a - b) < kTolerance);
}
double notEqual(double a, double b, double) {
    return truth(std::fabs(a - b) >= kTolerance);
}
double lessEqual(double a, double b, double) {
    return truth(a <= b);
}
double less(double a, double b, double) {
    return truth(a < b);
}
double greaterEqual(double a, double b, double) {
    return truth(a >= b);
}
double greater(double a, double b, double) {
    return truth(a > b);
}
double logicalAnd(double a, double b, double) {
    return truth(a > 0 && b > 0);
}
double logicalOr(double a, double b, double) {
    return truth(a > 0 || b > 0);
}
double andNot(double a, double b, double) {
    return truth(a > 0 && b <= 0);
}

double exclusiveOr(double a, double b, double) {
    if (std::isnan(a) || std::isnan(b)) {
        return kFalse;
    }
    return truth((a > 0) != (b > 0));
}

double choose(double a, double b, double c) {
    return a > 0 ? b : c;
}
double absolute(double a, double, double) {
    return std::fabs(a);
}
double arcCosine(double a, double, double) {
    return std::acos(a);
}
double arcSine(double a, double, double) {
    return std::asin(a);
}
double arcTangent(double a, double, double) {
    return std::atan(a);
}
double cosine(double a, double, double) {
    return std::cos(a);
}
double exponential(double a, double, double) {
    return std::exp(a);
}
double logarithm(double a, double, double) {
    return std::log(a);
}
double sine(double a, double, double) {
    return std::sin(a);
}
double tangent(double a, double, double) {
    return std::tan(a);
}

double roundAwayFromZero(double a, double, double) {
    int32_t rounded = 0;
    if (!truncatedToInt32(a >= 0 ? a + 0.5 : a - 0.5, rounded)) {
        return kNaN;
    }
    return static_cast<double>(rounded);
}

double minimum(double a, double b, double) {
    return a < b ? a : b;
}
double maximum(double a, double b, double) {
    return a > b ? a : b;
}

double clip(double a, double b, double c) {
    const double low = b > a ? b : a;
    return c < low ? c : low;
}

// A default symbol, with its function over blocks.
template <SymbolFunction function>
FormulaSymbol symbol(const char* name, SymbolKind kind, int32_t arity) {
    return FormulaSymbol(name, kind, arity, function, applyOverBlock<function>);
}

std::vector<FormulaSymbol> buildDefaultSymbols() {
    using K = SymbolKind;
    return {
        symbol<add>("+", K::Operator, 2),
        symbol<divide>("/", K::Operator, 2),
        symbol<multiply>("*", K::Operator, 2),
        symbol<subtract>("-", K::Operator, 2),
        symbol<remainder>("%", K::Operator, 2),
        symbol<power>("^", K::Operator, 2),
        symbol<equal>("==", K::Operator, 2),
        symbol<equal>("=", K::Operator, 2),
        symbol<notEqual>("!=", K::Operator, 2),
        symbol<lessEqual>("<=", K::Operator, 2),
        symbol<less>("<", K::Operator, 2),
        symbol<greaterEqual>(">=", K::Operator, 2),
        symbol<greater>(">", K::Operator, 2),
        symbol<logicalAnd>("&", K::Operator, 2),
        symbol<logicalOr>("|", K::Operator, 2),
        symbol<andNot>("&!", K::Operator, 2),
        symbol<exclusiveOr>("\xB0", K::Operator, 2),  // the single byte 0xB0, the degree sign of Windows-1252
        symbol<choose>("?", K::Conditional, 3),
        symbol<absolute>("abs", K::Function, 1),
        symbol<arcCosine>("acos", K::Function, 1),
        symbol<arcSine>("asin", K::Function, 1),
        symbol<arcTangent>("atan", K::Function, 1),
        symbol<cosine>("cos", K::Function, 1),
        symbol<exponential>("exp", K::Function, 1),
        symbol<logarithm>("log", K::Function, 1),
        symbol<sine>("sin", K::Function, 1),
        symbol<tangent>("tan", K::Function, 1),
        symbol<roundAwayFromZero>("round", K::Function, 1),
        symbol<minimum>("min", K::Function, 2),
        symbol<maximum>("max", K::Function, 2),
        symbol<clip>("clip", K::Function, 3),
    };
}

}  // namespace

const std::vector<FormulaSymbol>& defaultSymbols() {
    // Built on first use, so that parsers constructed during static initialisation elsewhere see it.
    static const std::vector<FormulaSymbol> symbols = buildDefaultSymbols();
    return symbols;
}

}  // namespace Filtering
