#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "expression/formula.h"

namespace Filtering {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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
    stack.resize(static_cast<std::size_t>(deepest));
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

}  // namespace Filtering
