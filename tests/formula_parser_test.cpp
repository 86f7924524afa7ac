/*
 * Tests the path from formula text to value: the parser splits the text at separators and resolves
 * each piece to a table symbol or a number, and an expression built from those tokens checks that
 * they are complete and evaluates them. Fixed tables pin the rules for names, numbers and
 * leftovers. Random formulas then compare the expression with a simple recursive walk, and the
 * bulk evaluators with single evaluation. The last tests use formulas of a million tokens or more,
 * which would make such a recursion very deep.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "expression/formula.h"

namespace Filtering {
namespace {

// Kind VariableY ties the name "edge" to the second argument of evaluate, so evaluate(3.0, 6.0,
// 0.0) reads x = 3 and edge = 6.
const FormulaSymbol edgeSymbol("edge", SymbolKind::VariableY, 0, nullptr);

// Only x and edge are added; "/", "abs", "-" and "exp" come from the parser's default table, and
// "0" resolves to a constant.
FormulaParser conductionParser() {
    FormulaParser parser;
    parser.addSymbol(symbolX).addSymbol(edgeSymbol);
    return parser;
}

// The seven tokens of the default edge conduction formula.
void expectEdgeConductionTokens(const std::vector<FormulaSymbol>& tokens) {
    struct Expected {
        SymbolKind kind;
        const char* name;
    };
    const Expected expected[] = {
        {SymbolKind::Constant, "0"},   {SymbolKind::VariableX, "x"},  {SymbolKind::VariableY, "edge"},
        {SymbolKind::Operator, "/"},   {SymbolKind::Function, "abs"}, {SymbolKind::Operator, "-"},
        {SymbolKind::Function, "exp"},
    };
    // Stops this helper before the loop could index past expected. An ASSERT leaves only the
    // function it stands in, so the calling test goes on.
    ASSERT_EQ(tokens.size(), std::size(expected));
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tokens[i].kind, expected[i].kind);
        EXPECT_EQ(tokens[i].name, expected[i].name);  // table symbols keep the table's spelling
    }
    EXPECT_EQ(tokens[0].value, 0.0);
}

TEST(FormulaParser, ParsesTheConductionFormulaWhateverItsBlanksAndCase) {
    const char* texts[] = {
        "0 x edge / abs - exp",
        "   0  x   edge /    abs - exp   ",
        "0 X EDGE / ABS - EXP",
        " 0 X   Edge / Abs   - Exp ",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        FormulaParser parser = conductionParser();
        parser.parse(text, " ");
        EXPECT_EQ(parser.text(), text);
        expectEdgeConductionTokens(parser.tokens());
        FormulaExpression expression(parser.tokens());
        ASSERT_TRUE(expression.isValid());
        // 3 / 6 is exactly 0.5 in binary, so exp receives exactly -0.5 and the results can be
        // compared without a tolerance. The second call shows abs at work: -12 / 6 = -2 still ends
        // as exp(-2).
        EXPECT_EQ(expression.evaluate(3.0, 6.0, 0.0), std::exp(-0.5));
        EXPECT_EQ(expression.evaluate(-12.0, 6.0, 0.0), std::exp(-2.0));
    }
}

TEST(FormulaParser, SeparatorsSplitTokens) {
    struct Case {
        const char* text;
        const char* separators;
        std::vector<std::string> names;
    };
    // Each character of separators splits on its own, and runs of them at the start, middle or end
    // make no empty tokens. An empty set splits nothing, so "1 2" stays one token.
    const Case cases[] = {
        {"", " ", {}},
        {"    ", " ", {}},
        {"1 2", "", {"1 2"}},
        {"a,b;;c", ",;", {"a", "b", "c"}},
        {";;a;", ";", {"a"}},
        {"1\t2 3\n", " ", {"1\t2", "3\n"}},  // with a blank as separator, tabs belong to tokens
        {"1\t2 3\n", " \t\n", {"1", "2", "3"}},
        {"x", " ", {"x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FormulaParser parser;
        parser.parse(c.text, c.separators);
        std::vector<std::string> names;
        for (const FormulaSymbol& token : parser.tokens()) {
            names.push_back(token.name);
        }
        EXPECT_EQ(names, c.names);
    }
    // A separator set may hold a NUL byte.
    FormulaParser parser;
    // The lengths are given because a string built from the bare literal would end at the NUL. The
    // four bytes 1, NUL, blank, 2 split at the NUL only, so the second token keeps its blank and
    // still reads as 2.
    parser.parse(std::string("1\0 2", 4), std::string("\0", 1));
    ASSERT_EQ(parser.tokens().size(), 2u);
    EXPECT_EQ(parser.tokens()[1].name, " 2");
    EXPECT_EQ(parser.tokens()[1].value, 2.0);
}

// A second parse must not append to the tokens of the first, and an empty text must leave none
// behind.
TEST(FormulaParser, ParseReplacesTheFormerTokens) {
    FormulaParser parser;
    parser.parse("1 2 +", " ");
    parser.parse("abs", " ");
    ASSERT_EQ(parser.tokens().size(), 1u);
    EXPECT_EQ(parser.tokens()[0].name, "abs");
    parser.parse("", " ");
    EXPECT_TRUE(parser.tokens().empty());
    EXPECT_EQ(parser.text(), "");
}

TEST(FormulaParser, ResolveTokenFindsSymbolsOrMakesNumbers) {
    struct Case {
        const char* token;
        SymbolKind kind;
        const char* name;
        double value;
    };
    // A table match needs the whole token, with ASCII case ignored, and returns the table's
    // spelling. A token without a match becomes a constant that keeps its own spelling and takes
    // the number it starts with, or 0 if it starts with none: "3x" is 3, "ab" is 0.
    const Case cases[] = {
        {"ABS", SymbolKind::Function, "abs", 0.0},
        {"Exp", SymbolKind::Function, "exp", 0.0},
        {"?", SymbolKind::Conditional, "?", 0.0},
        {"-", SymbolKind::Operator, "-", 0.0},
        {"\xB0", SymbolKind::Operator, "\xB0", 0.0},
        {"-3", SymbolKind::Constant, "-3", -3.0},  // not "-": the lengths differ
        {"3x", SymbolKind::Constant, "3x", 3.0},
        {"ab", SymbolKind::Constant, "ab", 0.0},  // a prefix of "abs" is no match
        {"abss", SymbolKind::Constant, "abss", 0.0},
        {"x", SymbolKind::Constant, "x", 0.0},  // not in the default table
        {"pi", SymbolKind::Constant, "pi", 0.0},
        {"edge", SymbolKind::Constant, "edge", 0.0},
        {"\xC2\xB0", SymbolKind::Constant, "\xC2\xB0", 0.0},  // the degree sign in UTF-8 is not 0xB0
        {"\xE0", SymbolKind::Constant, "\xE0", 0.0},          // bytes above 0x7F have no case
        {"1e3", SymbolKind::Constant, "1e3", 1000.0},
    };
    FormulaParser parser;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        const FormulaSymbol symbol = parser.resolveToken(c.token);
        EXPECT_EQ(symbol.kind, c.kind);
        EXPECT_EQ(symbol.name, c.name);
        EXPECT_EQ(symbol.arity, c.kind == SymbolKind::Constant ? 0 : symbol.arity);
        if (c.kind == SymbolKind::Constant) {
            EXPECT_EQ(symbol.value, c.value);
            EXPECT_EQ(symbol.function, nullptr);
        }
    }
    // findSymbol reports a miss as an Undefined symbol with an empty name; resolveToken is the one
    // that turns a miss into a number.
    EXPECT_EQ(parser.findSymbol("nothing").kind, SymbolKind::Undefined);
    EXPECT_EQ(parser.findSymbol("nothing").name, "");
    EXPECT_EQ(parser.findSymbol("").kind, SymbolKind::Undefined);
}

TEST(FormulaParser, FirstMatchingSymbolWins) {
    const double two = 2.0;
    FormulaParser parser;
    // Added symbols are searched after the default table and in the order they were added. So
    // "ABS" finds the built-in function, and "TWO" finds the entry with 2.0 before the one with
    // 3.0.
    parser
        .addSymbol(FormulaSymbol("ABS", two, SymbolKind::Constant, 0, nullptr))  // shadowed by "abs"
        .addSymbol(FormulaSymbol("Two", two, SymbolKind::Constant, 0, nullptr))
        .addSymbol(FormulaSymbol("two", 3.0, SymbolKind::Constant, 0, nullptr))
        .addSymbol(symbolPi);
    EXPECT_EQ(parser.findSymbol("abs").kind, SymbolKind::Function);
    EXPECT_EQ(parser.findSymbol("ABS").name, "abs");
    EXPECT_EQ(parser.findSymbol("TWO").value, 2.0);
    EXPECT_EQ(parser.findSymbol("PI").value, 3.1415927);

    FormulaExpression expression(parser.parse("two pi *", " ").tokens());
    EXPECT_EQ(expression.evaluate(0.0, 0.0, 0.0), 2.0 * 3.1415927);
}

// A matching entry of kind Undefined counts as a miss, so the token goes on to be read as a
// number. The name shows which path was taken: "7UP" is the token's spelling, not the table's
// "7up".
TEST(FormulaParser, UndefinedTableEntryReadsAsNumber) {
    FormulaParser parser;
    parser.addSymbol(FormulaSymbol("7up", SymbolKind::Undefined, 0, nullptr));
    const FormulaSymbol symbol = parser.resolveToken("7UP");
    EXPECT_EQ(symbol.kind, SymbolKind::Constant);
    EXPECT_EQ(symbol.name, "7UP");
    EXPECT_EQ(symbol.value, 7.0);
}

// The copy changes both its table and its tokens after copying, so storage shared with the first
// parser would show up in the first's results.
TEST(FormulaParser, CopiesAreIndependent) {
    FormulaParser first;
    first.addSymbol(symbolX);
    first.parse("x 1 +", " ");
    FormulaParser second = first;
    second.addSymbol(edgeSymbol);
    second.parse("edge x -", " ");

    ASSERT_EQ(first.tokens().size(), 3u);
    EXPECT_EQ(first.tokens()[0].kind, SymbolKind::VariableX);
    EXPECT_EQ(first.text(), "x 1 +");
    EXPECT_EQ(first.resolveToken("edge").kind, SymbolKind::Constant);  // the copy's symbol stays there
    EXPECT_EQ(second.resolveToken("x").kind, SymbolKind::VariableX);   // the copy kept the first's
    ASSERT_EQ(second.tokens().size(), 3u);
    EXPECT_EQ(second.tokens()[0].kind, SymbolKind::VariableY);
}

TEST(FormulaExpression, ValidityAndValue) {
    struct Case {
        const char* text;
        bool valid;
        double value;  // when valid, at x = 3, y = 4, z = 5
    };
    // Only the complete part at the end counts: "1 2 3 +" is 2 + 3 = 5 and the 1 is unused, while
    // "1 +" has no complete part. With x = 3 and y = 4, "x 2 * y 2 ^ +" is 6 + 16 = 22, and "x y <
    // 10 20 ?" picks 10 because the condition holds. "pi" is not added here, so it reads as 0.
    const Case cases[] = {
        {"", false, 0.0},
        {"   ", false, 0.0},
        {"+", false, 0.0},
        {"1 +", false, 0.0},
        {"1 2 ?", false, 0.0},
        {"abs", false, 0.0},
        {"1 2", true, 2.0},
        {"1 2 3 +", true, 5.0},
        {"+ 1 2 -", true, -1.0},  // a dangling operator before the result is ignored
        {"7", true, 7.0},
        {"x y z", true, 5.0},
        {"x y -", true, -1.0},
        {"y x -", true, 1.0},
        {"x y z clip", true, 4.0},
        {"x 2 * y 2 ^ +", true, 22.0},
        {"x y < 10 20 ?", true, 10.0},
        {"1 2 3 4 5 + + + +", true, 15.0},
        {"1 2 + 3 4 + *", true, 21.0},
        {"pi", true, 0.0},
        {"x", true, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FormulaParser parser;
        parser.addSymbol(symbolX).addSymbol(symbolY).addSymbol(symbolZ);
        FormulaExpression expression(parser.parse(c.text, " ").tokens());
        EXPECT_EQ(expression.isValid(), c.valid);
        const double value = expression.evaluate(3.0, 4.0, 5.0);
        if (c.valid) {
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_TRUE(std::isnan(value));  // evaluating an invalid expression is harmless
        }
    }
}

// Neither name is in the default table, so both become constants of value 0 and the x argument of
// 5 has no effect.
TEST(FormulaExpression, DefaultTableReadsXAndPiAsZero) {
    FormulaParser parser;
    FormulaExpression expression(parser.parse("x pi +", " ").tokens());
    ASSERT_TRUE(expression.isValid());
    EXPECT_EQ(expression.evaluate(5.0, 6.0, 7.0), 0.0);
}

TEST(FormulaExpression, OutlivesItsParserAndEvaluatesRepeatedly) {
    FormulaParser parser = conductionParser();
    FormulaExpression expression(parser.parse("0 x edge / abs - exp", " ").tokens());
    // The parser is given other tokens and then replaced before the first evaluation, so the
    // expression must own what it needs and not refer to the parser's tokens. The loop shows that
    // evaluating leaves no state behind.
    parser.parse("1 +", " ");
    parser = FormulaParser();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(expression.evaluate(3.0, 6.0, 0.0), std::exp(-0.5));
        EXPECT_EQ(expression.evaluate(0.0, 6.0, 0.0), 1.0);
    }
    FormulaExpression copy = expression;
    EXPECT_EQ(copy.evaluate(6.0, 6.0, 0.0), std::exp(-1.0));
}

// Symbol functions are called with three arguments whatever the arity, so this one takes three and
// ignores them.
double constantSeven(double, double, double) {
    return 7.0;
}
double sumOfThree(double a, double b, double c) {
    return a + b + c;
}

TEST(FormulaExpression, SymbolsOfOtherAritiesTakeNoOperands) {
    FormulaParser parser;
    // Only arities 1 to 3 take operands. A function of another arity is called with -1 in each
    // place and adds its result as a new operand: "wide" gives -3, and "seven wide -" is 7 - (-3)
    // = 10. "hollow" has arity 1 and still needs its operand to be valid, although it has no
    // function to call.
    parser.addSymbol(FormulaSymbol("seven", SymbolKind::Function, 0, constantSeven))
        .addSymbol(FormulaSymbol("wide", SymbolKind::Operator, 4, sumOfThree))  // called with -1s
        .addSymbol(FormulaSymbol("hollow", SymbolKind::Function, 1, nullptr))
        .addSymbol(FormulaSymbol("sum3", SymbolKind::Conditional, 3, sumOfThree));
    struct Case {
        const char* text;
        bool valid;
        double value;
    };
    const Case cases[] = {
        {"seven", true, 7.0},
        {"1 seven +", true, 8.0},
        {"wide", true, -3.0},
        {"seven wide -", true, 10.0},
        {"1 2 3 sum3", true, 6.0},
        {"seven seven seven sum3", true, 21.0},
        {"1 hollow", true, std::nan("")},  // no operation: NaN, no call through a null pointer
        {"hollow", false, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FormulaExpression expression(parser.parse(c.text, " ").tokens());
        EXPECT_EQ(expression.isValid(), c.valid);
        // NaN compares unequal to itself, so an expected NaN goes to the isnan branch together
        // with the invalid formulas.
        if (c.valid && !std::isnan(c.value)) {
            EXPECT_EQ(expression.evaluate(0.0, 0.0, 0.0), c.value);
        } else {
            EXPECT_TRUE(std::isnan(expression.evaluate(0.0, 0.0, 0.0)));
        }
    }
}

// The recursive walk from the last token, as a reference for the evaluator's stack machine.
struct ReferenceWalk {
    // Held by reference, so the tokens must stay alive and unchanged during the walk.
    const std::vector<FormulaSymbol>& tokens;
    double x, y, z;
    // One past the token to read next; it starts at tokens.size(). Nothing stops it at 0, so walk
    // only a formula that referenceValid accepts.
    std::size_t cursor;

    // Returns the value of the subexpression that ends just before cursor and leaves cursor at its
    // first token. For "x y -" it reads "-", then y, then x, and returns x - y.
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
        switch (t.arity) {
            case 1: {
                const double a = next();
                return t.function(a, -1.0, -1.0);
            }
            case 2: {
                // Walking backward meets the last operand first. Separate statements fix that
                // order, since C++ does not specify the order in which calls inside an argument
                // list run.
                const double b = next();
                const double a = next();
                return t.function(a, b, -1.0);
            }
            case 3: {
                const double c = next();
                const double b = next();
                const double a = next();
                return t.apply(a, b, c);
            }
            default:
                // Reached by operations that take no operands, such as "seven"; cursor moves over
                // that one token only.
                return t.function(-1.0, -1.0, -1.0);
        }
    }
};

bool referenceValid(const std::vector<FormulaSymbol>& tokens) {
    // Values still needed, starting with the result itself. Each token supplies one and asks for
    // as many as it takes. "1 2 +" read backward goes 1, 2, 1, 0 and is complete; "1 +" goes 1, 2,
    // 1 and runs out of tokens.
    int64_t missing = 1;
    // Testing before the decrement lets the unsigned index reach 0 without wrapping, and an empty
    // list skips the loop and is invalid.
    for (std::size_t i = tokens.size(); i-- > 0;) {
        const FormulaSymbol& t = tokens[i];
        const bool takesOperands = (t.kind == SymbolKind::Operator || t.kind == SymbolKind::Function ||
                                    t.kind == SymbolKind::Conditional) &&
                                   t.arity >= 1 && t.arity <= 3;
        missing += (takesOperands ? t.arity : 0) - 1;
        // Stops at the shortest complete part, so tokens further in front are never examined.
        if (missing == 0) {
            return true;
        }
    }
    return false;
}

// Up to longest words drawn from words, each followed by a blank.
template <std::size_t wordCount>
std::string randomFormula(std::mt19937& random, const char* const (&words)[wordCount], int longest) {
    // Both bounds are inclusive, hence wordCount - 1; the array is passed by reference so that its
    // size can be deduced.
    std::uniform_int_distribution<std::size_t> pick(0, wordCount - 1);
    std::string text;
    // The length is drawn once, from 0 to longest, so empty formulas occur as well.
    for (int n = std::uniform_int_distribution<int>(0, longest)(random); n > 0; --n) {
        text += words[pick(random)];
        text += ' ';
    }
    return text;
}

TEST(FormulaExpression, MatchesTheRecursiveWalkOnRandomFormulas) {
    const char* const words[] = {"x", "y", "z", "2.5", "-3",  "0",   "+",    "-",     "*",    "/",  "%",
                                 "^", "<", "?", "abs", "min", "max", "clip", "round", "\xB0", "&!", "seven"};
    FormulaParser parser;
    parser.addSymbol(symbolX).addSymbol(symbolY).addSymbol(symbolZ).addSymbol(
        FormulaSymbol("seven", SymbolKind::Function, 0, constantSeven));
    // A fixed seed makes a failure repeatable with the same standard library. The distributions
    // may pick other words under another library, which is why the number of valid formulas is
    // only checked against a lower bound.
    std::mt19937 random(12345);
    int valid = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string text = randomFormula(random, words, 24);
        // Refers to the parser's own token list, so it is used only until the next parse.
        const std::vector<FormulaSymbol>& tokens = parser.parse(text, " ").tokens();
        FormulaExpression expression(tokens);
        ASSERT_EQ(expression.isValid(), referenceValid(tokens)) << text;
        // The reference walk would run past the front of an incomplete formula.
        if (!expression.isValid()) {
            continue;
        }
        ++valid;
        ReferenceWalk walk{tokens, 1.5, -2.0, 4.0, tokens.size()};
        const double expected = walk.next();
        const double actual = expression.evaluate(1.5, -2.0, 4.0);
        // NaN needs its own test because it equals nothing. The == treats 0.0 and -0.0 as equal,
        // so the sign of a zero is not compared here.
        ASSERT_TRUE(std::isnan(expected) ? std::isnan(actual) : actual == expected)
            << text << ": " << actual << " vs " << expected;
    }
    EXPECT_GT(valid, 2000);  // the sample must hold enough complete formulas to mean something
}

// Stricter than == for zeros, as 0.0 and -0.0 differ, and usable for NaN, which matches a NaN with
// the same bits.
bool sameBits(double a, double b) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// x values for evaluateMany: more than one block, the last one partial, special values included.
std::vector<double> manyXs() {
    // Signed zeros and infinities give divisions of both signs, 1e308 overflows when multiplied by
    // 2.5, and -5e-324 is the negative number closest to zero. With the 600 steps from -225 to
    // 224.25 this makes 607 values.
    std::vector<double> xs = {0.0,
                              -0.0,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN(),
                              1e308,
                              -5e-324};
    for (int k = -300; k < 300; ++k) {
        xs.push_back(k * 0.75);
    }
    return xs;
}

TEST(FormulaExpression, EvaluateManyMatchesEvaluateBitForBit) {
    const char* const words[] = {"x",   "y",   "z",   "2.5", "-3",    "0",    "+",     "-",    "*",
                                 "/",   "%",   "^",   "<",   "?",     "abs",  "min",   "max",  "clip",
                                 "exp", "log", "sin", "==",  "round", "\xB0", "seven", "wide", "hollow"};
    FormulaParser parser;
    parser.addSymbol(symbolX)
        .addSymbol(symbolY)
        .addSymbol(symbolZ)
        .addSymbol(FormulaSymbol("seven", SymbolKind::Function, 0, constantSeven))
        .addSymbol(FormulaSymbol("wide", SymbolKind::Operator, 4, sumOfThree))
        .addSymbol(FormulaSymbol("hollow", SymbolKind::Function, 1, nullptr));
    const std::vector<double> xs = manyXs();
    const int32_t count = static_cast<int32_t>(xs.size());
    std::mt19937 random(777);
    int valid = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string text = randomFormula(random, words, 16);
        FormulaExpression expression(parser.parse(text, " ").tokens());
        valid += expression.isValid();
        std::vector<double> many(xs.size());
        // Incomplete formulas are not skipped: the bulk call must fill the output with the same
        // NaN bits that evaluate returns. The words "wide" and "hollow" bring in the unusual arity
        // and the missing function too.
        expression.evaluateMany(xs.data(), many.data(), count, -2.0, 0.5);
        for (int32_t i = 0; i < count; ++i) {
            ASSERT_TRUE(sameBits(many[i], expression.evaluate(xs[i], -2.0, 0.5)))
                << text << " at x = " << xs[i];
        }
    }
    EXPECT_GT(valid, 300);
}

TEST(FormulaExpression, EvaluateOverIntegersHandsEveryValueInOrder) {
    FormulaParser parser;
    parser.addSymbol(symbolX).addSymbol(symbolY);
    // Deep enough that a block holds one value.
    std::string text = "x";
    // Puts 5000 "y" in front of the x and then 5000 "-" behind it, so 5001 operands are waiting
    // before the first operator runs.
    for (int i = 0; i < 5000; ++i) {
        text = "y " + text;
    }
    for (int i = 0; i < 5000; ++i) {
        text += " -";
    }
    for (const std::string& formula : {std::string("x y / abs 0 - exp"), text}) {
        FormulaExpression expression(parser.parse(formula, " ").tokens());
        ASSERT_TRUE(expression.isValid());
        int32_t expected = -700;
        expression.evaluateOverIntegers(-700, 1000, 3.0, -1.0, [&](int32_t x, double value) {
            // An ASSERT here leaves only the callback, not the test. The check after the call
            // catches values that were never handed over: 1000 values from -700 on end at 299,
            // which leaves expected at 300.
            ASSERT_EQ(x, expected);
            ASSERT_TRUE(sameBits(value, expression.evaluate(x, 3.0, -1.0)));
            ++expected;
        });
        EXPECT_EQ(expected, 300);
    }
}

TEST(FormulaExpression, MillionTokenChainNeedsNoDeepStack) {
    std::string text = "1";
    text.reserve(4 * 1000000 + 1);
    // Each " 1 +" is used up at once, so no more than two operands ever wait, but a recursive walk
    // from the end would go a million calls deep. The sum is exact, since a double holds integers
    // of this size without rounding.
    for (int i = 0; i < 1000000; ++i) {
        text += " 1 +";
    }
    FormulaParser parser;
    FormulaExpression expression(parser.parse(text, " ").tokens());
    ASSERT_TRUE(expression.isValid());
    EXPECT_EQ(expression.evaluate(0.0, 0.0, 0.0), 1000001.0);
}

TEST(FormulaExpression, MillionDeepNestingNeedsNoDeepStack) {
    const int operands = 1000000;
    std::string text;
    text.reserve(4 * static_cast<std::size_t>(operands));
    for (int i = 0; i < operands; ++i) {
        text += "1 ";
    }
    // Starts at 1 because n operands need n - 1 additions. All the operands come first, so a
    // million values wait at once and the evaluator's storage must grow with the formula.
    for (int i = 1; i < operands; ++i) {
        text += "+ ";
    }
    FormulaParser parser;
    FormulaExpression expression(parser.parse(text, " ").tokens());
    ASSERT_TRUE(expression.isValid());
    EXPECT_EQ(expression.evaluate(0.0, 0.0, 0.0), static_cast<double>(operands));
    // Works on a copy of the tokens, which also shows that an expression can be built from a list
    // that no parse produced. The extra "+" asks for one more operand than there is, and the
    // shortage appears only after the whole list is counted.
    std::vector<FormulaSymbol> overfed = parser.tokens();
    overfed.push_back(parser.findSymbol("+"));  // one operator more than the operands can feed
    EXPECT_FALSE(FormulaExpression(overfed).isValid());
}

}  // namespace
}  // namespace Filtering
