/*
 * Checks the messages and counts that explain a postfix formula to the person who wrote it: words
 * that read as a number, operands that no operator uses, table entries that are unusable, and
 * operators that run out of operands. The tests walk tables of formulas and compare with exact
 * text and numbers, so a change of wording must be made here too. They share one rule: the value
 * is read from the end of the formula, and whatever stands before that complete part is left over.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expression/formula_diagnostics.h"

namespace Filtering {
namespace {

// The pair names a variable that belongs to another option, so "motion" in an edge formula gets a
// message pointing to --fmotion instead of the general one.
std::vector<std::string> problemsOfEdgeFormula(const std::string& text) {
    return formulaTokenProblems(text, "edge", {{"motion", "--fmotion"}});
}

TEST(FormulaTokenProblems, NameEveryMisreadTokenAndTheLeftovers) {
    struct Case {
        const char* formula;
        // Compared as a whole vector, so order counts: misread tokens as they stand in the
        // formula, then the leftovers message.
        std::vector<std::string> problems;
    };
    // A misread word becomes an operand. In the sqrt case "/" takes that 0 and the sum before it,
    // which leaves the first 1 unused. In the "exq" case the last token is already a complete
    // value, so all tokens before it are left over.
    const Case cases[] = {
        {"0 x edge / abs - exp", {}},
        {"0 X EDGE / ABS - Exp", {}},
        {"  1  1 x edge / 2 ^ + / ", {}},
        {"x -0.5 + 1e-3 * .5 2E+2 clip 1. min", {}},
        {"1 1 x edge / 2 ^ + sqrt /",
         {"'sqrt' is not an operator or a number; it reads as 0 (for a square root write 0.5 ^)",
          "'1' is an operand left over: the value is that of the tokens after it alone"}},
        {"0 x egde / abs - exq",
         {"'egde' is not an operator or a number; it reads as 0",
          "'exq' is not an operator or a number; it reads as 0",
          "'0 x egde / abs -' are operands left over: the value is that of the tokens after them alone"}},
        {"0 x motion / abs - exp", {"'motion' is the variable of --fmotion; here it reads as 0"}},
        {"x pi *", {"'pi' is not an operator or a number; it reads as 0 (write 3.1415927)"}},
        {"x y z + +",
         {"'y' is not an operator or a number; it reads as 0",
          "'z' is not an operator or a number; it reads as 0"}},
        {"3x 0x10 1e",
         {"'3x' is not an operator or a number; it reads as 3",
          "'0x10' is not an operator or a number; it reads as 0",
          "'1e' is not an operator or a number; it reads as 1",
          "'3x 0x10' are operands left over: the value is that of the tokens after them alone"}},
        {"x x", {"'x' is an operand left over: the value is that of the tokens after it alone"}},
        // Only blanks separate tokens: a tab stays inside its token. Bytes are shown escaped.
        {"x\tedge /", {"'x\\tedge' is not an operator or a number; it reads as 0"}},
        {"x \xC2\xB0",
         {"'\\xC2\\xB0' is not an operator or a number; it reads as 0",
          "'x' is an operand left over: the value is that of the tokens after it alone"}},
        // An incomplete formula is the denoiser's to refuse; only its words are described.
        {"x +", {}},
        {"", {}},
        {"dup +", {"'dup' is not an operator or a number; it reads as 0"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(problemsOfEdgeFormula(c.formula), c.problems) << c.formula;
    }
}

TEST(FormulaTableCounts, CountEntriesThatAreNotFiniteOrOutsideTheRangeOfAConduction) {
    struct Case {
        const char* formula;
        // The value that "edge" takes while the table is counted.
        double threshold;
        // Kept apart from the entries outside 0 to 1: "0 0 /" gives 65536 here and 0 there.
        int64_t nonFinite;
        int64_t outside;
        const char* description;
    };
    // The counts fit x running from -32768 to 32767. With "x edge /" at 128, only x = 0 to 128
    // gives 0 to 1, which is 129 entries, and 65536 - 129 = 65407. With "1 x /" the 32768 negative
    // x lie outside and x = 0 is not finite.
    const Case cases[] = {
        {"0 x edge / abs - exp", 768.0, 0, 0, ""},
        // A zero threshold: only x = 0 gives 0 / 0.
        {"0 x edge / abs - exp", 0.0, 1, 0, "1 of 65536 table entries is not finite and read as 0"},
        {"0 0 /", 768.0, 65536, 0, "65536 of 65536 table entries are not finite and read as 0"},
        {"x edge /", 128.0, 0, 65407,
         "65407 of 65536 table entries lie outside 0 to 1, the range of a conduction"},
        {"1 x /", 128.0, 1, 32768,
         "1 of 65536 table entries is not finite and read as 0; 32768 entries lie outside 0 to 1, the range "
         "of a "
         "conduction"},
        {"2", 128.0, 0, 65536, "65536 of 65536 table entries lie outside 0 to 1, the range of a conduction"},
        {"x abs edge <= 1 x edge / 2 ^ - 2 ^ 0 ?", 768.0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        const FormulaTableCounts counts = formulaTableCounts(c.formula, "edge", c.threshold);
        EXPECT_TRUE(counts.complete) << c.formula;
        EXPECT_EQ(counts.entries, 65536) << c.formula;
        EXPECT_EQ(counts.nonFinite, c.nonFinite) << c.formula;
        EXPECT_EQ(counts.outsideUnitRange, c.outside) << c.formula;
        EXPECT_EQ(describeTableCounts(counts), c.description) << c.formula;
    }
    // An incomplete formula clears complete, but clean() still holds for it, so clean() alone does
    // not show that a formula can be used.
    EXPECT_FALSE(formulaTableCounts("x +", "edge", 128.0).complete);
    EXPECT_TRUE(formulaTableCounts("x +", "edge", 128.0).clean());
}

TEST(FormulaStructureProblem, NamesTheOperatorItsPlaceAndWhatTheStackHeld) {
    struct Case {
        const char* formula;
        const char* problem;
    };
    // The first operator short of operands is reported: in "1 + 2 +" that is token 2, not token 4.
    // Each stack entry is quoted as the tokens that produced it, so 'x 1 + abs' is one operand of
    // the two that clip finds.
    const Case cases[] = {
        {"0 x edge / abs - exp", ""},
        // Tokens left over in front are the leftovers' concern, not the structure's.
        {"+ 1 2", ""},
        {"1 +", "'+' (token 2 of 2) takes 2 operands but the stack held 1: '1'"},
        {"x edge / +", "'+' (token 4 of 4) takes 2 operands but the stack held 1: 'x edge /'"},
        {"/", "'/' (token 1 of 1) takes 2 operands but the stack was empty"},
        {"1 2 ?", "'?' (token 3 of 3) takes 3 operands but the stack held 2: '1', '2'"},
        {"x 1 + abs 2 clip", "'clip' (token 6 of 6) takes 3 operands but the stack held 2: 'x 1 + abs', '2'"},
        {"exp", "'exp' (token 1 of 1) takes 1 operand but the stack was empty"},
        {"1 + 2 +", "'+' (token 2 of 4) takes 2 operands but the stack held 1: '1'"},
        {"", "the formula has no token"},
        {"   ", "the formula has no token"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formulaStructureProblem(c.formula, "edge"), c.problem) << c.formula;
    }
}

}  // namespace
}  // namespace Filtering
