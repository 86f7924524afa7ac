#include <string>
#include <vector>

#include "expression/formula.h"
#include "framework/text.h"

namespace Filtering {

FormulaParser::FormulaParser() : table(defaultSymbols()) {}

FormulaParser& FormulaParser::addSymbol(const FormulaSymbol& symbol) {
    table.push_back(symbol);
    return *this;
}

FormulaParser& FormulaParser::parse(const std::string& text, const std::string& separators) {
    formulaText = text;
    tokenList.clear();
    // Runs of separators count as one; leading and trailing separators make no empty tokens.
    std::size_t start = text.find_first_not_of(separators);
    while (start != std::string::npos) {
        const std::size_t end = text.find_first_of(separators, start);
        tokenList.push_back(resolveToken(text.substr(start, end == std::string::npos ? end : end - start)));
        if (end == std::string::npos) {
            break;
        }
        start = text.find_first_not_of(separators, end);
    }
    return *this;
}

FormulaSymbol FormulaParser::findSymbol(const std::string& name) const {
    for (const FormulaSymbol& symbol : table) {
        if (equalIgnoringAsciiCase(symbol.name, name)) {
            return symbol;
        }
    }
    return FormulaSymbol();
}

FormulaSymbol FormulaParser::resolveToken(const std::string& token) const {
    FormulaSymbol symbol = findSymbol(token);
    if (symbol.kind != SymbolKind::Undefined) {
        return symbol;
    }
    // A word that names no symbol is a number: the value of its decimal prefix, 0 when it has none.
    return FormulaSymbol(token, SymbolKind::Constant, 0, nullptr);
}

}  // namespace Filtering
