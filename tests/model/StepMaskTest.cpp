/*
 * Checks a set of 256 steps held as bits in eight 32-bit words, where step n sits in word n / 32
 * at bit n % 32. The first test reads that layout directly, while later ones edit single steps,
 * combine masks and compare them as values. Steps outside 0 to 255 count as absent and leave a
 * mask unchanged. The closing static assertions hold the layout and the size at compile time.
 */
#include "model/StepMask.h"
#include "support/StepMaskBuilders.h"

#include <gtest/gtest.h>

namespace quenova
{
namespace
{
using test::maskOf;
} // namespace

TEST (StepMask, StepsMapToTheirWordAndBit)
{
    const struct { int step; std::size_t word; std::uint32_t bit; } rows[] = {
        { 0, 0, 1u << 0 },
        { 31, 0, 1u << 31 },
        { 32, 1, 1u << 0 },
        { 37, 1, 1u << 5 },
        { 255, 7, 1u << 31 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.step);
        const auto mask = StepMask::forStep (row.step);

        // Looking at all eight words catches stray bits: step 37 must leave 32 in word 1 and zero
        // in the other seven.
        for (std::size_t word = 0; word < mask.words.size(); ++word)
            EXPECT_EQ (mask.words[word], word == row.word ? row.bit : 0u);

        EXPECT_TRUE (mask.test (row.step));
    }
}

TEST (StepMask, AStepOutsideThePatternIsNeverAMember)
{
    // The smallest int is written as a subtraction because 2147483648 does not fit an int, and the
    // list needs one element type.
    for (const auto step : { -1, 256, 300, -2147483647 - 1, 2147483647 })
    {
        SCOPED_TRACE (step);
        EXPECT_TRUE (StepMask::forStep (step).isEmpty());

        auto full = StepMask::full();
        full.clear (step);
        EXPECT_EQ (full, StepMask::full());

        StepMask empty;
        empty.set (step);
        EXPECT_TRUE (empty.isEmpty());
        EXPECT_FALSE (StepMask::full().test (step));
    }
}

TEST (StepMask, SetClearAndTestOneStep)
{
    StepMask mask;
    EXPECT_TRUE (mask.isEmpty());

    mask.set (100);
    // Setting a member again must not toggle it off.
    mask.set (100);
    EXPECT_TRUE (mask.test (100));
    EXPECT_FALSE (mask.test (99));
    EXPECT_FALSE (mask.test (101));

    mask.setTo (3, true);
    mask.setTo (100, false);
    EXPECT_EQ (mask, StepMask::forStep (3));

    mask.clear (3);
    EXPECT_TRUE (mask.isEmpty());
    EXPECT_EQ (mask, StepMask {});
}

TEST (StepMask, FullHoldsEveryStep)
{
    const auto full = StepMask::full();
    for (int step = 0; step < StepMask::stepCount; ++step)
        EXPECT_TRUE (full.test (step)) << step;

    for (const auto word : full.words)
        EXPECT_EQ (word, 0xFFFFFFFFu);
}

TEST (StepMask, SetOperationsWorkOverAllWords)
{
    const auto a = maskOf ({ 0, 40, 128, 255 });
    const auto b = maskOf ({ 40, 129, 255 });

    EXPECT_EQ (a & b, maskOf ({ 40, 255 }));
    EXPECT_EQ (a | b, maskOf ({ 0, 40, 128, 129, 255 }));
    EXPECT_EQ (a ^ b, maskOf ({ 0, 128, 129 }));
    EXPECT_TRUE ((a ^ a).isEmpty());
    EXPECT_EQ (a & StepMask::full(), a);
    EXPECT_EQ (a | StepMask::full(), StepMask::full());

    auto c = a;
    c &= b;
    EXPECT_EQ (c, a & b);
    c = a;
    c |= b;
    EXPECT_EQ (c, a | b);
    c = a;
    c ^= b;
    EXPECT_EQ (c, a ^ b);
}

TEST (StepMask, EqualityComparesEveryWord)
{
    EXPECT_EQ (maskOf ({ 7, 200 }), maskOf ({ 200, 7 }));
    // Steps 200 and 201 share word 6, so here a single bit position makes the difference.
    EXPECT_NE (maskOf ({ 7, 200 }), maskOf ({ 7, 201 }));
    EXPECT_NE (StepMask::forStep (255), StepMask {});
}

static_assert (StepMask::forStep (37).words[1] == (1u << 5), "usable in constant expressions");
static_assert (sizeof (StepMask) == 8 * sizeof (std::uint32_t));
} // namespace quenova
