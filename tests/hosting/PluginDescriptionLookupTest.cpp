/*
 * Tests the lookup of plug-in descriptions by file in two parts. The first uses fake formats that
 * count their scans, so a repeated lookup shows whether the answer came from the cache; bundles
 * are created on disk and their modification times moved to make cached entries stale. The second
 * loads the real VST3 test instruments through the same lookup, instantiates them and checks their
 * sound, latency and bus layout. The variant of a real instrument is chosen by an environment
 * variable that must be set before the instance is made.
 */
#include "hosting/PluginDescriptionLookup.h"
#include "support/FakePluginFormat.h"
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace quenova
{
namespace
{
using test::FakePluginFormat;
using test::FakePluginSpec;

/** A format manager holding fake formats, and a temporary folder for bundles that the cache may
    key by absolute path. The cache lives for the whole process, so every bundle gets a new name.
*/
class PluginDescriptionLookup : public ::testing::Test
{
protected:
    // The folder's path is already fixed here, as members are initialised before the constructor
    // body runs.
    PluginDescriptionLookup()
    {
        folder.createDirectory();
    }

    ~PluginDescriptionLookup() override
    {
        // Runs after a failed assertion too, so the bundles do not pile up in the temporary
        // directory.
        folder.deleteRecursively();
    }

    // The reference stays valid until the fixture's format manager is destroyed. Calling this
    // several times adds separate formats in call order, each with its own plug-ins and scan
    // counts.
    FakePluginFormat& addFakeFormat()
    {
        auto* format = new FakePluginFormat();
        formatManager.addFormat (format);   // takes ownership
        return *format;
    }

    /** A bundle laid out as the platforms do, with one file in two of its platform folders. */
    juce::File makeBundle (const juce::String& name)
    {
        // Creating a file also creates its missing parent folders, so the list of files is enough
        // to lay out the bundle. Failures are recorded with EXPECT because the fatal assertions
        // cannot be used in a function that returns a value.
        const auto bundle = folder.getChildFile (name + ".vst3");
        for (const auto* item : { "Contents/x86_64-linux/Plugin.so", "Contents/MacOS/Plugin", "Contents/Info.plist",
                                  "Contents/x86_64-linux/deeper/Nested.so", "Contents/Resources/moduleinfo.json" })
            EXPECT_TRUE (bundle.getChildFile (item).create().wasOk()) << item;

        return bundle;
    }

    // Plug-ins registered under one path need different unique IDs to count as different
    // descriptions, hence the second parameter.
    static FakePluginSpec instrumentNamed (const juce::String& name, int uniqueId = 1)
    {
        FakePluginSpec spec;
        spec.name = name;
        spec.uniqueId = uniqueId;
        return spec;
    }

    std::vector<juce::PluginDescription> lookUp (const juce::String& path)
    {
        return findPluginDescriptionsForFile (formatManager, path);
    }

    // Keeps the order of the descriptions, so comparing the result checks order and number as well
    // as names.
    static juce::StringArray namesOf (const std::vector<juce::PluginDescription>& descriptions)
    {
        juce::StringArray names;
        for (const auto& description : descriptions)
            names.add (description.name);
        return names;
    }

    juce::AudioPluginFormatManager formatManager;
    // A fresh UUID: the tests run as parallel processes, which could race for a free name.
    const juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                  .getChildFile ("QuenovaDescriptionLookup-" + juce::Uuid().toDashedString());
};

// Registers two plug-ins in one bundle, so the cache has to return the complete list and not just
// one entry.
TEST_F (PluginDescriptionLookup, ASecondLookupOfAnUnchangedBundleReturnsTheSameDescriptionsWithoutScanning)
{
    auto& format = addFakeFormat();
    const auto path = makeBundle ("Unchanged").getFullPathName();
    format.registerPlugin (path, instrumentNamed ("First", 1));
    format.registerPlugin (path, instrumentNamed ("Second", 2));

    const auto first = lookUp (path);
    const auto second = lookUp (path);

    EXPECT_EQ (namesOf (first), juce::StringArray ("First", "Second"));
    // Must be fatal, because the loop below indexes both vectors with the same i.
    ASSERT_EQ (second.size(), first.size());
    // isDuplicateOf compares the file and the unique ID, so this checks the order as well.
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_TRUE (second[i].isDuplicateOf (first[i])) << i;
    // Two lookups, one scan: the second answer came from the cache.
    EXPECT_EQ (format.scanCount (path), 1);
}

// The rows show how deep the cache looks for changes: the bundle, Contents, Info.plist, the
// platform folders and the files directly in them count. A file one folder deeper, or one in
// Resources, does not.
TEST_F (PluginDescriptionLookup, AChangeToAStampedItemMakesTheNextLookupScanAgainAndOnlyThen)
{
    const struct
    {
        const char* item;   // relative to the bundle; empty for the bundle itself
        bool rescans;
    } rows[] = {
        { "Contents/MacOS/Plugin", true },
        { "Contents/x86_64-linux/Plugin.so", true },
        { "Contents/x86_64-linux", true },
        { "Contents/Info.plist", true },
        { "Contents", true },
        { "", true },
        { "Contents/x86_64-linux/deeper/Nested.so", false },
        { "Contents/Resources/moduleinfo.json", false },
    };

    auto& format = addFakeFormat();
    // A full hour ahead, so the new time differs from the creation time even on a file system with
    // coarse timestamps.
    const auto later = juce::Time::getCurrentTime() + juce::RelativeTime::hours (1);
    int bundleNumber = 0;

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.item);
        // Each row gets its own bundle, Touched1, Touched2 and so on, because an entry cached for
        // one row would otherwise affect the next.
        const auto bundle = makeBundle ("Touched" + juce::String (++bundleNumber));
        const auto path = bundle.getFullPathName();
        format.registerPlugin (path, instrumentNamed ("Touched"));

        // Fills the cache while the item still has its original time.
        EXPECT_EQ (lookUp (path).size(), 1u);
        const auto item = juce::String (row.item).isEmpty() ? bundle : bundle.getChildFile (row.item);
        ASSERT_TRUE (item.setLastModificationTime (later));
        // The first of these lookups meets the changed time and the second must be served from the
        // renewed entry. A stamped item thus gives 1 + 1 + 0 = 2 scans, and an unstamped one stays
        // at 1.
        EXPECT_EQ (lookUp (path).size(), 1u);
        EXPECT_EQ (lookUp (path).size(), 1u);

        EXPECT_EQ (format.scanCount (path), row.rescans ? 2 : 1);
    }
}

// A relative path names no fixed file whose times could be compared, so three calls must cost
// three scans.
TEST_F (PluginDescriptionLookup, ARelativePathIsScannedOnEveryCallAndNeverCached)
{
    auto& format = addFakeFormat();
    format.registerPlugin ("fake:dc", instrumentNamed ("DC"));

    for (int call = 0; call < 3; ++call)
        EXPECT_EQ (namesOf (lookUp ("fake:dc")), juce::StringArray ("DC")) << call;

    EXPECT_EQ (format.scanCount ("fake:dc"), 3);
}

TEST_F (PluginDescriptionLookup, APathWhoseScanFindsNothingIsScannedAgainOnTheNextCall)
{
    auto& format = addFakeFormat();
    const auto path = makeBundle ("Empty").getFullPathName();
    // The format claims this path but finds no plug-ins in it, unlike a path that it does not
    // claim at all.
    format.registerEmptyFile (path);

    EXPECT_TRUE (lookUp (path).empty());
    EXPECT_TRUE (lookUp (path).empty());
    // Both lookups scanned: an empty result is not remembered. Otherwise a plug-in added later
    // could stay hidden for the life of the process.
    EXPECT_EQ (format.scanCount (path), 2);

    // Once the file holds something, the next lookup finds it and keeps it.
    format.registerPlugin (path, instrumentNamed ("Installed later"));
    EXPECT_EQ (namesOf (lookUp (path)), juce::StringArray ("Installed later"));
    EXPECT_EQ (namesOf (lookUp (path)), juce::StringArray ("Installed later"));
    // The two empty scans plus one that found the plug-in. The last lookup added none.
    EXPECT_EQ (format.scanCount (path), 3);
}

// The bundle exists on disk but is registered with no format, so the lookup must end before a
// scan. The total is checked, not the count for one path, to catch a scan under another name too.
TEST_F (PluginDescriptionLookup, AFileNoFormatClaimsYieldsNothingAndNoFormatScansIt)
{
    auto& format = addFakeFormat();
    const auto path = makeBundle ("Unclaimed").getFullPathName();

    EXPECT_TRUE (lookUp (path).empty());
    EXPECT_EQ (format.totalScanCount(), 0);
}

TEST_F (PluginDescriptionLookup, PathsThatDifferOnlyInLetterCaseAreSeparateEntries)
{
    auto& format = addFakeFormat();
    const auto upper = makeBundle ("CaseTest").getFullPathName();
    // Only CaseTest is created on disk. This path is just a string known to the format, and its
    // result is expected to be cached all the same.
    const auto lower = folder.getChildFile ("casetest.vst3").getFullPathName();
    format.registerPlugin (upper, instrumentNamed ("Upper"));
    format.registerPlugin (lower, instrumentNamed ("Lower"));

    // The first round fills both entries and the second reads them back. If the keys ignored case,
    // one path would return the other's plug-in.
    for (int round = 0; round < 2; ++round)
    {
        EXPECT_EQ (namesOf (lookUp (upper)), juce::StringArray ("Upper")) << round;
        EXPECT_EQ (namesOf (lookUp (lower)), juce::StringArray ("Lower")) << round;
    }

    EXPECT_EQ (format.scanCount (upper), 1);
    EXPECT_EQ (format.scanCount (lower), 1);
}

// The format that does not claim the file sits between the two that do, so the lookup has to pass
// over it and go on instead of stopping there or at the first match.
TEST_F (PluginDescriptionLookup, EveryFormatThatClaimsTheFileContributesInTheManagersOrder)
{
    auto& first = addFakeFormat();
    auto& notClaiming = addFakeFormat();
    auto& second = addFakeFormat();
    const auto path = makeBundle ("Shared").getFullPathName();
    first.registerPlugin (path, instrumentNamed ("From first"));
    second.registerPlugin (path, instrumentNamed ("From second"));

    EXPECT_EQ (namesOf (lookUp (path)), juce::StringArray ("From first", "From second"));
    EXPECT_EQ (notClaiming.totalScanCount(), 0);
}

//==============================================================================
// The VST3 test instruments built with the tests, through the framework's VST3 format.

class TestInstrumentHosting : public ::testing::Test
{
protected:
    // The manager takes ownership of the format. It is the sole one added, so these tests load
    // VST3 plug-ins only.
    TestInstrumentHosting()
    {
        formatManager.addFormat (new juce::VST3PluginFormat());
    }

    // Returns null after recording a failure, so callers have to check the result before using it.
    // The variant variable must already be set when this is called.
    std::unique_ptr<juce::AudioPluginInstance> instantiate (const juce::String& bundlePath)
    {
        const auto descriptions = findPluginDescriptionsForFile (formatManager, bundlePath);
        // Guards front() below, which must not be called on an empty vector, and makes an
        // unexpected extra plug-in a failure.
        if (descriptions.size() != 1)
        {
            ADD_FAILURE() << descriptions.size() << " descriptions in " << bundlePath;
            return {};
        }

        juce::String error;
        auto instance = formatManager.createPluginInstance (descriptions.front(), sampleRateHz, blockSamples, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    static constexpr double sampleRateHz = 48000.0;
    // Long enough to hold a note that ends inside the block, at sample 384 in the test below.
    static constexpr int blockSamples = 512;
    juce::AudioPluginFormatManager formatManager;
};

/** Sets the instrument's variant for the instances created while it lives. */
class ScopedVariant
{
public:
    // The environment belongs to the whole process, and the 1 makes setenv replace an existing
    // value. The destructor removes the variable and does not restore an earlier value, so these
    // scopes must not be nested.
    explicit ScopedVariant (const char* variant) { ::setenv ("QUENOVA_TEST_INSTRUMENT_VARIANT", variant, 1); }
    ~ScopedVariant() { ::unsetenv ("QUENOVA_TEST_INSTRUMENT_VARIANT"); }
};

// Goes from the description to the sound: one instrument is found, its parameters are identified,
// and then three blocks check note timing, a level change and a latency change.
TEST_F (TestInstrumentHosting, TheTestInstrumentIsOneInstrumentThatPlaysItsLevelWhileANoteIsHeld)
{
    const auto descriptions = findPluginDescriptionsForFile (formatManager, test::testInstrumentBundle());
    ASSERT_EQ (descriptions.size(), 1u);
    EXPECT_EQ (descriptions.front().name, "Quenova Test Instrument");
    EXPECT_EQ (descriptions.front().pluginFormatName, "VST3");
    EXPECT_TRUE (descriptions.front().isInstrument);

    const auto instance = instantiate (test::testInstrumentBundle());
    ASSERT_NE (instance, nullptr);
    EXPECT_TRUE (instance->acceptsMidi());
    EXPECT_EQ (instance->getTotalNumOutputChannels(), 2);

    // Through VST3 the IDs are the plug-in's numeric parameter IDs; the names are its own.
    std::map<juce::String, juce::AudioProcessorParameter*> parametersByName;
    for (auto* parameter : instance->getParameters())
        parametersByName[parameter->getName (64)] = parameter;
    for (const auto* name : { "Level", "Latency", "Pitch Mode" })
    {
        // Checked before the operator[] below, which would insert a null pointer for a missing
        // name.
        ASSERT_EQ (parametersByName.count (name), 1u) << name;
        const auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parametersByName[name]);
        ASSERT_NE (hosted, nullptr) << name;
        EXPECT_TRUE (hosted->getParameterID().isNotEmpty()) << name;
    }

    instance->prepareToPlay (sampleRateHz, blockSamples);
    juce::AudioBuffer<float> buffer (2, blockSamples);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);
    // The note covers samples 0 to 383 of the 512. The checks below sit on both sides of the edge,
    // so a note-off rounded to the block boundary would fail them.
    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 384);
    instance->processBlock (buffer, midi);

    for (int channel = 0; channel < 2; ++channel)
    {
        SCOPED_TRACE (channel);
        EXPECT_EQ (buffer.getSample (channel, 0), 0.5f);
        EXPECT_EQ (buffer.getSample (channel, 383), 0.5f);
        EXPECT_EQ (buffer.getSample (channel, 384), 0.0f);
        EXPECT_EQ (buffer.getSample (channel, blockSamples - 1), 0.0f);
    }

    // A parameter change reaches the plug-in with the next block.
    parametersByName["Level"]->setValue (0.25f);
    // The buffer still holds the first block's events and would replay them. A new note is needed
    // as the earlier one has ended; without a note-off it sounds to the last sample.
    midi.clear();
    midi.addEvent (juce::MidiMessage::noteOn (1, 64, 1.0f), 0);
    instance->processBlock (buffer, midi);

    EXPECT_EQ (buffer.getSample (0, 0), 0.25f);
    EXPECT_EQ (buffer.getSample (1, blockSamples - 1), 0.25f);

    // Latency in samples, normalised over 0..8192; the plug-in reports the change asynchronously.
    parametersByName["Latency"]->setValue (256.0f / 8192.0f);
    // The new value goes to the plug-in with this block, so it has to be processed before waiting
    // for the latency report.
    instance->processBlock (buffer, midi);
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return instance->getLatencySamples() == 256; }))
        << instance->getLatencySamples();
    instance->releaseResources();
}

// Each case has its own scope, so its instance is destroyed and the variable removed before the
// next case begins.
TEST_F (TestInstrumentHosting, VariantsShowInTheHostedInstance)
{
    {
        // Declared before the instance, so the variable is set while the plug-in is created and
        // outlasts it.
        const ScopedVariant variant ("mono");
        const auto instance = instantiate (test::testInstrumentBundle());
        ASSERT_NE (instance, nullptr);
        EXPECT_EQ (instance->getTotalNumOutputChannels(), 1);
        EXPECT_EQ (instance->getTotalNumInputChannels(), 0);
    }
    {
        const ScopedVariant variant ("fixedInput");
        const auto instance = instantiate (test::testInstrumentBundle());
        ASSERT_NE (instance, nullptr);
        // The processor refuses to lose its input, but a VST3 host may switch any bus off: the
        // wrapper accepts and feeds the processor silence instead.
        EXPECT_EQ (instance->getTotalNumInputChannels(), 2);
    }
    {
        // No variant is set here: the instrument without MIDI is a bundle of its own.
        const auto instance = instantiate (test::testInstrumentNoMidiBundle());
        ASSERT_NE (instance, nullptr);
        EXPECT_FALSE (instance->acceptsMidi());
    }
}
} // namespace
} // namespace quenova
