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

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The white space that the C library skips before a number in the "C" locale.
constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Exponents beyond this are all alike: far outside what a double can show.
constexpr int64_t kExponentBound = 1'000'000'000;

}  // namespace

FormulaSymbol::FormulaSymbol(std::string name, SymbolKind kind, int32_t arity, SymbolFunction function,
                             BlockFunction block)
    : kind(kind), name(std::move(name)), arity(arity), function(function), block(block) {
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

const FormulaSymbol symbolX("x", SymbolKind::VariableX, 0, nullptr);
const FormulaSymbol symbolY("y", SymbolKind::VariableY, 0, nullptr);
const FormulaSymbol symbolZ("z", SymbolKind::VariableZ, 0, nullptr);
const FormulaSymbol symbolPi("pi", 3.1415927, SymbolKind::Constant, 0, nullptr);

}  // namespace Filtering
