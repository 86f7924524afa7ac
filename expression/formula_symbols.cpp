#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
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

// The white space that the C library skips before a number in the "C" locale.
constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool isDigit(char c) {
    return c >= '0' && c <= '9';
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

std::vector<FormulaSymbol> buildDefaultSymbols() {
    using K = SymbolKind;
    return {
        {"+", K::Operator, 2, add},
        {"/", K::Operator, 2, divide},
        {"*", K::Operator, 2, multiply},
        {"-", K::Operator, 2, subtract},
        {"%", K::Operator, 2, remainder},
        {"^", K::Operator, 2, power},
        {"==", K::Operator, 2, equal},
        {"=", K::Operator, 2, equal},
        {"!=", K::Operator, 2, notEqual},
        {"<=", K::Operator, 2, lessEqual},
        {"<", K::Operator, 2, less},
        {">=", K::Operator, 2, greaterEqual},
        {">", K::Operator, 2, greater},
        {"&", K::Operator, 2, logicalAnd},
        {"|", K::Operator, 2, logicalOr},
        {"&!", K::Operator, 2, andNot},
        {"\xB0", K::Operator, 2, exclusiveOr},  // the single byte 0xB0, the degree sign of Windows-1252
        {"?", K::Conditional, 3, choose},
        {"abs", K::Function, 1, absolute},
        {"acos", K::Function, 1, arcCosine},
        {"asin", K::Function, 1, arcSine},
        {"atan", K::Function, 1, arcTangent},
        {"cos", K::Function, 1, cosine},
        {"exp", K::Function, 1, exponential},
        {"log", K::Function, 1, logarithm},
        {"sin", K::Function, 1, sine},
        {"tan", K::Function, 1, tangent},
        {"round", K::Function, 1, roundAwayFromZero},
        {"min", K::Function, 2, minimum},
        {"max", K::Function, 2, maximum},
        {"clip", K::Function, 3, clip},
    };
}

// Exponents beyond this are all alike: far outside what a double can show.
constexpr int64_t kExponentBound = 1'000'000'000;

}  // namespace

FormulaSymbol::FormulaSymbol(std::string name, SymbolKind kind, int32_t arity, SymbolFunction function)
    : kind(kind), name(std::move(name)), arity(arity), function(function) {
    if (kind == SymbolKind::Constant) {
        value = decimalPrefixValue(this->name);
    }
}

FormulaSymbol::FormulaSymbol(std::string name, double value, SymbolKind kind, int32_t arity,
                             SymbolFunction function)
    : kind(kind), name(std::move(name)), arity(arity), value(value), function(function) {}

double FormulaSymbol::apply(double a, double b, double c) const {
    switch (kind) {
        case SymbolKind::Constant:
        case SymbolKind::VariableX:
        case SymbolKind::VariableY:
        case SymbolKind::VariableZ:
            return value;
        default:
            return function != nullptr ? function(a, b, c) : kNaN;
    }
}

double decimalPrefixValue(std::string_view text) {
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size && isBlank(text[i])) {
        ++i;
    }
    // One optional sign. std::from_chars reads a '-' but neither a '+' nor white space.
    const bool negative = i < size && text[i] == '-';
    if (i < size && text[i] == '+') {
        ++i;
    }
    const std::size_t start = i;
    if (negative) {
        ++i;
    }

    // Mantissa. order is the decimal exponent of the first nonzero digit; its sign tells an overflow
    // from an underflow when the value does not fit a double.
    bool anyDigit = false;
    bool nonzeroSeen = false;
    int64_t order = -1;
    for (; i < size && isDigit(text[i]); ++i) {
        anyDigit = true;
        nonzeroSeen = nonzeroSeen || text[i] != '0';
        if (nonzeroSeen) {
            ++order;
        }
    }
    if (i < size && text[i] == '.') {
        ++i;
        for (; i < size && isDigit(text[i]); ++i) {
            anyDigit = true;
            if (!nonzeroSeen) {
                if (text[i] != '0') {
                    nonzeroSeen = true;
                } else {
                    --order;
                }
            }
        }
    }
    if (!anyDigit) {
        return 0.0;
    }
    std::size_t end = i;

    // Exponent, only when at least one digit follows the 'e' and its sign.
    if (i < size && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        const bool exponentNegative = j < size && text[j] == '-';
        if (j < size && (text[j] == '+' || text[j] == '-')) {
            ++j;
        }
        if (j < size && isDigit(text[j])) {
            int64_t exponent = 0;
            for (; j < size && isDigit(text[j]); ++j) {
                if (exponent < kExponentBound) {
                    exponent = exponent * 10 + (text[j] - '0');
                }
            }
            order += exponentNegative ? -exponent : exponent;
            end = j;
        }
    }

    double result = 0.0;
    const std::from_chars_result parsed =
        std::from_chars(text.data() + start, text.data() + end, result, std::chars_format::general);
    if (parsed.ec == std::errc::result_out_of_range) {
        // from_chars leaves result unset; correct rounding gives infinity or zero of the same sign.
        const double magnitude = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -magnitude : magnitude;
    }
    return parsed.ec == std::errc() ? result : 0.0;
}

const std::vector<FormulaSymbol>& defaultSymbols() {
    // Built on first use, so that parsers constructed during static initialisation elsewhere see it.
    static const std::vector<FormulaSymbol> symbols = buildDefaultSymbols();
    return symbols;
}

const FormulaSymbol symbolX("x", SymbolKind::VariableX, 0, nullptr);
const FormulaSymbol symbolY("y", SymbolKind::VariableY, 0, nullptr);
const FormulaSymbol symbolZ("z", SymbolKind::VariableZ, 0, nullptr);
const FormulaSymbol symbolPi("pi", 3.1415927, SymbolKind::Constant, 0, nullptr);

}  // namespace Filtering
