/*
 * Checks the step mask arithmetic behind pattern editing: rounding a length up to whole pages,
 * filling a mask from a numbered preset, and rotating a mask by one step. The span from the first
 * can serve as the length of the rotation, which then wraps at the page end instead of at the
 * exact pattern length. Out-of-range lengths, presets and directions are part of the contract and
 * have defined results.
 */
#include "engine/PatternMasks.h"
#include "support/StepMaskBuilders.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace quenova
{
namespace
{
using test::maskOf;
using test::maskOfRange;
using test::stepsOf;

constexpr auto left = PatternShiftDirection::left;
constexpr auto right = PatternShiftDirection::right;
} // namespace

TEST (PatternMasks, TheSpanIsTheClampedLengthRoundedUpToWholePages)
{
    // A page is 32 steps and the length is first held to 1..256. So -5 and 0 count as 1 and give
    // one page, 33 needs a second page, and 300 becomes 256, which is exactly eight pages.
    const struct { int length; int span; } rows[] = {
        { -5, 32 }, { 0, 32 }, { 1, 32 }, { 20, 32 }, { 32, 32 }, { 33, 64 }, { 40, 64 }, { 64, 64 },
        { 65, 96 }, { 224, 224 }, { 225, 256 }, { 256, 256 }, { 300, 256 },
    };

    for (const auto& row : rows)
        EXPECT_EQ (patternSpanSteps (row.length), row.span) << "length " << row.length;
}

TEST (PatternMasks, EachPresetFillsItsStepsBelowTheCount)
{
    // The given steps sit on both sides of the 32 limit: 31 is kept and 32 dropped. Presets 1 to 5
    // must ignore them, and preset 6 draws nothing itself but cuts this mask to the count.
    const auto given = maskOf ({ 1, 2, 30, 31, 32, 200 });
    const struct { const char* why; int preset; int count; StepMask expected; } rows[] = {
        { "every 4th: steps 1, 5, 9 ...", 1, 32, maskOfRange (0, 32, 4) },
        { "every 8th: steps 1, 9, 17 ...", 2, 32, maskOfRange (0, 32, 8) },
        { "odd-numbered steps are the even indices", 3, 32, maskOfRange (0, 32, 2) },
        { "even-numbered steps are the odd indices", 4, 32, maskOfRange (1, 32, 2) },
        { "all steps", 5, 64, maskOfRange (0, 64) },
        { "random keeps the given steps inside the count", 6, 32, maskOf ({ 1, 2, 30, 31 }) },
        { "random up to the end", 6, 256, given },
        { "a count above 256 is 256", 5, 1000, StepMask::full() },
        { "a count of 1", 5, 1, maskOf ({ 0 }) },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (stepsOf (makePatternFillMask (row.preset, given, row.count)), stepsOf (row.expected));
    }
}

TEST (PatternMasks, NoPresetOrNoCountGivesAnEmptyMask)
{
    const struct { const char* why; int preset; int count; } rows[] = {
        { "preset 0", 0, 32 }, { "preset 7", 7, 32 }, { "negative preset", -1, 32 },
        { "count 0", 5, 0 }, { "negative count", 6, -3 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        // The given mask is full, so an empty result cannot simply be an empty input passed
        // through.
        EXPECT_TRUE (makePatternFillMask (row.preset, StepMask::full(), row.count).isEmpty());
    }
}

TEST (PatternMasks, AShiftWrapsInsideItsLengthAndLeavesStepsBeyondIt)
{
    // The length is held to 1..256 before the rotation, so 0 rotates a single step and 999 sends
    // step 0 left to 255. Steps at or beyond the length keep their place: with length 32, 31 wraps
    // to 0 while 32 stays.
    const struct { const char* why; StepMask mask; PatternShiftDirection direction; int length; StepMask expected; } rows[] = {
        { "left inside the span of length 40: index 0 goes to 63, index 70 stays",
          maskOf ({ 0, 5, 70 }), left, patternSpanSteps (40), maskOf ({ 63, 4, 70 }) },
        { "left inside the exact length 40 wraps to 39", maskOf ({ 0 }), left, 40, maskOf ({ 39 }) },
        { "right wraps the last step of 256 to 0", maskOf ({ 255 }), right, 256, maskOf ({ 0 }) },
        { "right moves every step by one", maskOf ({ 0, 1, 30 }), right, 32, maskOf ({ 1, 2, 31 }) },
        { "right at the end of a 32 span", maskOf ({ 31, 32 }), right, 32, maskOf ({ 0, 32 }) },
        { "a full span stays full", maskOfRange (0, 64), left, 64, maskOfRange (0, 64) },
        { "length 0 is a span of one step: step 0 wraps onto itself, step 1 stays", maskOf ({ 0, 1 }), right, 0, maskOf ({ 0, 1 }) },
        { "length above 256 is 256", maskOf ({ 0 }), left, 999, maskOf ({ 255 }) },
        { "an empty mask stays empty", StepMask {}, right, 256, StepMask {} },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (stepsOf (shiftStepMask (row.mask, row.direction, row.length)), stepsOf (row.expected));
    }
}

TEST (PatternMasks, AShiftInAnInvalidDirectionReturnsTheMaskUnchanged)
{
    // Steps 0 and 255 would wrap under a left or a right shift, so a value treated as either
    // direction would show up here.
    const auto mask = maskOf ({ 0, 17, 255 });

    for (const auto direction : { 2, -1, 100 })
        EXPECT_EQ (shiftStepMask (mask, static_cast<PatternShiftDirection> (direction), 256), mask) << direction;
}

TEST (PatternMasks, ShiftingLeftThenRightRestoresTheMask)
{
    StepMask mask;
    // Sets 0, 7, 14 up to 252. Step 0 is in the mask, so the left shift wraps for all the lengths
    // below; with 20 it goes to 19 and must come back.
    for (int step = 0; step < StepMask::stepCount; step += 7)
        mask.set (step);

    for (const auto length : { 1, 20, 32, 96, 256 })
        EXPECT_EQ (shiftStepMask (shiftStepMask (mask, left, length), right, length), mask) << length;
}
} // namespace quenova
