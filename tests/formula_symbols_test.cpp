/*
 * The tests pin down a postfix formula language from three sides: the symbol table itself, the
 * operations behind it, and the decimal reader. Most checks are tables of inputs with exact
 * expected doubles, compared through sameValue because NaN and signed zeros matter here.
 * evaluateFormula takes the full route through parser and expression, while defaultSymbol looks up
 * one table entry so that its operation can be applied to operands directly. Logical results are
 * 1.0 for true and -1.0 for false throughout.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "expression/formula.h"

namespace Filtering {
namespace {

// NaN is unequal even to itself, so an expected value of kNaN works only through sameValue and
// would fail in a plain EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// NaN matches NaN; otherwise the values must be equal and zeros must have the same sign.
::testing::AssertionResult sameValue(double actual, double expected) {
    // The sign test is needed because 0.0 == -0.0 is true in C++. When NaN is expected, any NaN
    // passes, whatever its sign.
    const bool same = std::isnan(expected)
                          ? std::isnan(actual)
                          : actual == expected && std::signbit(actual) == std::signbit(expected);
    if (same) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << actual << ", expected " << expected;
}

// Gives the first table entry with this name by reference, so the table behind defaultSymbols()
// must outlive the call.
const FormulaSymbol& defaultSymbol(const std::string& name) {
    for (const FormulaSymbol& symbol : defaultSymbols()) {
        if (symbol.name == name) {
            return symbol;
        }
    }
    // Static, so that the returned reference stays valid after the function ends. ADD_FAILURE is
    // used because the fatal gtest macros return without a value and so do not compile in a
    // function that returns one.
    static const FormulaSymbol none;
    ADD_FAILURE() << "no default symbol " << name;
    return none;
}

double evaluateFormula(const std::string& text) {
    // The text is split at spaces into postfix tokens: "10 4 -" means 10 - 4.
    FormulaParser parser;
    FormulaExpression expression(parser.parse(text, " ").tokens());
    EXPECT_TRUE(expression.isValid()) << text;
    // The three variables are all 0, so formulas used here should not depend on x, y or z.
    return expression.evaluate(0.0, 0.0, 0.0);
}

TEST(FormulaSymbols, DefaultTableHoldsTheLanguageInOrder) {
    struct Entry {
        const char* name;
        SymbolKind kind;
        int32_t arity;
    };
    using K = SymbolKind;
    // Order is part of the check, since entries are compared by index. Adding, removing or moving
    // a symbol in the table means the same change here.
    const Entry expected[] = {
        {"+", K::Operator, 2},     {"/", K::Operator, 2},    {"*", K::Operator, 2},
        {"-", K::Operator, 2},     {"%", K::Operator, 2},    {"^", K::Operator, 2},
        {"==", K::Operator, 2},    {"=", K::Operator, 2},    {"!=", K::Operator, 2},
        {"<=", K::Operator, 2},    {"<", K::Operator, 2},    {">=", K::Operator, 2},
        {">", K::Operator, 2},     {"&", K::Operator, 2},    {"|", K::Operator, 2},
        {"&!", K::Operator, 2},    {"\xB0", K::Operator, 2}, {"?", K::Conditional, 3},
        {"abs", K::Function, 1},   {"acos", K::Function, 1}, {"asin", K::Function, 1},
        {"atan", K::Function, 1},  {"cos", K::Function, 1},  {"exp", K::Function, 1},
        {"log", K::Function, 1},   {"sin", K::Function, 1},  {"tan", K::Function, 1},
        {"round", K::Function, 1}, {"min", K::Function, 2},  {"max", K::Function, 2},
        {"clip", K::Function, 3},
    };
    const std::vector<FormulaSymbol>& table = defaultSymbols();
    // Fatal on purpose: the loop below indexes expected by the size of the table, and a longer
    // table would read past its end.
    ASSERT_EQ(table.size(), std::size(expected));
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(table[i].name, expected[i].name);
        EXPECT_EQ(table[i].kind, expected[i].kind);
        EXPECT_EQ(table[i].arity, expected[i].arity);
        // A missing operation would otherwise show only as NaN results from apply.
        EXPECT_NE(table[i].function, nullptr);
    }
    // The name is the single byte 0xB0. Saved as UTF-8, the same code point would take the two
    // bytes 0xC2 0xB0 and a formula with the single byte would no longer match it.
    EXPECT_EQ(defaultSymbol("\xB0").name.size(), 1u);
}

TEST(FormulaSymbols, ClientSymbolsAreVariablesAndShortPi) {
    struct Entry {
        // Pointers, so that the shared symbol objects themselves are examined and not copies of
        // them.
        const FormulaSymbol* symbol;
        const char* name;
        SymbolKind kind;
    };
    const Entry entries[] = {
        {&symbolX, "x", SymbolKind::VariableX},
        {&symbolY, "y", SymbolKind::VariableY},
        {&symbolZ, "z", SymbolKind::VariableZ},
        {&symbolPi, "pi", SymbolKind::Constant},
    };
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.symbol->name, e.name);
        EXPECT_EQ(e.symbol->kind, e.kind);
        // Variables and constants take no operands and carry no operation, so a null function is
        // right for them, unlike for the entries of the default table.
        EXPECT_EQ(e.symbol->arity, 0);
        EXPECT_EQ(e.symbol->function, nullptr);
    }
    // The constant is the double nearest to 3.1415927, about 4.6e-8 above pi. The exact comparison
    // and the one after it keep it from being replaced by the full-precision value, which would
    // change formula results.
    EXPECT_EQ(symbolPi.value, 3.1415927);
    EXPECT_NE(symbolPi.value, std::numbers::pi);
}

TEST(FormulaSymbols, ConstantTakesItsValueFromItsName) {
    // The value comes from the longest decimal prefix: "-2.5e1" is read as -25 and "abc" is
    // dropped.
    const FormulaSymbol number("-2.5e1abc", SymbolKind::Constant, 0, nullptr);
    EXPECT_EQ(number.value, -25.0);
    // A constant ignores the operands given to apply.
    EXPECT_EQ(number.apply(7.0, 8.0, 9.0), -25.0);
    // Other kinds ignore the name's digits.
    const FormulaSymbol variable("12", SymbolKind::VariableX, 0, nullptr);
    EXPECT_EQ(variable.value, 0.0);
    const FormulaSymbol plus = defaultSymbol("+");
    // The third operand is filler: "+" has arity 2 and gives 2 + 3 = 5.
    EXPECT_EQ(plus.apply(2.0, 3.0, -1.0), 5.0);
    // A symbol without an operation yields NaN instead of calling through a null pointer.
    const FormulaSymbol broken("f", SymbolKind::Function, 1, nullptr);
    EXPECT_TRUE(std::isnan(broken.apply(1.0, -1.0, -1.0)));
}

// The formulas and values the language promises, evaluated through parser and expression.
TEST(FormulaSymbols, FormulaTable) {
    struct Case {
        const char* formula;
        double expected;
    };
    // Some cases traced: "-2.7 5 %" becomes -2.2 and 5.5, truncated to -2 and 5, remainder -2.
    // "7.4 2 %" becomes 7 % 2 = 1. "1 1.0000005 ==" is true because the difference is below
    // 0.000001. "0 0 / 1 <" is how a formula can produce NaN, and its comparison is false.
    const Case cases[] = {
        {"0 0.000001 ==", -1.0},  {"1 1.0000005 ==", 1.0}, {"-2.5 round", -3.0}, {"2.5 round", 3.0},
        {"0.49 round", 0.0},      {"-7 2 %", 0.0},         {"7.4 2 %", 1.0},     {"-2.7 5 %", -2.0},
        {"5 1 3 clip", 3.0},      {"0 1 3 clip", 1.0},     {"2 3 1 clip", 1.0},  {"0 2 3 ?", 3.0},
        {"0.5 2 3 ?", 2.0},       {"1 -1 &", -1.0},        {"1 -1 &!", 1.0},     {"2 10 ^", 1024.0},
        {"1 exp", std::exp(1.0)}, {"1 -1 |", 1.0},         {"1 1 \xB0", -1.0},   {"1 -1 \xB0", 1.0},
        {"10 4 -", 6.0},          {"10 4 /", 2.5},         {"1 0 /", kInf},      {"0 0 / 1 <", -1.0},
    };
    for (const Case& c : cases) {
        // Zeros are compared with their sign, so "-7 2 %" must give +0.0, where std::fmod(-6.0,
        // 2.0) would give -0.0.
        EXPECT_TRUE(sameValue(evaluateFormula(c.formula), c.expected)) << c.formula;
    }
}

// Operators called directly, for operands that formulas cannot spell (NaN, signed zeros, range limits).
TEST(FormulaSymbols, OperatorEdgeCases) {
    // The -1.0 in an operand that the symbol does not take is filler.
    struct Case {
        const char* name;
        double a, b, c;
        double expected;
    };
    // This must be the same double as the limit used by the operators, since the cases sit exactly
    // on it and one step below it. The other operand is 0.0 there, so the subtraction is exact and
    // no rounding blurs the limit.
    const double tolerance = 0.000001;
    // The limits of round and % follow from int32_t: 2147483646.5 rounds to 2147483647, which
    // still fits, while 2147483647.5 would round to 2147483648. For INT32_MIN % -1 the plain C++
    // operation is undefined because the quotient overflows, yet the result must be 0. Rounding
    // -0.4 must give +0.0, where std::round gives -0.0.
    const Case cases[] = {
        // The tolerance is strict: a difference of exactly 0.000001 is unequal.
        {"==", 0.0, tolerance, -1.0, -1.0},
        {"=", 0.0, tolerance, -1.0, -1.0},
        {"!=", 0.0, tolerance, -1.0, 1.0},
        {"==", 0.0, std::nextafter(tolerance, 0.0), -1.0, 1.0},
        {"!=", 0.0, std::nextafter(tolerance, 0.0), -1.0, -1.0},
        {"<", 1.0, std::nextafter(1.0, 2.0), -1.0, 1.0},  // ordering has no tolerance
        {"<=", 1.0, 1.0, -1.0, 1.0},
        {">=", 1.0, 1.0, -1.0, 1.0},
        {">", 1.0, 1.0, -1.0, -1.0},
        // Every comparison with NaN is false, "!=" included.
        {"==", kNaN, kNaN, -1.0, -1.0},
        {"=", 1.0, kNaN, -1.0, -1.0},
        {"!=", kNaN, 1.0, -1.0, -1.0},
        {"!=", 1.0, kNaN, -1.0, -1.0},
        {"<", kNaN, 1.0, -1.0, -1.0},
        {"<=", 1.0, kNaN, -1.0, -1.0},
        {">", kNaN, 1.0, -1.0, -1.0},
        {">=", 1.0, kNaN, -1.0, -1.0},
        // Logic: true means greater than 0; NaN is not.
        {"&", 1.0, 2.0, -1.0, 1.0},
        {"&", 1.0, 0.0, -1.0, -1.0},
        {"&", kNaN, 1.0, -1.0, -1.0},
        {"|", kNaN, 1.0, -1.0, 1.0},
        {"|", kNaN, 0.0, -1.0, -1.0},
        {"|", -1.0, 0.0, -1.0, -1.0},
        {"&!", 1.0, 0.0, -1.0, 1.0},
        {"&!", 1.0, kNaN, -1.0, -1.0},
        {"&!", kNaN, -1.0, -1.0, -1.0},
        {"\xB0", 1.0, 1.0, -1.0, -1.0},
        {"\xB0", 0.0, 0.0, -1.0, -1.0},
        {"\xB0", 0.0, 1.0, -1.0, 1.0},
        {"\xB0", 1.0, kNaN, -1.0, -1.0},
        {"\xB0", kNaN, -1.0, -1.0, -1.0},
        {"?", kNaN, 2.0, 3.0, 3.0},
        {"?", 0.0, 2.0, 3.0, 3.0},
        // min and max answer b on ties and NaN; signed zeros show which operand came back.
        {"min", 0.0, -0.0, -1.0, -0.0},
        {"min", -0.0, 0.0, -1.0, 0.0},
        {"max", 0.0, -0.0, -1.0, -0.0},
        {"max", -0.0, 0.0, -1.0, 0.0},
        {"min", kNaN, 1.0, -1.0, 1.0},
        {"min", 1.0, kNaN, -1.0, kNaN},
        {"max", kNaN, 1.0, -1.0, 1.0},
        {"max", 1.0, kNaN, -1.0, kNaN},
        {"min", 1.0, 2.0, -1.0, 1.0},
        {"max", 1.0, 2.0, -1.0, 2.0},
        // clip: the lower bound first, then the upper one, which wins when the bounds cross.
        {"clip", 5.0, 1.0, 3.0, 3.0},
        {"clip", 2.0, 3.0, 1.0, 1.0},
        {"clip", kNaN, 1.0, 3.0, kNaN},
        // round: halves away from zero; NaN and values outside 32 bits give NaN.
        {"round", -0.5, -1.0, -1.0, -1.0},
        {"round", 0.5, -1.0, -1.0, 1.0},
        {"round", -0.4, -1.0, -1.0, 0.0},
        {"round", 2147483646.5, -1.0, -1.0, 2147483647.0},
        {"round", 2147483647.5, -1.0, -1.0, kNaN},
        {"round", -2147483648.4, -1.0, -1.0, -2147483648.0},
        {"round", -2147483648.5, -1.0, -1.0, kNaN},
        {"round", kInf, -1.0, -1.0, kNaN},
        {"round", -kInf, -1.0, -1.0, kNaN},
        {"round", kNaN, -1.0, -1.0, kNaN},
        // %: both operands get +0.5 and are truncated; the sign follows the dividend.
        {"%", 7.0, 3.0, -1.0, 1.0},
        {"%", -8.0, 3.0, -1.0, -1.0},           // -7.5 truncates to -7
        {"%", 7.0, -3.0, -1.0, 1.0},            // -2.5 truncates to -2
        {"%", 5.0, 0.0, -1.0, kNaN},            // divisor 0.5 truncates to 0
        {"%", 5.0, -1.0, -1.0, kNaN},           // so does -1 + 0.5
        {"%", 5.0, -2.0, -1.0, 0.0},            // -1.5 truncates to -1
        {"%", -2147483648.5, -2.0, -1.0, 0.0},  // INT32_MIN % -1
        {"%", 2147483646.5, 2.0, -1.0, 1.0},
        {"%", 2147483647.5, 2.0, -1.0, kNaN},
        {"%", -2147483648.5 - 1.0, 2.0, -1.0, kNaN},
        {"%", 5.0, 1e300, -1.0, kNaN},
        {"%", kNaN, 2.0, -1.0, kNaN},
        {"%", 5.0, kNaN, -1.0, kNaN},
        {"%", kInf, 2.0, -1.0, kNaN},
        // The others are plain IEEE and library arithmetic.
        {"/", 0.0, 0.0, -1.0, kNaN},
        {"/", -1.0, 0.0, -1.0, -kInf},
        {"^", -8.0, 1.0 / 3.0, -1.0, kNaN},
        {"log", 0.0, -1.0, -1.0, -kInf},
        {"log", -1.0, -1.0, -1.0, kNaN},
        {"acos", 2.0, -1.0, -1.0, kNaN},
        {"abs", -0.0, -1.0, -1.0, 0.0},
        {"exp", 1000.0, -1.0, -1.0, kInf},
    };
    for (const Case& c : cases) {
        // Looking the operator up by name tests the very function that formulas reach through the
        // table.
        const FormulaSymbol& symbol = defaultSymbol(c.name);
        EXPECT_TRUE(sameValue(symbol.apply(c.a, c.b, c.c), c.expected))
            << c.name << "(" << c.a << ", " << c.b << ", " << c.c << ")";
    }
}

TEST(FormulaSymbols, TruthValuesArePlusAndMinusOne) {
    const char* logical[] = {"==", "=", "!=", "<=", "<", ">=", ">", "&", "|", "&!", "\xB0"};
    // Each of the 11 operators meets all 49 ordered pairs of these seven values, 539 calls in all,
    // with NaN, infinity and both zeros on either side.
    const double operands[] = {-2.0, -0.0, 0.0, 0.5, 3.0, kNaN, kInf};
    for (const char* name : logical) {
        for (double a : operands) {
            for (double b : operands) {
                const double v = defaultSymbol(name).apply(a, b, -1.0);
                // A result of 0 or NaN fails both comparisons, so it is caught too.
                EXPECT_TRUE(v == 1.0 || v == -1.0) << name << "(" << a << ", " << b << ") = " << v;
            }
        }
    }
}

TEST(DecimalPrefixValue, ReadsTheLongestDecimalPrefix) {
    struct Case {
        const char* text;
        double expected;
    };
    // An exponent counts only if a digit follows it, so "1e+" is 1. Hexadecimal, "inf" and "nan"
    // are not numbers here, although strtod reads them: "0x10" stops at the x and gives 0. Text
    // without digits gives +0.0 even after a minus sign, while "-0" keeps its sign. Range is
    // judged on mantissa and exponent together: "0.0000000001e318" is 1e308 and finite despite the
    // exponent 318.
    const Case cases[] = {
        {"", 0.0},
        {"abc", 0.0},
        {".", 0.0},
        {"-", 0.0},
        {"+", 0.0},
        {"e5", 0.0},
        {"-.e1", 0.0},
        {"+-5", 0.0},
        {"-+5", 0.0},
        {"1e", 1.0},
        {"1e+", 1.0},
        {"1e-x", 1.0},
        {"1E3", 1000.0},
        {"1e+3", 1000.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"-.5e-3x", -0.0005},
        {"+7", 7.0},
        {"-0", -0.0},
        {"3x", 3.0},
        {"1.2.3", 1.2},
        {"12abc", 12.0},
        {" \t\n\v\f\r42", 42.0},
        {"0x10", 0.0},
        {"inf", 0.0},
        {"-inf", 0.0},
        {"nan", 0.0},
        {"infinity", 0.0},
        {"0.1", 0.1},
        {"0.000001", 0.000001},
        {"3.1415927", 3.1415927},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"4.9406564584124654e-324", 4.9406564584124654e-324},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        // Out of range: correct rounding gives infinity or zero with the sign.
        {"1e309", kInf},
        {"-1e309", -kInf},
        {"1.8e308", kInf},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0.00001e-320", 0.0},
        {"100000e-330", 0.0},  // 1e-325 is below half the smallest subnormal
        {"0.0000000001e318", 1e308},
        {"1e99999999999999999999999", kInf},
        {"1e-99999999999999999999999", 0.0},
        {"0e99999999999999999999999", 0.0},
        {"-0.000e-99999", -0.0},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(sameValue(decimalPrefixValue(c.text), c.expected)) << '"' << c.text << '"';
    }
}

TEST(DecimalPrefixValue, LongDigitStringsAreCorrectlyRounded) {
    // Halfway between 1 and the next double, then just above it: only a reader that looks at every
    // digit rounds the second one up.
    const std::string halfway = "1.00000000000000011102230246251565404236316680908203125";
    EXPECT_EQ(decimalPrefixValue(halfway), 1.0);  // ties go to even
    // The final 1 comes after more than 500 digits, so a reader that cuts the digits off at some
    // fixed length would still see a tie and answer 1.0.
    EXPECT_EQ(decimalPrefixValue(halfway + std::string(500, '0') + "1"), std::nextafter(1.0, 2.0));
    EXPECT_EQ(decimalPrefixValue(std::string(400, '9')), kInf);
    // 300 ones are about 1.11e299, and e-299 brings them back to 1.11.
    EXPECT_EQ(decimalPrefixValue(std::string(300, '1') + "e-299"), 1.11111111111111111111111111111111);
    // The digits alone are 1e-401, which underflows to 0 as a double. Only by combining them with
    // the exponent first does the result become 0.1.
    EXPECT_EQ(decimalPrefixValue("0." + std::string(400, '0') + "1e400"), 0.1);
}

TEST(DecimalPrefixValue, IgnoresTheLocale) {
    const char* commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE"};
    // Copied into a string because a later setlocale call may overwrite the text that the returned
    // pointer refers to.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    const char* chosen = nullptr;
    for (const char* name : commaLocales) {
        // setlocale returns null and changes nothing for a locale that is not installed, so the
        // skip below has no locale to restore.
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            chosen = name;
            break;
        }
    }
    if (chosen == nullptr) {
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    // Both values are read under the comma locale, but checked only after the old one is back, so
    // the rest of the program does not run with a decimal comma.
    const double half = decimalPrefixValue("0.5");
    const double comma = decimalPrefixValue("0,5");
    std::setlocale(LC_NUMERIC, previous.c_str());
    EXPECT_EQ(half, 0.5) << chosen;
    // The comma ends the number after "0". A reader that follows the locale would give 0.5 here
    // and 0 for "0.5".
    EXPECT_EQ(comma, 0.0) << chosen;
}

}  // namespace
}  // namespace Filtering
