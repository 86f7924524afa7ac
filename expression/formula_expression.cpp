#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "expression/formula.h"

namespace Filtering {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// evaluateMany's blocks: up to 256 values a level, and no more than 4096 values in all for deep formulas
// (a formula a million levels deep gets blocks of one).
constexpr int64_t longestBlock = 256;
constexpr int64_t blockedValues = 4096;

// Operators, functions and conditionals take operands when their arity is 1, 2 or 3; every other
// token (numbers, variables, and symbols of other arities or kinds) takes none.
int32_t operandCount(const FormulaSymbol& symbol) {
    switch (symbol.kind) {
        case SymbolKind::Operator:
        case SymbolKind::Function:
        case SymbolKind::Conditional:
            return symbol.arity >= 1 && symbol.arity <= 3 ? symbol.arity : 0;
        default:
            return 0;
    }
}

double call(const FormulaSymbol& symbol, double a, double b, double c) {
    return symbol.function != nullptr ? symbol.function(a, b, c) : kNaN;
}

}  // namespace

FormulaExpression::FormulaExpression(const std::vector<FormulaSymbol>& tokens) : tokens(tokens) {
    if (tokens.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error("formula has too many tokens");
    }
    count = static_cast<int32_t>(tokens.size());

    // Walk back from the last token, counting the operands still missing; the last token's
    // sub-formula starts where none is missing any more.
    int64_t missing = 1;
    for (int32_t i = count - 1; i >= 0; --i) {
        missing += operandCount(tokens[i]) - 1;
        if (missing == 0) {
            firstUsedToken = i;
            break;
        }
    }
    if (firstUsedToken < 0) {
        return;
    }

    // Forward over that sub-formula, every prefix leaves at least one value and each operator finds
    // its operands, so the deepest point of the walk is the stack that evaluate needs.
    int64_t depth = 0;
    int64_t deepest = 0;
    for (int32_t i = firstUsedToken; i < count; ++i) {
        depth += 1 - operandCount(tokens[i]);
        deepest = std::max(deepest, depth);
    }
    blockLength = static_cast<int32_t>(std::clamp<int64_t>(blockedValues / deepest, 1, longestBlock));
    stack.resize(static_cast<std::size_t>(deepest) * static_cast<std::size_t>(blockLength));
}

bool FormulaExpression::isValid() const {
    return firstUsedToken >= 0;
}

double FormulaExpression::evaluate(double x, double y, double z) {
    this->x = x;
    this->y = y;
    this->z = z;
    if (firstUsedToken < 0) {
        cursor = -1;
        return kNaN;
    }
    // Postfix order over the last token's sub-formula with an explicit stack. The operators are pure,
    // so this gives the value of the recursive walk from the last token, with no recursion.
    double* top = stack.data();  // one past the topmost value
    for (int32_t i = firstUsedToken; i < count; ++i) {
        const FormulaSymbol& token = tokens[i];
        switch (token.kind) {
            case SymbolKind::Constant:
                *top++ = token.value;
                continue;
            case SymbolKind::VariableX:
                *top++ = x;
                continue;
            case SymbolKind::VariableY:
                *top++ = y;
                continue;
            case SymbolKind::VariableZ:
                *top++ = z;
                continue;
            default:
                break;
        }
        switch (operandCount(token)) {
            case 1:
                top[-1] = call(token, top[-1], -1.0, -1.0);
                break;
            case 2:
                top[-2] = call(token, top[-2], top[-1], -1.0);
                top -= 1;
                break;
            case 3:
                top[-3] = call(token, top[-3], top[-2], top[-1]);
                top -= 2;
                break;
            default:
                *top++ = call(token, -1.0, -1.0, -1.0);
                break;
        }
    }
    // As the recursive walk leaves it: at the first token that the result consumed.
    cursor = firstUsedToken;
    return stack[0];
}

void FormulaExpression::evaluateMany(const double* xs, double* results, int32_t valueCount, double y,
                                     double z) {
    if (valueCount <= 0) {
        return;
    }
    this->x = xs[valueCount - 1];
    this->y = y;
    this->z = z;
    if (firstUsedToken < 0) {
        std::fill(results, results + valueCount, kNaN);
        cursor = -1;
        return;
    }
    const std::ptrdiff_t level = blockLength;
    for (int64_t begin = 0; begin < valueCount; begin += blockLength) {
        const int32_t length = static_cast<int32_t>(std::min<int64_t>(blockLength, valueCount - begin));
        // The same walk as evaluate's, each stack entry a block of values: one per x.
        double* top = stack.data();  // one past the topmost block
        for (int32_t i = firstUsedToken; i < count; ++i) {
            const FormulaSymbol& token = tokens[i];
            switch (token.kind) {
                case SymbolKind::Constant:
                    std::fill(top, top + length, token.value);
                    top += level;
                    continue;
                case SymbolKind::VariableX:
                    std::copy(xs + begin, xs + begin + length, top);
                    top += level;
                    continue;
                case SymbolKind::VariableY:
                    std::fill(top, top + length, y);
                    top += level;
                    continue;
                case SymbolKind::VariableZ:
                    std::fill(top, top + length, z);
                    top += level;
                    continue;
                default:
                    break;
            }
            const int32_t operands = operandCount(token);
            double* const a = operands == 0 ? top : top - operands * level;
            const double* const b = operands >= 2 ? a + level : nullptr;
            const double* const c = operands >= 3 ? a + 2 * level : nullptr;
            if (token.function == nullptr) {
                std::fill(a, a + length, kNaN);
            } else if (token.block != nullptr) {
                token.block(operands, a, b, c, length);
            } else {
                applyToBlock(token.function, operands, a, b, c, length);
            }
            top = a + level;
        }
        std::copy(stack.data(), stack.data() + length, results + begin);
    }
    cursor = firstUsedToken;
}

}  // namespace Filtering
