/*
 * Converts between typed or shown text and the values behind it, answers whether the left mouse
 * button is down, and fills in modulation targets. The parsers strip blanks and upper-case the
 * text first, then match suffixes, and pass what remains to parseDecimalText(); text they can't
 * read gives nullopt. Step lengths end up in basis points through stepsToLengthBasisPoints() or,
 * for note values, through integer arithmetic in noteFractionToLengthBasisPoints(). The mouse
 * query reads a shared override that ScopedLeftMouseButtonQuery swaps in and out.
 */
#include "ui/kit/UiHelpers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace quenova
{
namespace
{
// Blanks are exactly these four characters; other white space (a no-break space, say) is refused.
constexpr const char* blankCharacters = " \t\r\n";

// Blanks go from the middle too, so "1 / 16 t" becomes "1/16T". The parsers below rely on this
// when they compare with upper-case words.
juce::String withoutBlanksUpperCase (const juce::String& text)
{
    return text.removeCharacters (blankCharacters).toUpperCase();
}

// Drops the suffix once only: "6DBDB" keeps a "DB" and is then refused as a number.
juce::String withoutSuffixIgnoringCase (juce::String text, const juce::String& suffix)
{
    if (text.endsWithIgnoreCase (suffix))
        return text.dropLastCharacters (suffix.length());

    return text;
}

// ASCII digits only; digits of other scripts end a number.
bool isDigit (juce::juce_wchar character) noexcept
{
    return character >= '0' && character <= '9';
}

/** Reads "-?[0-9.]+" that has passed the checks of parseDecimalText. Locale-independent; a
    number too large for a double reads as infinite and one too small as zero, as strtod does. */
double readCheckedDecimal (const juce::String& text)
{
    const auto chars = text.toStdString();
    auto value = 0.0;
    const auto [end, error] = std::from_chars (chars.data(), chars.data() + chars.size(), value);
    juce::ignoreUnused (end);

    // On a range error from_chars leaves value as it was, so the text itself must tell too large
    // from too small.
    if (error != std::errc::result_out_of_range)
        return value;

    const bool negative = text.startsWithChar ('-');
    const auto integerPart = text.upToFirstOccurrenceOf (".", false, false);
    // A nonzero digit before the point means the number was too large; without one, as in
    // "0.000...1", it was too small.
    const bool atLeastOne = integerPart.containsAnyOf ("123456789");
    const auto magnitude = atLeastOne ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

// The value must be finite and fit 64 bits, since the cast is undefined otherwise;
// stepsToLengthBasisPoints() checks this before it calls.
std::int64_t roundHalfAwayFromZero (double value) noexcept
{
    return static_cast<std::int64_t> (std::round (value));
}

/** A length given as a number of steps: basis-point precision up to one step, sixteenths of a
    step above, 128 steps at most. */
std::optional<int> stepsToLengthBasisPoints (double steps)
{
    // Refuses the infinity that parseDecimalText() returns for an oversized number.
    if (! std::isfinite (steps) || steps < 0.0)
        return std::nullopt;

    if (steps <= 1.0)
        return static_cast<int> (roundHalfAwayFromZero (steps * oneStepBasisPoints));

    const auto sixteenths = std::round (steps * 16.0);

    // The limit applies after rounding: 128.03 steps give 2048 sixteenths and pass as 128, while
    // 128.04 give 2049 and are refused.
    if (sixteenths > 128.0 * 16.0)
        return std::nullopt;

    return static_cast<int> (sixteenths) * longLengthGranularityBasisPoints;
}

/** "1/16T" -> numerator 1, denominator 16, suffix "T". The numerator is whatever stands before
    the first "/"; callers check it. */
struct NoteFraction
{
    juce::String numerator;
    juce::String denominator;
    juce::String suffix;
};

// Only the first slash splits the text; whatever follows the denominator's digits, even a second
// slash, lands in the suffix. Either number may come back empty.
std::optional<NoteFraction> splitNoteFraction (const juce::String& text)
{
    const auto slash = text.indexOfChar ('/');

    if (slash < 0)
        return std::nullopt;

    auto digitsEnd = slash + 1;
    while (digitsEnd < text.length() && isDigit (text[digitsEnd]))
        ++digitsEnd;

    return NoteFraction { text.substring (0, slash),
                          text.substring (slash + 1, digitsEnd),
                          text.substring (digitsEnd) };
}

// Empty text must be refused here, because getLargeIntValue() would read it as 0.
bool isShortDigitRun (const juce::String& text) noexcept
{
    constexpr int maxDigits = 6;   // keeps the products below well inside 64 bits
    return text.isNotEmpty() && text.length() <= maxDigits && text.containsOnly ("0123456789");
}

/** A note value typed relative to the track's step speed ("3/16" at a 1/16 step is three steps).
    Only values of the step speed's own feel are accepted: a triplet step takes triplet values. */
std::optional<int> noteFractionToLengthBasisPoints (const juce::String& text, StepSpeed speed)
{
    const auto& label = getStepSpeedDefinition (speed).label;
    // Built from pointer and length, so the label needs no terminating zero.
    const auto speedFraction = splitNoteFraction (juce::String (label.data(), label.size()));

    if (! speedFraction.has_value() || speedFraction->numerator.isEmpty()
        || speedFraction->denominator.isEmpty())
        return std::nullopt;

    const auto typed = splitNoteFraction (text);

    // The suffixes must match exactly: "1/16T" is refused at a step speed labelled "1/16". Typed
    // text arrives in upper case, so a label's suffix can match only if it is upper case as well.
    if (! typed.has_value() || ! isShortDigitRun (typed->numerator) || ! isShortDigitRun (typed->denominator)
        || typed->suffix != speedFraction->suffix)
        return std::nullopt;

    const auto typedDenominator = typed->denominator.getLargeIntValue();

    // A zero here would make b zero and the divisions below undefined.
    if (typedDenominator == 0)
        return std::nullopt;

    // The length is a / b steps.
    const std::int64_t a = typed->numerator.getLargeIntValue() * speedFraction->denominator.getLargeIntValue();
    // For "3/16" at a 1/16 step, a is 3 * 16 = 48 and b is 16 * 1 = 16, which makes three steps.
    const std::int64_t b = typedDenominator * speedFraction->numerator.getLargeIntValue();

    if (a <= b)
        return static_cast<int> ((2 * oneStepBasisPoints * a + b) / (2 * b));   // halves away from zero

    const auto sixteenths = 16 * a / b;

    // Above one step a note value must fall exactly on a sixteenth of a step; it isn't rounded as
    // a typed step count is. "5/64" at 1/16 gives a = 80, b = 64 and 20 sixteenths. "1/12" gives
    // 16 * 16 / 12, which leaves a remainder, and is refused.
    if (16 * a != sixteenths * b || a > 128 * b)
        return std::nullopt;

    return static_cast<int> (sixteenths) * longLengthGranularityBasisPoints;
}

std::optional<int> stepCountTextToLengthBasisPoints (const juce::String& text)
{
    const auto number = text.upToFirstOccurrenceOf ("STEP", false, false);

    // Rebuilding the text proves that nothing follows the word, so "2STEPSTEP" is refused.
    if (text != number + "STEPS" && text != number + "STEP")
        return std::nullopt;

    const auto steps = parseDecimalText (number);
    return steps.has_value() ? stepsToLengthBasisPoints (*steps) : std::nullopt;
}

// An empty function means that the real mouse is asked. Being a local static, it exists from its
// first use on.
std::function<bool()>& leftMouseButtonQueryOverride()
{
    static std::function<bool()> query;
    return query;
}
} // namespace

//==============================================================================
juce::String compactLengthText (int lengthBasisPoints)
{
    if (lengthBasisPoints <= oneStepBasisPoints)
    {
        const auto basisPoints = juce::jmax (0, lengthBasisPoints);

        if (basisPoints % 100 == 0)
            return juce::String (basisPoints / 100) + "%";

        // Rounds to the nearest tenth of a percent: 1234 basis points give 123 tenths and read
        // "12.3%".
        const auto tenthsOfPercent = (basisPoints + 5) / 10;
        return juce::String (tenthsOfPercent / 10) + "." + juce::String (tenthsOfPercent % 10) + "%";
    }

    if (lengthBasisPoints >= infiniteLengthBasisPoints)
        return "INF";

    // Rounds to hundredths of a step: 12345 basis points give 123 and read "1.23".
    const auto hundredthsOfStep = (lengthBasisPoints + 50) / 100;
    const auto wholeSteps = hundredthsOfStep / 100;
    const auto fraction = hundredthsOfStep % 100;

    if (fraction == 0)
        return juce::String (wholeSteps);

    if (fraction % 10 == 0)
        return juce::String (wholeSteps) + "." + juce::String (fraction / 10);

    // The padding keeps 10500 basis points at "1.05"; without it they would read "1.5", which is
    // what 15000 reads.
    return juce::String (wholeSteps) + "." + juce::String (fraction).paddedLeft ('0', 2);
}

juce::String cutoffText (StepToneKind kind, double hz)
{
    // A low cut is off at the bottom of the range, any other kind at the top. The comparison uses
    // the rounded value, so a frequency that merely rounds to the limit reads OFF too.
    const auto offHz = kind == StepToneKind::lowCut ? minCutoffHz : maxCutoffHz;
    const auto roundedHz = std::nearbyint (hz);   // the default rounding mode sends halves to even

    if (roundedHz == offHz)
        return "OFF";

    constexpr auto largestExactInteger = 9007199254740992.0;   // 2^53

    // Larger values and infinities skip the integer cast, which is undefined once a value no
    // longer fits 64 bits.
    if (std::abs (roundedHz) < largestExactInteger)
        return juce::String (static_cast<std::int64_t> (roundedHz));

    return juce::String (roundedHz, 0);
}

juce::String compactVolumeText (float decibels)
{
    // Keeps -0.04 from reading "-0.0". Negative values bring their own sign, so only the plus is
    // added below.
    const auto shownDecibels = std::abs (decibels) < 0.05f ? 0.0f : decibels;
    const auto sign = shownDecibels >= 0.05f ? juce::String ("+") : juce::String();
    return sign + juce::String (shownDecibels, 1);
}

//==============================================================================
std::optional<double> parseDecimalText (const juce::String& text)
{
    // A comma is a decimal point, never a thousands separator: "1,5" is 1.5, and "1,000.5" is
    // refused for its two points.
    auto number = withoutBlanksUpperCase (text).replaceCharacter (',', '.');

    // from_chars accepts a leading minus but no plus.
    if (number.startsWithChar ('+'))
        number = number.substring (1);

    const auto unsignedPart = number.startsWithChar ('-') ? number.substring (1) : number;

    if (! unsignedPart.containsOnly ("0123456789.") || ! unsignedPart.containsAnyOf ("0123456789")
        || unsignedPart.indexOfChar ('.') != unsignedPart.lastIndexOfChar ('.'))
        return std::nullopt;

    return readCheckedDecimal (number);
}

std::optional<double> parsePercentText (const juce::String& text)
{
    auto number = withoutBlanksUpperCase (text);

    if (number.endsWithChar ('%'))
        number = number.dropLastCharacters (1);

    // The result stays in percent: "50%" gives 50, not 0.5.
    return parseDecimalText (number);
}

std::optional<double> parseDecibelsText (const juce::String& text, std::optional<double> minusInfinityValue)
{
    const auto decibels = withoutBlanksUpperCase (text);

    // Without a value for minus infinity, "-INF" falls through to the number parser, which refuses
    // its letters.
    if (minusInfinityValue.has_value()
        && (decibels == "-INF" || decibels == "-INFDB" || decibels == "-INFINITY"))
        return minusInfinityValue;

    return parseDecimalText (withoutSuffixIgnoringCase (decibels, "DB"));
}

std::optional<int> parseStepLengthText (const juce::String& text, StepSpeed speed, bool allowPlainNumber)
{
    const auto length = withoutBlanksUpperCase (text);

    if (length == "INF" || length == "INFINITY")
        return infiniteLengthBasisPoints;

    // Tested before the slash, so "1/2STEPS" counts as a step count and is refused, as its number
    // may hold no slash.
    if (length.endsWith ("STEPS") || length.endsWith ("STEP"))
        return stepCountTextToLengthBasisPoints (length);

    if (length.containsChar ('/'))
        return noteFractionToLengthBasisPoints (length, speed);

    // Percentages are refused here; parsePercentText() reads those.
    if (allowPlainNumber && ! length.containsChar ('%'))
    {
        const auto steps = parseDecimalText (length);
        return steps.has_value() ? stepsToLengthBasisPoints (*steps) : std::nullopt;
    }

    return std::nullopt;
}

//==============================================================================
bool isLeftMouseButtonDownNow()
{
    // The override wins while one is set. Otherwise the state is read from the system at this
    // moment, not from the last mouse event delivered.
    if (const auto& query = leftMouseButtonQueryOverride())
        return query();

    return juce::ComponentPeer::getCurrentModifiersRealtime().isLeftButtonDown();
}

ScopedLeftMouseButtonQuery::ScopedLeftMouseButtonQuery (std::function<bool()> query)
    : previous (std::exchange (leftMouseButtonQueryOverride(), std::move (query)))
{
    JUCE_ASSERT_MESSAGE_THREAD
}

ScopedLeftMouseButtonQuery::~ScopedLeftMouseButtonQuery()
{
    // Puts back whatever was set before, so nested scopes must end in the reverse order of their
    // creation.
    leftMouseButtonQueryOverride() = std::move (previous);
}

//==============================================================================
HostedParameterModulationTarget makeHostedParameterModulationTarget (const juce::PluginDescription& description,
                                                                     const HostedModulationParameterInfo& parameter)
{
    HostedParameterModulationTarget target;
    target.pluginFormat = description.pluginFormatName;
    target.pluginManufacturer = description.manufacturerName;
    target.pluginName = description.name;
    target.pluginIdentifier = description.fileOrIdentifier;
    // Both numeric ids are kept: juce computes deprecatedUid by its older scheme, and stored data
    // may hold either.
    target.pluginUniqueId = description.uniqueId;
    target.pluginDeprecatedUid = description.deprecatedUid;
    target.pluginIsInstrument = description.isInstrument;
    target.parameterStableId = parameter.parameterId;
    target.parameterName = parameter.name;
    return target;
}
} // namespace quenova
