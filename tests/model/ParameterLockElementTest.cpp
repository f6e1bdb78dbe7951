/*
 * Checks how parameter locks are turned into XML and back: the number format, the strict reading
 * rules and the effect on a model. Helpers build a known model, small elements and a sweep of
 * float values that several tests share. The number tests call the format and parse functions
 * directly; the element tests then send whole lanes through createXml and the functions that read
 * it. Loading replaces the lanes and drops bindings, while restoring keeps them, and a refused
 * element must leave its target as it was.
 */
#include "model/ParameterLockModel.h"

#include <gtest/gtest.h>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <locale>
#include <random>

namespace quenova
{
namespace
{
/** A model with unbound lanes, as a restore leaves it: cutoff locked on steps 0 and 255,
    resonance without locks.
*/
ParameterLockModel savedModel()
{
    // Resonance is bound before cutoff, and step 255 is captured before step 0. Output in sorted
    // order can therefore not come from the order of these calls.
    ParameterLockModel model;
    EXPECT_TRUE (model.bind ({ { "resonance", 1, 0.2f }, { "cutoff", 0, 0.5f } }, false, false));
    EXPECT_TRUE (model.capture ("cutoff", 0, 255, 1.0f));
    EXPECT_TRUE (model.capture ("cutoff", 0, 0, 0.1f));
    // Step -1 together with the baseline value succeeds without adding a lock, so this lane is
    // written with its baseline alone.
    EXPECT_TRUE (model.capture ("resonance", 1, -1, 0.2f));
    // The lanes outlive their bindings: both are still written after this call.
    model.unbind();
    return model;
}

// One line without the XML header lets a test compare the whole element as a single exact string.
juce::String singleLine (const juce::XmlElement& element)
{
    return element.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
}

std::unique_ptr<juce::XmlElement> xml (const char* text)
{
    auto element = juce::parseXML (juce::String (text));
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Without this
    // check a typing error in a test's XML could go unnoticed, since a null element is accepted as
    // "no locks".
    EXPECT_NE (element, nullptr) << text;
    return element;
}

/** The element with one PARAMETER whose baseline and one LOCK come from the row. */
std::unique_ptr<juce::XmlElement> lockElement (const juce::String& baseline, const juce::String& step, const juce::String& value)
{
    // Sets the attributes directly instead of parsing text, so spaces and other odd characters
    // reach the reader exactly as the row gives them.
    auto root = std::make_unique<juce::XmlElement> ("PARAMETER_LOCKS");
    auto* parameter = root->createNewChildElement ("PARAMETER");
    parameter->setAttribute ("id", "cutoff");
    parameter->setAttribute ("baseline", baseline);
    auto* lock = parameter->createNewChildElement ("LOCK");
    lock->setAttribute ("step", step);
    lock->setAttribute ("value", value);
    return root;
}

juce::String formatWithPrintf (float value)
{
    // The longest texts needed here, such as 1.40129846e-45, have 14 characters. Passing a float
    // to printf makes it a double anyway, and that conversion is exact.
    char text[32];
    std::snprintf (text, sizeof (text), "%.9g", static_cast<double> (value));
    return text;
}

/** Every float in 0..1 the test sweeps: a stride through the bit patterns plus the edges. */
std::vector<float> normalizedFloats()
{
    // For floats that are not negative, a larger bit pattern means a larger value. Counting from 0
    // to the pattern of 1.0 therefore covers the whole range, and small values get as much
    // attention as large ones.
    constexpr std::uint32_t oneBits = 0x3F800000u;
    std::vector<float> values;

    // Gives 259906 values. The last one falls 2621 patterns short of 1.0, which is why oneBits is
    // added by hand below.
    for (std::uint32_t bits = 0; bits <= oneBits; bits += 4099u)
        values.push_back (std::bit_cast<float> (bits));

    // The two smallest subnormals, the largest subnormal, the smallest normal value, the last
    // float below one, and one itself.
    for (const std::uint32_t bits : { 1u, 2u, 0x007FFFFFu, 0x00800000u, 0x3F7FFFFFu, oneBits })
        values.push_back (std::bit_cast<float> (bits));

    for (const auto value : { 0.1f, 0.2f, 0.3f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0e-5f, 0.999999f })
        values.push_back (value);

    return values;
}

/** A decimal comma everywhere a locale is consulted: what a German user's process may look like. */
struct DecimalComma : std::numpunct<char>
{
    // With these three overrides a stream that follows the locale would print 1234.5 as 1.234,5.
    // The "\3" asks for groups of three digits.
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

class ScopedGlobalLocale
{
public:
    // std::locale::global installs the new locale and returns the old one, so a single call both
    // switches and saves. The setting is shared by the whole process and must be put back before
    // other tests run.
    explicit ScopedGlobalLocale (const std::locale& locale) : previous (std::locale::global (locale)) {}
    ~ScopedGlobalLocale() { std::locale::global (previous); }

    ScopedGlobalLocale (const ScopedGlobalLocale&) = delete;
    ScopedGlobalLocale& operator= (const ScopedGlobalLocale&) = delete;

private:
    std::locale previous;
};
} // namespace

//==============================================================================
TEST (ParameterLockNumbers, ValuesAreWrittenWithNineSignificantDigits)
{
    // Exponent form starts below 0.0001. The float nearest to 1.0e-4 is slightly smaller than that
    // and so gets an exponent, while 0.001 stays in plain form. Negative zero loses its sign.
    const struct { float value; const char* text; } rows[] = {
        { 0.5f, "0.5" },
        { 1.0f, "1" },
        { 0.0f, "0" },
        { -0.0f, "0" },
        { 0.1f, "0.100000001" },
        { 2.0f / 3.0f, "0.666666687" },
        { 1.0e-5f, "9.99999975e-06" },
        { 1.0e-4f, "9.99999975e-05" },
        { 0.001f, "0.00100000005" },
        { std::numeric_limits<float>::denorm_min(), "1.40129846e-45" },
    };

    for (const auto& row : rows)
        EXPECT_EQ (ParameterLockModel::formatNormalized (row.value), row.text) << row.text;
}

// The sweep has no negative zero, the one place where the two would differ: %.9g prints -0 and the
// model's format prints 0.
TEST (ParameterLockNumbers, TheTextIsWhatPercentNineGGivesInTheCLocale)
{
    // The test process runs in the "C" locale, so printf is the reference here.
    for (const auto value : normalizedFloats())
        ASSERT_EQ (ParameterLockModel::formatNormalized (value), formatWithPrintf (value)) << std::bit_cast<std::uint32_t> (value);
}

// Nine significant digits are enough to identify any float, so the text form loses nothing,
// subnormals included.
TEST (ParameterLockNumbers, EveryValueReadsBackAsTheSameFloat)
{
    for (const auto value : normalizedFloats())
    {
        const auto text = ParameterLockModel::formatNormalized (value);
        const auto read = ParameterLockModel::parseNormalized (text);
        ASSERT_TRUE (read.has_value()) << text;
        // Compares bit patterns because == would also accept a zero with the wrong sign.
        ASSERT_EQ (std::bit_cast<std::uint32_t> (*read), std::bit_cast<std::uint32_t> (value)) << text;
    }
}

TEST (ParameterLockNumbers, ReadingIsStrict)
{
    // The whole text must be one decimal number from 0 to 1, with no space around it. "1.0000001"
    // is refused because the nearest float is about 1.00000012; it is not pulled down to 1.
    const struct { const char* text; std::optional<float> value; } rows[] = {
        { "0.5", 0.5f },
        { "1", 1.0f },
        { "0", 0.0f },
        { "9.99999975e-06", 1.0e-5f },
        { "1.40129846e-45", std::numeric_limits<float>::denorm_min() },
        { ".25", 0.25f },
        { "+0.5", 0.5f },   // a sign is part of a number
        { "0.5 ", std::nullopt },
        { " 0.5", std::nullopt },
        { "\t0.5", std::nullopt },
        { "0.5\n", std::nullopt },
        { "", std::nullopt },
        { "0.5x", std::nullopt },
        { "0,5", std::nullopt },
        { "1.0000001", std::nullopt },
        { "1e999", std::nullopt },
        { "nan", std::nullopt },
        { "inf", std::nullopt },
        { "-0.1", std::nullopt },
        { "0x1p-1", std::nullopt },
        { "1e", std::nullopt },
    };

    for (const auto& row : rows)
        EXPECT_EQ (ParameterLockModel::parseNormalized (row.text), row.value) << '"' << row.text << '"';

    // Negative zero is the one value with a minus sign that is accepted here, and it comes back as
    // plain zero. The sign needs its own check because -0.0f == 0.0f is true.
    const auto negativeZero = ParameterLockModel::parseNormalized ("-0");
    ASSERT_TRUE (negativeZero.has_value());
    EXPECT_FALSE (std::signbit (*negativeZero));
}

TEST (ParameterLockNumbers, TheProcessLocaleChangesNothing)
{
    // The new locale takes ownership of the facet, so nothing has to delete it.
    const ScopedGlobalLocale comma (std::locale (std::locale::classic(), new DecimalComma));

    EXPECT_EQ (ParameterLockModel::formatNormalized (0.5f), "0.5");
    // This lies outside 0 to 1 on purpose: only a number of a thousand or more can show a grouping
    // separator. It also shows that formatting does not clamp its input.
    EXPECT_EQ (ParameterLockModel::formatNormalized (1234.5f), "1234.5");
    EXPECT_EQ (ParameterLockModel::parseNormalized ("0.25"), 0.25f);
    EXPECT_EQ (ParameterLockModel::parseNormalized ("0,25"), std::nullopt);

    // Repeats the check for a whole model, where step numbers pass through the same locale as
    // well.
    const auto model = savedModel();
    ParameterLockModel reread;
    EXPECT_TRUE (reread.loadFromXml (model.createXml().get(), 256));
    EXPECT_EQ (reread, model);
}

//==============================================================================
TEST (ParameterLockElement, WritesLanesInIdOrderAndLocksInStepOrder)
{
    // Each value is the nine-digit text of the stored float, so 0.1 appears as 0.100000001. A lane
    // without locks is still written, because its baseline is part of the saved state.
    EXPECT_EQ (singleLine (*savedModel().createXml()),
               "<PARAMETER_LOCKS>"
               "<PARAMETER id=\"cutoff\" baseline=\"0.5\">"
               "<LOCK step=\"0\" value=\"0.100000001\"/>"
               "<LOCK step=\"255\" value=\"1\"/>"
               "</PARAMETER>"
               "<PARAMETER id=\"resonance\" baseline=\"0.200000003\"/>"
               "</PARAMETER_LOCKS>");

    EXPECT_EQ (singleLine (*ParameterLockModel().createXml()), "<PARAMETER_LOCKS/>");
}

TEST (ParameterLockElement, ReadingAcceptsOnlyAWellFormedElement)
{
    // Each refused row has one fault. Tag names ignore case but attribute names do not, so ID is
    // no id. A repeated step is refused even if its first lock equals the baseline and would not
    // be kept. 4294967296 is 2 to the power of 32 and would become step 0 if cut to 32 bits. Step
    // limits are brought into the range 1 to 256 before use, so 1000 acts as 256 and -5 as 1.
    const struct { const char* why; std::unique_ptr<juce::XmlElement> element; int stepLimit; bool accepted; } rows[] = {
        { "empty element", xml ("<PARAMETER_LOCKS/>"), 256, true },
        { "tags in lower case", xml ("<parameter_locks><parameter id='a' baseline='0.5'><lock step='1' value='0.2'/></parameter></parameter_locks>"), 256, true },
        { "other attributes are ignored", xml ("<PARAMETER_LOCKS v='2'><PARAMETER id='a' baseline='0.5' name='Cutoff'><LOCK step='1' value='0.2' x='y'/></PARAMETER></PARAMETER_LOCKS>"), 256, true },
        { "another root tag", xml ("<LOCKS/>"), 256, false },
        { "an unknown child", xml ("<PARAMETER_LOCKS><PARAMETER id='a' baseline='0.5'/><MACRO/></PARAMETER_LOCKS>"), 256, false },
        { "an unknown grandchild", xml ("<PARAMETER_LOCKS><PARAMETER id='a' baseline='0.5'><STEP step='1' value='0.2'/></PARAMETER></PARAMETER_LOCKS>"), 256, false },
        { "ID in capitals", xml ("<PARAMETER_LOCKS><PARAMETER ID='a' baseline='0.5'/></PARAMETER_LOCKS>"), 256, false },
        { "empty id", xml ("<PARAMETER_LOCKS><PARAMETER id='' baseline='0.5'/></PARAMETER_LOCKS>"), 256, false },
        { "no baseline", xml ("<PARAMETER_LOCKS><PARAMETER id='a'/></PARAMETER_LOCKS>"), 256, false },
        { "a lock without value", xml ("<PARAMETER_LOCKS><PARAMETER id='a' baseline='0.5'><LOCK step='1'/></PARAMETER></PARAMETER_LOCKS>"), 256, false },
        { "a lock without step", xml ("<PARAMETER_LOCKS><PARAMETER id='a' baseline='0.5'><LOCK value='0.1'/></PARAMETER></PARAMETER_LOCKS>"), 256, false },
        { "the same id twice", xml ("<PARAMETER_LOCKS><PARAMETER id='a' baseline='0.5'/><PARAMETER id='a' baseline='0.5'/></PARAMETER_LOCKS>"), 256, false },
        { "the same step twice", xml ("<PARAMETER_LOCKS><PARAMETER id='a' baseline='0.5'><LOCK step='1' value='0.2'/><LOCK step='1' value='0.3'/></PARAMETER></PARAMETER_LOCKS>"), 256, false },
        { "the same step twice, first at the baseline", xml ("<PARAMETER_LOCKS><PARAMETER id='a' baseline='0.5'><LOCK step='1' value='0.5'/><LOCK step='1' value='0.3'/></PARAMETER></PARAMETER_LOCKS>"), 256, false },
        { "the same step in two parameters", xml ("<PARAMETER_LOCKS><PARAMETER id='a' baseline='0.5'><LOCK step='1' value='0.2'/></PARAMETER><PARAMETER id='b' baseline='0.5'><LOCK step='1' value='0.2'/></PARAMETER></PARAMETER_LOCKS>"), 256, true },
        { "baseline with a trailing space", lockElement ("0.5 ", "1", "0.2"), 256, false },
        { "baseline with a leading space", lockElement (" 0.5", "1", "0.2"), 256, false },
        { "empty baseline", lockElement ("", "1", "0.2"), 256, false },
        { "baseline above one", lockElement ("1.0000001", "1", "0.2"), 256, false },
        { "baseline nan", lockElement ("nan", "1", "0.2"), 256, false },
        { "negative baseline", lockElement ("-0.1", "1", "0.2"), 256, false },
        { "negative zero baseline", lockElement ("-0", "1", "0.2"), 256, true },
        { "value above one", lockElement ("0.5", "1", "1.5"), 256, false },
        { "step with a plus sign", lockElement ("0.5", "+3", "0.2"), 256, false },
        { "step with a fraction", lockElement ("0.5", "3.0", "0.2"), 256, false },
        { "negative step", lockElement ("0.5", "-1", "0.2"), 256, false },
        { "step with a space", lockElement ("0.5", " 3", "0.2"), 256, false },
        { "empty step", lockElement ("0.5", "", "0.2"), 256, false },
        { "step beyond int", lockElement ("0.5", "4294967296", "0.2"), 256, false },
        { "leading zeros", lockElement ("0.5", "007", "0.2"), 256, true },
        { "last step of 32", lockElement ("0.5", "31", "0.2"), 32, true },
        { "first step past 32", lockElement ("0.5", "32", "0.2"), 32, false },
        { "last step of 256", lockElement ("0.5", "255", "0.2"), 256, true },
        { "first step past 256", lockElement ("0.5", "256", "0.2"), 256, false },
        { "a limit above 256 is 256", lockElement ("0.5", "256", "0.2"), 1000, false },
        { "a limit below 1 is 1: step 0", lockElement ("0.5", "0", "0.2"), 0, true },
        { "a limit below 1 is 1: step 1", lockElement ("0.5", "1", "0.2"), -5, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);

        ParameterLockModel::Lanes lanes;
        // A lane that is in none of the elements. It must still be there after a refusal and be
        // gone after a success, which tells replacing from merging.
        lanes["kept"].baseline = 0.75f;
        const auto lanesBefore = lanes;
        EXPECT_EQ (ParameterLockModel::parsePersistentLanesFromXml (row.element.get(), lanes, row.stepLimit), row.accepted);

        if (! row.accepted)
            EXPECT_EQ (lanes, lanesBefore);
        else
            EXPECT_FALSE (lanes.contains ("kept"));
    }
}

TEST (ParameterLockElement, WhatIsReadMatchesTheText)
{
    // The expected lanes are built by hand, so this test also catches a reading error that a
    // matching writing error would hide in a round trip.
    ParameterLockModel::Lanes lanes;
    const auto element = xml ("<parameter_locks>"
                              "<Parameter id='b' baseline='-0'><Lock step='007' value='1'/><Lock step='9' value='0.0000005'/></Parameter>"
                              "<PARAMETER id='a' baseline='0.25'/>"
                              "</parameter_locks>");
    ASSERT_TRUE (ParameterLockModel::parsePersistentLanesFromXml (element.get(), lanes, 256));

    // Lane b keeps its default baseline, which has to equal the zero read from "-0". Its step text
    // "007" is read as the decimal number 7.
    ParameterLockModel::Lane b;
    b.steps[7] = { 1.0f, true };   // step 9 equals the baseline within 1e-6: no lock
    ParameterLockModel::Lane a;
    a.baseline = 0.25f;

    EXPECT_EQ (lanes, (ParameterLockModel::Lanes { { "a", a }, { "b", b } }));
    // The comparison above cannot see the sign of a zero, so it is checked here.
    EXPECT_FALSE (std::signbit (lanes.at ("b").baseline));

    // The lanes still hold a and b at this point, so the call has something to remove.
    EXPECT_TRUE (ParameterLockModel::parsePersistentLanesFromXml (nullptr, lanes, 256));
    EXPECT_TRUE (lanes.empty()) << "no element means no locks";
}

//==============================================================================
TEST (ParameterLockElement, LoadingReplacesLanesAndDropsBindings)
{
    ParameterLockModel model;
    // The model starts with a lane and a binding of its own, neither of which appears in the
    // loaded element. Anything left of "drive" would show up in the comparisons below.
    EXPECT_TRUE (model.bind ({ { "drive", 3, 0.4f } }, false, false));
    EXPECT_TRUE (model.capture ("drive", 3, 7, 0.9f));

    EXPECT_TRUE (model.loadFromXml (savedModel().createXml().get(), 256));

    EXPECT_EQ (model, savedModel());
    EXPECT_TRUE (model.getBoundParameterStableIds().empty());
    // Steps 0 and 255 are the two ends of the mask, so a mask that is one step short would fail
    // here.
    EXPECT_EQ (model.stepsWithLocksMask(), StepMask::forStep (0) | StepMask::forStep (255));

    EXPECT_TRUE (model.loadFromXml (nullptr, 256));
    EXPECT_EQ (model, ParameterLockModel());
}

TEST (ParameterLockElement, RestoringKeepsBindings)
{
    ParameterLockModel model;
    EXPECT_TRUE (model.bind ({ { "cutoff", 3, 0.5f } }, false, false));
    EXPECT_TRUE (model.capture ("cutoff", 3, 7, 0.9f));
    // The backup is taken between two captures. Restoring it must bring back step 7 and remove
    // step 8.
    const auto backup = model.createXml();

    EXPECT_TRUE (model.capture ("cutoff", 3, 8, 0.1f));
    EXPECT_TRUE (model.restorePersistentStateFromXml (backup.get()));

    EXPECT_EQ (model.getBoundBaselineNormalized ("cutoff"), 0.5f);
    EXPECT_EQ (model.stepsWithLocksMask(), StepMask::forStep (7));
    // The XML stores ids but no parameter index, so the 3 in the result can only come from the
    // binding that was kept.
    EXPECT_EQ (model.valuesForTransition (-1, 7), (std::vector<ParameterValue> { { 3, 0.9f } }));

    // Restoring takes no step limit, unlike loading, so the last possible step must be accepted.
    const auto lateStep = lockElement ("0.5", "255", "0.2");
    EXPECT_TRUE (model.restorePersistentStateFromXml (lateStep.get())) << "restoring always allows 256 steps";
}

TEST (ParameterLockElement, ARefusedElementChangesNothing)
{
    // In the second element the first lane is valid and only the next one is wrong. A reader that
    // applied lanes one by one would leave x behind in the model.
    const char* refused[] = {
        "<LOCKS/>",
        "<PARAMETER_LOCKS><PARAMETER id='x' baseline='0.5'/><PARAMETER id='y' baseline='2'/></PARAMETER_LOCKS>",
        "<PARAMETER_LOCKS><PARAMETER id='x' baseline='0.5'><LOCK step='40' value='0.1'/></PARAMETER></PARAMETER_LOCKS>",
    };

    for (const auto* text : refused)
    {
        SCOPED_TRACE (text);
        ParameterLockModel model;
        EXPECT_TRUE (model.bind ({ { "cutoff", 3, 0.5f } }, false, false));
        EXPECT_TRUE (model.capture ("cutoff", 3, 7, 0.9f));
        // A full copy made before both calls, so that the comparisons cover the whole model.
        const auto before = model;
        const auto element = xml (text);

        // The limit of 32 is what makes step 40 invalid here; the first two elements would be
        // refused at any limit.
        EXPECT_FALSE (model.loadFromXml (element.get(), 32));
        EXPECT_EQ (model, before);

        if (juce::String (text).contains ("step='40'"))
            continue;   // fine with the 256 steps a restore allows

        EXPECT_FALSE (model.restorePersistentStateFromXml (element.get()));
        EXPECT_EQ (model, before);
    }
}

TEST (ParameterLockElement, ALockAtTheBaselineVanishesOnTheNextWrite)
{
    ParameterLockModel model;
    // The nearest float to 0.5000001 differs from the baseline by about 0.00000012, well inside
    // the tolerance of 0.000001. The lock at step 4 differs by 0.2 and stays.
    const auto element = xml ("<PARAMETER_LOCKS><PARAMETER id='a' baseline='0.5'><LOCK step='3' value='0.5000001'/><LOCK step='4' value='0.7'/></PARAMETER></PARAMETER_LOCKS>");
    ASSERT_TRUE (model.loadFromXml (element.get(), 256));

    EXPECT_EQ (singleLine (*model.createXml()),
               "<PARAMETER_LOCKS><PARAMETER id=\"a\" baseline=\"0.5\"><LOCK step=\"4\" value=\"0.699999988\"/></PARAMETER></PARAMETER_LOCKS>");
}

TEST (ParameterLockElement, WritingThenReadingGivesBackTheSameModel)
{
    // Values from the whole float range 0..1, subnormals included, through the text form.
    const auto values = normalizedFloats();
    // The fixed seed repeats the same models on every run of a build, so a failing trial number
    // can be looked at again.
    std::mt19937 random (7);
    std::uniform_int_distribution<std::size_t> pick (0, values.size() - 1);
    std::uniform_int_distribution<int> anyStep (0, 255);

    for (int trial = 0; trial < 20; ++trial)
    {
        SCOPED_TRACE (trial);
        ParameterLockModel model;
        std::vector<ParameterBinding> bindings;

        // Six lanes with random baselines. The index p goes with the id here and must be the same
        // in the capture calls below.
        for (int p = 0; p < 6; ++p)
            bindings.push_back ({ "param" + juce::String (p), p, values[pick (random)] });

        ASSERT_TRUE (model.bind (bindings, false, false));

        // 200 captures over 6 * 256 places leave most steps without a lock, and some may hit the
        // same step again and overwrite it.
        for (int n = 0; n < 200; ++n)
        {
            const auto p = anyStep (random) % 6;
            EXPECT_TRUE (model.capture ("param" + juce::String (p), p, anyStep (random), values[pick (random)]));
        }

        // The model read back has no bindings, so the original gives up its own before the two are
        // compared.
        model.unbind();
        // Goes through real text and the XML parser, so attribute quoting and the header are part
        // of the round trip.
        const auto text = model.createXml()->toString();
        const auto reparsed = juce::parseXML (text);
        ASSERT_NE (reparsed, nullptr);

        ParameterLockModel reread;
        ASSERT_TRUE (reread.loadFromXml (reparsed.get(), 256));
        EXPECT_EQ (reread, model);
        // Writing a second time must give the same text, so saving and loading again and again
        // does not make the values drift.
        EXPECT_EQ (reread.createXml()->toString(), text);
    }
}
} // namespace quenova
