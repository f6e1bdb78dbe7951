/*
 * Runs tables of inputs through the functions that turn lengths, cutoffs and volumes into short
 * texts and typed texts back into numbers, then checks the hosted modulation target and the left
 * mouse button query. A parser answers with an optional, where an empty one means the text was
 * refused. Lengths are in basis points of a step, so 10000 is one step and 1290000, or 129 steps,
 * stands for infinity. The rows sit close to the limits and rounding points, which is where a
 * change in these functions would show first.
 */
#include "ui/kit/UiHelpers.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace quenova
{
namespace
{
// Lets a table row say that the text must give no value, as distinct from a value of zero.
constexpr std::nullopt_t refused = std::nullopt;

constexpr StepSpeed speedSixteenth = 18;          // "1/16"
constexpr StepSpeed speedSixteenthTriplet = 20;   // "1/16T"
constexpr StepSpeed speedSixteenthDotted = 16;    // "1/16D"
constexpr StepSpeed speedWhole = 6;               // "1/1"
constexpr StepSpeed speedFourWholes = 0;          // "4/1"
// The parser must accept such a speed and fall back: "3/16" gives three steps here, as it does at
// speedSixteenth.
constexpr StepSpeed speedOutOfTable = 200;        // reads as "1/16"

// Only ordinary blanks are dropped by the parsers. "1 000" reads as 1000, while the same digits
// around this character are refused.
const juce::String noBreakSpace = juce::String::fromUTF8 ("\xc2\xa0");
} // namespace

//==============================================================================
TEST (ValueTexts, CompactLengthShowsPercentUpToOneStepThenStepsThenInf)
{
    // Up to 10000 the text is a percentage, with one decimal unless the value is a whole percent:
    // 1299 is 12.99 and becomes "13.0%", while 0 gives "0%". Above that it counts steps with at
    // most two decimals and no trailing zeros, so 10040 shows "1" and 10050 shows "1.01". Negative
    // values show as zero. 1289999 still rounds to "129", and INF begins at 1290000.
    const struct { int lengthBasisPoints; const char* text; } rows[] = {
        { 5000, "50%" },       { 10000, "100%" },     { 1250, "12.5%" },      { 1234, "12.3%" },
        { 1255, "12.6%" },     { 1299, "13.0%" },     { 1, "0.0%" },          { 0, "0%" },
        { -5, "0%" },          { std::numeric_limits<int>::min(), "0%" },
        { 10001, "1" },        { 15000, "1.5" },      { 12500, "1.25" },      { 10500, "1.05" },
        { 20000, "2" },        { 10040, "1" },        { 10050, "1.01" },      { 10625, "1.06" },
        { 10650, "1.07" },     { 1280000, "128" },    { 1289999, "129" },     { 1290000, "INF" },
        { std::numeric_limits<int>::max(), "INF" },
    };

    for (const auto& row : rows)
        EXPECT_EQ (compactLengthText (row.lengthBasisPoints), row.text) << row.lengthBasisPoints;
}

TEST (ValueTexts, CutoffRoundsHalvesToEvenAndShowsOffAtTheUnfilteredEnd)
{
    // A kind made from a bare number. The rows expect it to read like highCut, with OFF at 20000
    // and a plain number at 20.
    const auto otherKind = static_cast<StepToneKind> (7);

    // Rounding comes first and the OFF test looks at the rounded value. 20.5 goes to the even 20
    // and is OFF for a low cut, while 21.5 and 22.5 both show "22". In the same way 19999.5 and
    // 20000.5 both become 20000, which is OFF for a high cut. Values beyond the usual range are
    // printed as they are, even negative ones.
    const struct { StepToneKind kind; double hz; const char* text; } rows[] = {
        { StepToneKind::lowCut, 20.0, "OFF" },       { StepToneKind::lowCut, 20.4, "OFF" },
        { StepToneKind::lowCut, 19.6, "OFF" },       { StepToneKind::lowCut, 20.5, "OFF" },
        { StepToneKind::lowCut, 21.0, "21" },        { StepToneKind::lowCut, 21.5, "22" },
        { StepToneKind::lowCut, 22.5, "22" },        { StepToneKind::lowCut, 20000.0, "20000" },
        { StepToneKind::lowCut, 1234567.0, "1234567" }, { StepToneKind::lowCut, -3.2, "-3" },
        { StepToneKind::highCut, 20000.0, "OFF" },   { StepToneKind::highCut, 19999.5, "OFF" },
        { StepToneKind::highCut, 20000.5, "OFF" },   { StepToneKind::highCut, 19999.0, "19999" },
        { StepToneKind::highCut, 20.0, "20" },       { otherKind, 20000.0, "OFF" },
        { otherKind, 20.0, "20" },
    };

    for (const auto& row : rows)
        EXPECT_EQ (cutoffText (row.kind, row.hz), row.text) << static_cast<int> (row.kind) << " " << row.hz;
}

TEST (ValueTexts, CompactVolumeHasOneDecimalAndSignsOnlyAudibleBoosts)
{
    // The sign follows the rounded text and not the input. 0.04 shows as "0.0" without a plus,
    // 0.06 as "+0.1", and neither -0.04 nor negative zero leaves a minus behind.
    const struct { float decibels; const char* text; } rows[] = {
        { 1.5f, "+1.5" },   { 0.04f, "0.0" },    { -0.04f, "0.0" },    { 0.0f, "0.0" },
        { -0.0f, "0.0" },   { 0.06f, "+0.1" },   { -6.0f, "-6.0" },    { 24.0f, "+24.0" },
        { -60.0f, "-60.0" }, { -12.34f, "-12.3" },
    };

    for (const auto& row : rows)
        EXPECT_EQ (compactVolumeText (row.decibels), row.text) << row.decibels;
}

//==============================================================================
TEST (ValueParsers, DecimalAcceptsBlanksSignAndCommaAndRefusesAnythingElse)
{
    // Blanks are dropped wherever they stand, and a comma is a decimal point, so "1,000.5" has two
    // points and is refused. One plus may come before the number's own minus, which is why "+-3"
    // is -3 while "-+3" and "++3" fail. At least one digit is needed, on either side of the point.
    // A number too large for a double is not refused but becomes infinity, whereas the word "inf"
    // is.
    const struct { juce::String text; std::optional<double> value; } rows[] = {
        { " 1,5 ", 1.5 },           { "\t1,5\r\n", 1.5 },      { "+2", 2.0 },
        { "+ 4", 4.0 },             { "-.5", -0.5 },           { "7.", 7.0 },
        { "1 000", 1000.0 },        { "1 0 . 5", 10.5 },       { "+-3", -3.0 },
        { "-12.25", -12.25 },       { "00012", 12.0 },         { "0", 0.0 },
        { "123456789", 123456789.0 },
        { "1" + juce::String::repeatedString ("0", 400), std::numeric_limits<double>::infinity() },
        { "-", refused },           { ".", refused },          { "-.", refused },
        { "1.2.3", refused },       { "1e3", refused },        { "--1", refused },
        { "-+3", refused },         { "++3", refused },        { "+", refused },
        { "", refused },            { " \t\r\n", refused },    { "1,000.5", refused },
        { "1'000", refused },       { "1" + noBreakSpace + "000", refused },
        { "0x10", refused },        { "inf", refused },        { "nan", refused },
        { "1-", refused },          { "1+", refused },         { "12a", refused },
    };

    for (const auto& row : rows)
        EXPECT_EQ (parseDecimalText (row.text), row.value) << "typed \"" << row.text << "\"";
}

TEST (ValueParsers, PercentTakesOneTrailingPercentSignAndKeepsTheNumberAsTyped)
{
    // The result is the number before the sign, 50 and not 0.5. One sign is taken from the end and
    // the rest must be a decimal, so "50%%" fails on the sign that is left over.
    const struct { const char* text; std::optional<double> value; } rows[] = {
        { "50%", 50.0 },     { "50 %", 50.0 },    { " 50 % ", 50.0 },   { "12,5%", 12.5 },
        { "50", 50.0 },      { "-5%", -5.0 },     { "+150%", 150.0 },
        { "%", refused },    { "50%%", refused }, { "%50", refused },   { "abc%", refused },
        { "", refused },     { "5 0 x%", refused },
    };

    for (const auto& row : rows)
        EXPECT_EQ (parsePercentText (row.text), row.value) << "typed \"" << row.text << "\"";
}

TEST (ValueParsers, DecibelsTakeOneTrailingUnitAndMinusInfinityOnlyWhenGiven)
{
    // Left empty, which tells the parser that minus infinity has no meaning for this value.
    const std::optional<double> noMinusInfinity;
    const std::optional<double> minusInfinityAt60 = -60.0;

    // Case and blanks do not matter, even inside the unit. Minus infinity gives the value passed
    // in, here -60, and is refused when none is passed. The unit may follow "-inf" but not
    // "-infinity", and "inf" needs its minus. Empty text is refused and does not count as minus
    // infinity.
    const struct { const char* text; std::optional<double> minusInfinity; std::optional<double> value; } rows[] = {
        { "-6 dB", noMinusInfinity, -6.0 },        { "3db", noMinusInfinity, 3.0 },
        { "+6DB", noMinusInfinity, 6.0 },          { "-6,5 Db", noMinusInfinity, -6.5 },
        { "6 d B", noMinusInfinity, 6.0 },         { "100dB", noMinusInfinity, 100.0 },
        { "-60", minusInfinityAt60, -60.0 },       { "-INF", minusInfinityAt60, -60.0 },
        { "-inf dB", minusInfinityAt60, -60.0 },   { "- inf", minusInfinityAt60, -60.0 },
        { "-INFDB", minusInfinityAt60, -60.0 },    { "-infinity", minusInfinityAt60, -60.0 },
        { "-inf dB", noMinusInfinity, refused },   { "-INF", noMinusInfinity, refused },
        { "-infinity dB", minusInfinityAt60, refused },
        { "inf", minusInfinityAt60, refused },     { "dB", noMinusInfinity, refused },
        { "6dBdB", noMinusInfinity, refused },     { "6 dBFS", noMinusInfinity, refused },
        { "", minusInfinityAt60, refused },
    };

    for (const auto& row : rows)
        EXPECT_EQ (parseDecibelsText (row.text, row.minusInfinity), row.value)
            << "typed \"" << row.text << "\" with" << (row.minusInfinity ? "" : "out") << " a minus-infinity value";
}

TEST (ValueParsers, StepLengthReadsStepCountsNoteValuesOfTheStepSpeedAndInfinity)
{
    // A note value is divided by the length of the step speed: "1/1" at "4/1" is a quarter step,
    // 2500, and "1/32" at "1/1" is 312.5, rounded to 313. A T or D suffix must agree with the
    // speed, so "1/8" is refused at a triplet speed and "1/16T" at a straight one. "1/3" passes at
    // "1/1" as 3333 but not at "1/16", where it would be 5.33 steps.
    const struct { const char* text; StepSpeed speed; bool allowPlainNumber; std::optional<int> lengthBasisPoints; } rows[] = {
        { "inf", speedSixteenth, false, 1290000 },            { " In f ", speedSixteenth, false, 1290000 },
        { "INFINITY", speedSixteenth, false, 1290000 },
        // step counts: basis-point precision up to one step, sixteenths above, 128 steps at most
        { "2 steps", speedSixteenth, false, 20000 },          { "0.5STEP", speedSixteenth, false, 5000 },
        { "0,25 step", speedSixteenth, false, 2500 },         { "0 steps", speedSixteenth, false, 0 },
        { "1.03 steps", speedSixteenth, false, 10000 },       { "1.04 steps", speedSixteenth, false, 10625 },
        { "1.03125 steps", speedSixteenth, false, 10625 },    { "128 steps", speedSixteenth, false, 1280000 },
        { "128.03 steps", speedSixteenth, false, 1280000 },   { "128.04 steps", speedSixteenth, false, refused },
        { "129 steps", speedSixteenth, false, refused },      { "-1 steps", speedSixteenth, false, refused },
        { "STEPS", speedSixteenth, false, refused },          { "2STEPSX", speedSixteenth, true, refused },
        { "1step2steps", speedSixteenth, false, refused },    { "2 stepss", speedSixteenth, true, refused },
        { "1/16 steps", speedSixteenth, false, refused },
        // note values, relative to the step speed and of its own feel
        { "3/16", speedSixteenth, false, 30000 },             { "1/32", speedSixteenth, false, 5000 },
        { "1/16", speedSixteenth, false, 10000 },             { "0/16", speedSixteenth, false, 0 },
        { "3/16", speedOutOfTable, false, 30000 },            { "1/3", speedSixteenth, false, refused },
        { "1/0", speedSixteenth, false, refused },            { "/16", speedSixteenth, false, refused },
        { "1/", speedSixteenth, false, refused },             { "-1/16", speedSixteenth, false, refused },
        { "1234567/16", speedSixteenth, false, refused },     { "1/1234567", speedSixteenth, false, refused },
        { "1/16T", speedSixteenth, false, refused },          { "1/16/2", speedSixteenth, false, refused },
        { "1/8T", speedSixteenthTriplet, false, 20000 },      { "1 / 8 t", speedSixteenthTriplet, false, 20000 },
        { "1/32T", speedSixteenthTriplet, false, 5000 },      { "1/8", speedSixteenthTriplet, false, refused },
        { "1/8D", speedSixteenthTriplet, false, refused },    { "3/16D", speedSixteenthDotted, false, 30000 },
        { "1/1", speedFourWholes, false, 2500 },              { "1/32", speedWhole, false, 313 },
        { "1/3", speedWhole, false, 3333 },                   { "128/1", speedWhole, false, 1280000 },
        { "129/1", speedWhole, false, refused },
        // plain numbers count as steps only when allowed, and never with a percent sign
        { "2", speedSixteenth, true, 20000 },                 { "2", speedSixteenth, false, refused },
        { "1,5", speedSixteenth, true, 15000 },               { "50%", speedSixteenth, true, refused },
        { "", speedSixteenth, true, refused },                { "abc", speedSixteenth, true, refused },
    };

    for (const auto& row : rows)
        EXPECT_EQ (parseStepLengthText (row.text, row.speed, row.allowPlainNumber), row.lengthBasisPoints)
            << "typed \"" << row.text << "\" at speed " << static_cast<int> (row.speed)
            << (row.allowPlainNumber ? " with" : " without") << " plain numbers";
}

//==============================================================================
TEST (HostedModulationTargets, TargetCarriesThePluginIdentityAndTheParameterStableId)
{
    juce::PluginDescription description;
    description.pluginFormatName = "VST3";
    description.manufacturerName = "Maker";
    description.name = "Bass Synth";
    description.fileOrIdentifier = "/plugins/Bass Synth.vst3";
    // The two identifiers differ so that swapping them would fail the test.
    description.uniqueId = 1234;
    description.deprecatedUid = 5678;
    description.isInstrument = false;

    // The first text is the identifier that must end up as the target's stable id, the second the
    // name shown to the user. Mixing them up would leave a route bound to a display name.
    const HostedModulationParameterInfo parameter { "cutoff-7", "Cutoff", 0.25f };

    const auto target = makeHostedParameterModulationTarget (description, parameter);

    EXPECT_EQ (target.pluginFormat, "VST3");
    EXPECT_EQ (target.pluginManufacturer, "Maker");
    EXPECT_EQ (target.pluginName, "Bass Synth");
    EXPECT_EQ (target.pluginIdentifier, "/plugins/Bass Synth.vst3");
    EXPECT_EQ (target.pluginUniqueId, 1234);
    EXPECT_EQ (target.pluginDeprecatedUid, 5678);
    EXPECT_FALSE (target.pluginIsInstrument);
    EXPECT_EQ (target.parameterStableId, "cutoff-7");
    EXPECT_EQ (target.parameterName, "Cutoff");
}

//==============================================================================
TEST (LeftMouseButtonQuery, ScopedQueriesReplaceTheAnswerLiveAndRestoreInOrder)
{
    // Under the virtual display the tests run on, the real pointer is never down.
    EXPECT_FALSE (isLeftMouseButtonDownNow());

    bool outerDown = true;

    {
        // Replaces the answer until the end of its scope. The function reads outerDown by
        // reference, so changing the variable changes the next answer without a new query.
        const ScopedLeftMouseButtonQuery outer ([&outerDown] { return outerDown; });
        EXPECT_TRUE (isLeftMouseButtonDownNow());

        outerDown = false;   // asked anew each time, as a long press checks at its end
        EXPECT_FALSE (isLeftMouseButtonDownNow());
        outerDown = true;

        {
            // The query made last wins. Its end must bring back the outer one, which still says
            // true, and not the real pointer's state.
            const ScopedLeftMouseButtonQuery inner ([] { return false; });
            EXPECT_FALSE (isLeftMouseButtonDownNow());
        }

        EXPECT_TRUE (isLeftMouseButtonDownNow());
    }

    EXPECT_FALSE (isLeftMouseButtonDownNow());
}
} // namespace quenova
