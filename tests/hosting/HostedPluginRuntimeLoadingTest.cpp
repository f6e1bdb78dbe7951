/*
 * Drives HostedPluginRuntime through child plug-in loads and checks what the caller is told, which
 * child stays installed, what is heard and whether created instances are destroyed. Most tests
 * share a fixture whose runtime holds a fake format with instance counters, while a scripted
 * format supplies creation failures and stubborn bus layouts. A load is started with a completion
 * that records its result, then the test pumps the message loop until that result arrives, because
 * the stages of a load run there. Sound is checked afterwards by rendering one block, in several
 * tests only after markRenderReady has been called with the runtime's current token. A last test
 * does the same with a real VST3 bundle.
 */
#include "hosting/HostedPluginRuntime.h"

#include "support/ChildRenderers.h"
#include "support/FakePluginFormat.h"
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"
#include "support/StubPluginInstance.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quenova
{
namespace
{
using test::renderChildDirectly;
using test::FakePluginCounters;
using test::FakePluginFormat;
using test::FakePluginSpec;
using LoadResult = HostedPluginRuntime::LoadResult;
using Token = HostedPluginRuntime::RenderPreparationToken;

constexpr double loadingSampleRateHz = 48000.0;
constexpr int loadingBlockSamples = 64;
// The levels used here (0.25, 0.5 and 0.75) are exact in binary floating point, so tests compare
// them with EXPECT_EQ. They also differ from each other, so a rendered level tells which child was
// heard.
constexpr float loadingLevelA = 0.25f;

// What one rendered block showed: whether the runtime reported a render, and one sample of what
// ended up in the buffer.
struct LoadingBlock
{
    bool rendered = false;
    float level = 0.0f;
};

LoadingBlock render (HostedPluginRuntime& runtime)
{
    juce::AudioBuffer<float> buffer (2, loadingBlockSamples);
    // Starting from silence means a nonzero level can only have been written during the call
    // below.
    buffer.clear();
    juce::MidiBuffer midi;
    LoadingBlock block;
    block.rendered = runtime.processWithChildRenderer (buffer, midi, nullptr, renderChildDirectly);
    // Samples the last frame of the second channel (index 63 of 64), so a child that filled only
    // the first channel or only the start of the block would not pass.
    block.level = buffer.getSample (1, loadingBlockSamples - 1);
    return block;
}

/** Every completion a load delivers, so a test can see it ran exactly once. A completion may
    run on the framework's creation thread, so the list is guarded; read `results` only once
    arrived() has returned true and no load is pending.
*/
struct Completions
{
    std::vector<LoadResult> results;
    mutable std::mutex mutex;

    // The returned callback keeps a pointer to this object, so a Completions must outlive the load
    // it was handed to and must not be moved or copied in between.
    std::function<void (LoadResult)> record()
    {
        return [this] (LoadResult result)
        {
            const std::scoped_lock lock (mutex);
            results.push_back (std::move (result));
        };
    }

    bool arrived() const
    {
        const std::scoped_lock lock (mutex);
        return ! results.empty();
    }
};

//==============================================================================
/** A plug-in whose buses refuse what the runtime asks, for the configuration failures the fake
    format cannot express.
*/
class StubbornInstance final : public test::StubPluginInstance
{
public:
    // Each value names the request that isBusesLayoutSupported turns down. busesFor also uses it
    // to decide whether an auxiliary bus exists at all.
    enum class Refusal
    {
        // Accepts quadraphonic and nothing else, so asking for stereo and then mono fails both
        // times.
        stereoAndMonoOutput,
        // Any main layout is accepted as long as the second output bus stays enabled.
        disablingAuxOutput,
        // Stereo is refused but mono is allowed, which makes the runtime settle for one channel.
        stereoOutput
    };

    static constexpr float level = 0.5f;

    explicit StubbornInstance (Refusal refusalToUse)
        : test::StubPluginInstance (busesFor (refusalToUse)),
          refusal (refusalToUse)
    {
    }

    // Static because its result is passed to the base class constructor, which runs before the
    // refusal member is set. The main bus starts as quadraphonic, so a runtime that wants stereo
    // or mono has to ask for a change.
    static BusesProperties busesFor (Refusal refusal)
    {
        auto buses = BusesProperties().withOutput ("Output", juce::AudioChannelSet::quadraphonic(), true);
        // The stereo refusal gets no Aux bus, so its load can succeed; with one, the runtime would
        // also have to disable that bus.
        return refusal == Refusal::stereoOutput ? buses : buses.withOutput ("Aux", juce::AudioChannelSet::stereo(), true);
    }

    void fillInPluginDescription (juce::PluginDescription& description) const override
    {
        description.name = "Stubborn";
        description.pluginFormatName = "Stubborn";
        description.isInstrument = true;
    }

    bool isBusesLayoutSupported (const BusesLayout& layout) const override
    {
        const auto main = layout.getMainOutputChannelSet();

        if (refusal == Refusal::stereoAndMonoOutput)
            return main == juce::AudioChannelSet::quadraphonic();

        if (refusal == Refusal::stereoOutput)
            return main != juce::AudioChannelSet::stereo();

        // Index 1 is the Aux bus, which busesFor adds for this refusal. Reading it for a layout
        // with a single output bus would be out of range, which is why the stereoOutput case
        // returns earlier.
        return ! layout.getChannelSet (false, 1).isDisabled();
    }

    const juce::String getName() const override { return "Stubborn"; }
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        buffer.clear();

        // Writes the first channel only. When a test finds the level in the second channel as
        // well, the runtime must have spread it there.
        if (getTotalNumOutputChannels() > 0)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (0), level, buffer.getNumSamples());
    }

private:
    const Refusal refusal;
};

/** Creates instances as scripted, one script entry per creation, on the calling thread: a
    stubborn instance, an instance of the fake format, or a failure with a given error text.
*/
class ScriptedPluginFormat final : public juce::AudioPluginFormat
{
public:
    // One scripted outcome. The error text is read for the failure kind only; the other kinds hand
    // back an instance with an empty error.
    struct Creation
    {
        // The three stubborn kinds map to refusals in createPluginInstance: stubbornOutput to
        // stereoAndMonoOutput, stubbornAux to disablingAuxOutput, and monoOnly to stereoOutput.
        enum class Kind
        {
            fake,
            stubbornOutput,
            stubbornAux,
            monoOnly,
            failure
        };

        Kind kind = Kind::fake;
        juce::String error;
    };

    explicit ScriptedPluginFormat (std::vector<Creation> scriptToUse) : script (std::move (scriptToUse)) {}

    // JUCE's format manager picks the format whose name equals the description's pluginFormatName
    // and which accepts its fileOrIdentifier. This name and the identifier test below must
    // therefore stay in step with describe().
    juce::String getName() const override { return "Scripted"; }
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
    bool fileMightContainThisPluginType (const juce::String& identifier) override { return identifier == "scripted"; }
    juce::String getNameOfPluginFromIdentifier (const juce::String& identifier) override { return identifier; }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override { return true; }
    bool canScanForPlugins() const override { return false; }
    bool isTrivialToScan() const override { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
    // JUCE refuses to create an instance synchronously on the message thread for a format that
    // answers true here, so the synchronous cases depend on false.
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

    static juce::PluginDescription describe()
    {
        juce::PluginDescription description;
        description.name = "Scripted";
        description.pluginFormatName = "Scripted";
        description.fileOrIdentifier = "scripted";
        description.isInstrument = true;
        return description;
    }

protected:
    // Calls back before returning, so a load moves through the script in the order in which it
    // asks for instances. The description, sample rate and block size have no influence on the
    // outcome.
    void createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback callback) override
    {
        // Running past the end of the script counts as a failure without text. With the one-entry
        // script { fake }, the first creation succeeds and the second one fails with an empty
        // error.
        const auto creation = next < script.size() ? script[next++] : Creation { Creation::Kind::failure, {} };

        switch (creation.kind)
        {
            case Creation::Kind::fake:
                // Each fake gets fresh counters that nobody else holds, so scripted tests cannot
                // count instances and look at the retired pairs instead.
                callback (std::make_unique<test::FakePluginInstance> (FakePluginSpec {}, "scripted",
                                                                      std::make_shared<FakePluginCounters>()), {});
                return;
            case Creation::Kind::stubbornOutput:
                callback (std::make_unique<StubbornInstance> (StubbornInstance::Refusal::stereoAndMonoOutput), {});
                return;
            case Creation::Kind::stubbornAux:
                callback (std::make_unique<StubbornInstance> (StubbornInstance::Refusal::disablingAuxOutput), {});
                return;
            case Creation::Kind::monoOnly:
                callback (std::make_unique<StubbornInstance> (StubbornInstance::Refusal::stereoOutput), {});
                return;
            case Creation::Kind::failure:
                callback (nullptr, creation.error);
                return;
        }
    }

private:
    std::vector<Creation> script;
    // Index of the next entry to use. It never goes back, so a test that wants a script from its
    // start needs a new format.
    size_t next = 0;
};

//==============================================================================
class HostedPluginRuntimeLoadingTest : public ::testing::Test
{
protected:
    HostedPluginRuntimeLoadingTest()
    {
        // Ownership passes to the runtime here, and the fixture keeps the plain pointer only to
        // register plug-ins and steer delivery.
        runtime->addPluginFormatForTesting (std::unique_ptr<juce::AudioPluginFormat> (format));
        FakePluginSpec spec;
        spec.name = "fake:a";
        spec.dcLevel = loadingLevelA;
        countersA = format->registerPlugin ("fake:a", spec);
    }

    juce::PluginDescription describe (const juce::String& file)
    {
        const auto found = runtime->findDescriptionsForFile (file);
        // An unknown file gives an empty description rather than reading the front of an empty
        // list, so the mistake shows up as a failed load.
        return found.empty() ? juce::PluginDescription() : found.front();
    }

    // Runs a load to its end and returns the result. It uses EXPECT rather than ASSERT because
    // gtest's fatal assertions cannot be used in a function that returns a value, so a timeout
    // yields a default LoadResult.
    LoadResult loadAndWait (const juce::PluginDescription& description)
    {
        Completions completions;
        runtime->loadAsync (description, {}, completions.record(), false);
        EXPECT_TRUE (test::pumpMessagesUntil ([&] { return completions.arrived(); }));
        // Keeps pumping for a moment after the first completion, so that a wrongly repeated one
        // would be counted by the size check below.
        test::pumpMessagesFor (20);
        EXPECT_EQ (completions.results.size(), 1u);
        return completions.arrived() ? completions.results.front() : LoadResult {};
    }

    std::unique_ptr<HostedPluginRuntime> runtime = std::make_unique<HostedPluginRuntime>();
    // Valid only while the fixture's first runtime lives. Tests that replace or reset the runtime
    // must not touch this pointer afterwards.
    FakePluginFormat* format = new FakePluginFormat();   // owned by the runtime's format manager
    // Shared with the format, so the counts can still be read after the runtime and its format
    // have been destroyed.
    std::shared_ptr<FakePluginCounters> countersA;
};

//==============================================================================
TEST_F (HostedPluginRuntimeLoadingTest, ALoadIsSilentUntilFinalisedAndConfirmedByTheOwnerThenSounds)
{
    // Stands in for an owner that has been notified but has not yet confirmed. The handler does
    // nothing, so the child stays silent until the test calls markRenderReady itself.
    runtime->onRenderPrepared = [] (Token, HostedPluginRuntime::PluginSnapshot) {};
    runtime->prepare (loadingSampleRateHz, loadingBlockSamples, 2);

    const auto result = loadAndWait (describe ("fake:a"));
    ASSERT_TRUE (result.succeeded) << result.message;
    EXPECT_TRUE (result.message.isEmpty());
    EXPECT_EQ (result.childSerial, runtime->getCurrentChildSerial());
    EXPECT_TRUE (runtime->hasPlugin());
    EXPECT_EQ (runtime->getCurrentPluginName(), "fake:a");
    // A loaded child is a pair, one render instance and one authoring instance, so a single load
    // leaves two alive.
    EXPECT_EQ (countersA->instancesAlive.load(), 2);
    EXPECT_FALSE (render (*runtime).rendered);

    // A confirmation for an earlier child must have no effect. This token has the right prepare
    // serial but a child serial that is one too low, so the next block has to stay silent.
    runtime->markRenderReady ({ result.childSerial - 1, runtime->getCurrentRenderPreparationToken().prepareSerial });
    EXPECT_FALSE (render (*runtime).rendered);

    runtime->markRenderReady (runtime->getCurrentRenderPreparationToken());
    const auto block = render (*runtime);
    EXPECT_TRUE (block.rendered);
    EXPECT_EQ (block.level, loadingLevelA);
}

TEST_F (HostedPluginRuntimeLoadingTest, RefusedDescriptionsCompleteBeforeLoadAsyncReturnsAndStillSupersede)
{
    struct Case
    {
        const char* title;
        juce::String name, manufacturer;
        bool isInstrument;
        const char* message;
    };

    // The first two cases differ only in the instrument flag and expect the same message, which
    // fixes the order of the checks: self-hosting is tested before the instrument flag. The third
    // keeps the fake's own identity, so only the flag can refuse it.
    const Case cases[] {
        { "this plug-in itself", "Quenova Sequencer", "Quenova", true, "Quenova cannot host itself recursively." },
        { "itself, even when not an instrument", "Quenova Sequencer", "Quenova", false, "Quenova cannot host itself recursively." },
        { "not an instrument", "fake:a", "Quenova Tests", false, "The selected child is not a MIDI instrument." },
    };

    for (const auto& c : cases)
    {
        auto description = describe ("fake:a");
        description.name = c.name;
        description.manufacturerName = c.manufacturer;
        description.isInstrument = c.isInstrument;

        const auto generation = runtime->getLoadGeneration();
        Completions completions;
        runtime->loadAsync (description, {}, completions.record(), false);

        // No messages have been pumped since loadAsync, so a result found here was delivered
        // inside the call. ASSERT guards the element accesses that follow.
        ASSERT_EQ (completions.results.size(), 1u) << c.title;
        EXPECT_FALSE (completions.results[0].succeeded) << c.title;
        EXPECT_EQ (completions.results[0].message, c.message) << c.title;
        EXPECT_EQ (completions.results[0].childSerial, 0u) << c.title;
        // Even a refused request moves the generation on by one, and a load still pending from
        // before would be out of date.
        EXPECT_EQ (runtime->getLoadGeneration(), generation + 1) << c.title;
    }

    auto itself = describe ("fake:a");
    itself.name = "Quenova Sequencer";
    itself.manufacturerName = "Quenova";
    EXPECT_EQ (runtime->loadSynchronously (itself, {}).message, "Quenova cannot host itself recursively.");
    EXPECT_FALSE (runtime->hasPlugin());
}

TEST_F (HostedPluginRuntimeLoadingTest, OnlyTheExactNameAndManufacturerCountAsThisPlugin)
{
    // Each pair misses by one detail: the first has the right name with another manufacturer, the
    // second the right manufacturer with a name in lower case. Both must load, so the match needs
    // both fields and respects case.
    for (const auto& [name, manufacturer] : { std::pair<const char*, const char*> { "Quenova Sequencer", "Quenova Tests" },
                                              std::pair<const char*, const char*> { "quenova sequencer", "Quenova" } })
    {
        auto description = describe ("fake:a");
        description.name = name;
        description.manufacturerName = manufacturer;
        const auto result = loadAndWait (description);
        EXPECT_TRUE (result.succeeded) << name << " by " << manufacturer << ": " << result.message;
    }
}

TEST_F (HostedPluginRuntimeLoadingTest, EachConfigurationFailureReportsItsSentenceAndLeavesTheCurrentChild)
{
    ASSERT_TRUE (loadAndWait (describe ("fake:a")).succeeded);
    // Each failure below is compared with this serial, which shows that the working child was
    // neither removed nor reinstalled.
    const auto installedSerial = runtime->getCurrentChildSerial();

    struct Case
    {
        const char* title;
        std::function<void (FakePluginSpec&)> shape;
        const char* message;
    };

    const Case cases[] {
        { "the framework's error text", [] (FakePluginSpec& s) { s.creationError = "The fake refuses."; }, "The fake refuses." },
        { "no MIDI input", [] (FakePluginSpec& s) { s.acceptsMidi = false; }, "The selected child is not a MIDI instrument." },
        { "an input bus that stays", [] (FakePluginSpec& s) { s.inputBus = juce::AudioChannelSet::stereo(); s.inputBusCanBeDisabled = false; },
          "The selected instrument requires an unsupported audio input." },
        { "no output bus", [] (FakePluginSpec& s) { s.outputBus = juce::AudioChannelSet::disabled(); },
          "The selected child has no audio output bus." },
    };

    int uniqueId = 100;

    for (const auto& c : cases)
    {
        FakePluginSpec spec;
        spec.name = c.title;
        // Gives each case its own id and file. The first case gets 101 and therefore
        // "fake:case101", so the registrations do not replace each other.
        spec.uniqueId = ++uniqueId;
        c.shape (spec);
        const auto file = "fake:case" + juce::String (uniqueId);
        auto counters = format->registerPlugin (file, spec);

        // Starts from the description of a plug-in that loads and changes just the file and the
        // id. The failure must then come from creating or configuring the instance, not from the
        // check of the description.
        auto description = describe ("fake:a");
        description.fileOrIdentifier = file;
        description.uniqueId = uniqueId;

        const auto result = loadAndWait (description);
        EXPECT_FALSE (result.succeeded) << c.title;
        EXPECT_EQ (result.message, c.message) << c.title;
        EXPECT_EQ (result.childSerial, 0u) << c.title;
        EXPECT_EQ (runtime->getCurrentChildSerial(), installedSerial) << c.title;
        // Instances of a failed load may be destroyed later from the message loop, so the test
        // waits for the count to fall to zero instead of reading it once.
        EXPECT_TRUE (test::pumpMessagesUntil ([&] { return counters->instancesAlive.load() == 0; })) << c.title;
    }
}

TEST_F (HostedPluginRuntimeLoadingTest, CreationAndBusFailuresTheFakeCannotShowReportTheirSentences)
{
    using Kind = ScriptedPluginFormat::Creation::Kind;

    struct Case
    {
        const char* title;
        std::vector<ScriptedPluginFormat::Creation> script;
        const char* message;
    };

    // A script's first entry is the render instance and the second is the authoring instance. In
    // the last case the fake passes as render instance and the stubborn one comes second, so the
    // message can only stem from configuring the authoring copy.
    const Case cases[] {
        { "no render instance and no text", { { Kind::failure, {} } }, "The child plug-in could not be created." },
        { "no authoring instance and no text", { { Kind::fake, {} }, { Kind::failure, {} } },
          "The child authoring instance could not be created." },
        { "no authoring instance with a text", { { Kind::fake, {} }, { Kind::failure, "Out of licences." } }, "Out of licences." },
        { "neither stereo nor mono", { { Kind::stubbornOutput, {} }, { Kind::stubbornOutput, {} } },
          "The selected child supports neither stereo nor mono output." },
        { "an auxiliary output that stays", { { Kind::stubbornAux, {} }, { Kind::stubbornAux, {} } },
          "The selected child requires unsupported auxiliary buses." },
        { "the authoring instance fails its configuration", { { Kind::fake, {} }, { Kind::stubbornAux, {} } },
          "The selected child requires unsupported auxiliary buses." },
    };

    for (const auto& c : cases)
    {
        // A new runtime with a new format starts the script at its first entry and leaves no child
        // from the case before.
        runtime = std::make_unique<HostedPluginRuntime>();
        runtime->addPluginFormatForTesting (std::make_unique<ScriptedPluginFormat> (c.script));

        const auto result = loadAndWait (ScriptedPluginFormat::describe());
        EXPECT_FALSE (result.succeeded) << c.title;
        EXPECT_EQ (result.message, c.message) << c.title;
        EXPECT_FALSE (runtime->hasPlugin()) << c.title;
        // Whatever pair the failed load gave up has to be disposed of before the next case
        // replaces the runtime.
        EXPECT_TRUE (test::pumpMessagesUntil ([&] { return runtime->getRetiredPairCount() == 0; })) << c.title;
    }

    // The synchronous load creates both instances itself.
    const std::pair<std::vector<ScriptedPluginFormat::Creation>, const char*> synchronousCases[] {
        { { { Kind::failure, {} } }, "The child render instance could not be created." },
        { { { Kind::failure, "No licence left." } }, "No licence left." },
        { { { Kind::fake, {} } }, "The child authoring instance could not be created." },
    };

    // A missing render instance has a different default sentence here than in the asynchronous
    // load. The third script has one entry, so the authoring creation runs past its end and fails
    // without text.
    for (const auto& [script, message] : synchronousCases)
    {
        runtime = std::make_unique<HostedPluginRuntime>();
        runtime->addPluginFormatForTesting (std::make_unique<ScriptedPluginFormat> (script));
        const auto result = runtime->loadSynchronously (ScriptedPluginFormat::describe(), {});
        EXPECT_FALSE (result.succeeded) << message;
        EXPECT_EQ (result.message, message);
        EXPECT_FALSE (runtime->hasPlugin()) << message;
    }
}

TEST_F (HostedPluginRuntimeLoadingTest, AMonoOnlyChildLoadsAndFeedsEveryOutputChannel)
{
    using Kind = ScriptedPluginFormat::Creation::Kind;
    runtime = std::make_unique<HostedPluginRuntime>();
    runtime->addPluginFormatForTesting (std::make_unique<ScriptedPluginFormat> (
        std::vector<ScriptedPluginFormat::Creation> { { Kind::monoOnly, {} }, { Kind::monoOnly, {} } }));
    // The host side has two channels while the child will end up with one, which is the mismatch
    // under test.
    runtime->prepare (loadingSampleRateHz, loadingBlockSamples, 2);

    const auto result = loadAndWait (ScriptedPluginFormat::describe());
    ASSERT_TRUE (result.succeeded) << result.message;
    runtime->markRenderReady (runtime->getCurrentRenderPreparationToken());

    juce::AudioBuffer<float> buffer (2, loadingBlockSamples);
    buffer.clear();
    juce::MidiBuffer midi;
    ASSERT_TRUE (runtime->processWithChildRenderer (buffer, midi, nullptr, renderChildDirectly));
    EXPECT_EQ (buffer.getSample (0, loadingBlockSamples - 1), StubbornInstance::level);
    // The child wrote 0.5 to its first channel only, so this value shows the mono signal being
    // copied to the second output.
    EXPECT_EQ (buffer.getSample (1, loadingBlockSamples - 1), StubbornInstance::level);
}

TEST_F (HostedPluginRuntimeLoadingTest, AChildWhoseInputBusIsDisabledInstallsWithoutAnyAssertionAndSounds)
{
    // The render wrapper mirrors the child's buses; a disabled one must not become its default.
    FakePluginSpec spec;
    spec.name = "fake:input";
    spec.uniqueId = 3;
    spec.dcLevel = 0.75f;
    // Unlike the earlier case of an input bus that stays, inputBusCanBeDisabled keeps its default,
    // so the runtime can switch the bus off and the load goes through.
    spec.inputBus = juce::AudioChannelSet::stereo();
    format->registerPlugin ("fake:input", spec);
    runtime->prepare (loadingSampleRateHz, loadingBlockSamples, 2);

    const auto result = loadAndWait (describe ("fake:input"));
    ASSERT_TRUE (result.succeeded) << result.message;
    runtime->markRenderReady (runtime->getCurrentRenderPreparationToken());
    EXPECT_EQ (render (*runtime).level, 0.75f);
}

TEST_F (HostedPluginRuntimeLoadingTest, ASupersededLoadCompletesOnceAndItsInstancesReachTheReaper)
{
    struct Case
    {
        const char* title;
        std::function<void (HostedPluginRuntime&)> supersede;
    };

    // The newer load passes an empty completion, which loadAsync has to accept. It loads fake:a,
    // whose instances are counted separately, so the slow plug-in's count can still reach zero
    // while that child is installed.
    const Case cases[] {
        { "a newer load", [this] (HostedPluginRuntime& r) { r.loadAsync (describe ("fake:a"), {}, {}, false); } },
        { "clear", [] (HostedPluginRuntime& r) { r.clear(); } },
        { "cancelPendingLoads", [] (HostedPluginRuntime& r) { r.cancelPendingLoads(); } },
    };

    FakePluginSpec slowSpec;
    slowSpec.name = "fake:slow";
    slowSpec.uniqueId = 7;
    const auto slowCounters = format->registerPlugin ("fake:slow", slowSpec);

    for (const auto& c : cases)
    {
        // Superseded while the framework still creates the render instance on its worker.
        format->setDelivery (FakePluginFormat::Delivery::onWorkerThread);
        // Blocks the creation until releaseCreations, which fixes the order: the load is
        // superseded first and its instance turns up afterwards.
        format->holdCreations();
        Completions held;
        runtime->loadAsync (describe ("fake:slow"), {}, held.record(), false);
        test::pumpMessagesFor (10);
        c.supersede (*runtime);
        format->releaseCreations();

        // The completion and the destruction of the instance can happen in either order, so both
        // are awaited together.
        EXPECT_TRUE (test::pumpMessagesUntil ([&] { return held.arrived() && slowCounters->instancesAlive.load() == 0; })) << c.title;
        test::pumpMessagesFor (20);
        ASSERT_EQ (held.results.size(), 1u) << c.title;
        EXPECT_EQ (held.results[0].message, "The load was superseded.") << c.title;
        EXPECT_FALSE (held.results[0].succeeded) << c.title;

        // Superseded between two message-thread stages: the delivered render instance goes to the reaper.
        format->setDelivery (FakePluginFormat::Delivery::immediate);
        Completions staged;
        runtime->loadAsync (describe ("fake:slow"), {}, staged.record(), false);
        // Queued behind whatever loadAsync has already posted, so it runs while the load is still
        // between stages. It captures the loop variable by reference and therefore has to run in
        // the pump below.
        juce::MessageManager::callAsync ([this, &c] { c.supersede (*runtime); });

        EXPECT_TRUE (test::pumpMessagesUntil ([&] { return staged.arrived() && slowCounters->instancesAlive.load() == 0; })) << c.title;
        test::pumpMessagesFor (20);
        ASSERT_EQ (staged.results.size(), 1u) << c.title;
        EXPECT_EQ (staged.results[0].message, "The load was superseded.") << c.title;
        EXPECT_GE (slowCounters->instancesCreated.load(), 1) << c.title;
    }
}

TEST_F (HostedPluginRuntimeLoadingTest, ANewerLoadInstallsWhileTheOlderOneIsSuperseded)
{
    format->setDelivery (FakePluginFormat::Delivery::onWorkerThread);
    format->holdCreations();

    Completions first, second;
    runtime->loadAsync (describe ("fake:a"), {}, first.record(), false);
    // Both loads are held in creation at this point, so the second call makes the first one stale
    // before either can install.
    runtime->loadAsync (describe ("fake:a"), {}, second.record(), false);
    format->releaseCreations();

    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return first.arrived() && second.arrived(); }));
    // Both loads share these counters. Two alive means the second load's pair remains and anything
    // the first one created is gone.
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return countersA->instancesAlive.load() == 2; }));
    test::pumpMessagesFor (20);
    ASSERT_EQ (first.results.size(), 1u);
    ASSERT_EQ (second.results.size(), 1u);
    EXPECT_EQ (first.results[0].message, "The load was superseded.");
    EXPECT_TRUE (second.results[0].succeeded);
    EXPECT_EQ (second.results[0].childSerial, runtime->getCurrentChildSerial());
}

TEST_F (HostedPluginRuntimeLoadingTest, DestroyingTheRuntimeDuringALoadCallsNoCompletionAndLeaksNoInstance)
{
    format->setDelivery (FakePluginFormat::Delivery::onWorkerThread);
    format->holdCreations();

    Completions completions;
    runtime->loadAsync (describe ("fake:a"), {}, completions.record(), false);
    test::pumpMessagesFor (10);
    runtime.reset();   // its format releases the held creation and joins the worker
    // Gives messages left over from the load a chance to run, so a late completion would be
    // noticed.
    test::pumpMessagesFor (20);

    EXPECT_FALSE (completions.arrived());
    EXPECT_EQ (countersA->instancesAlive.load(), 0);
}

TEST_F (HostedPluginRuntimeLoadingTest, AnAudibleChildKeepsSoundingUntilItsSuccessorIsConfirmed)
{
    runtime->onRenderPrepared = [] (Token, HostedPluginRuntime::PluginSnapshot) {};
    runtime->prepare (loadingSampleRateHz, loadingBlockSamples, 2);
    ASSERT_TRUE (loadAndWait (describe ("fake:a")).succeeded);
    runtime->markRenderReady (runtime->getCurrentRenderPreparationToken());
    ASSERT_EQ (render (*runtime).level, loadingLevelA);

    FakePluginSpec spec;
    spec.name = "fake:b";
    spec.uniqueId = 2;
    spec.dcLevel = 0.75f;
    format->registerPlugin ("fake:b", spec);

    const auto result = loadAndWait (describe ("fake:b"));
    ASSERT_TRUE (result.succeeded) << result.message;
    // The new child is loaded but not confirmed, so the block still carries 0.25 from the old one,
    // and both of its instances must remain alive to produce it.
    EXPECT_EQ (render (*runtime).level, loadingLevelA);
    EXPECT_EQ (countersA->instancesAlive.load(), 2);

    runtime->markRenderReady (runtime->getCurrentRenderPreparationToken());
    EXPECT_EQ (render (*runtime).level, 0.75f);

    // The graph lets go of a removed node when the audio thread takes up its next render sequence.
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { render (*runtime); return countersA->instancesAlive.load() == 0; }));
}

TEST_F (HostedPluginRuntimeLoadingTest, ASavedStateIsRestoredIntoBothInstancesAndAnEmptyOneIntoNeither)
{
    // Fresh load: only the canonical copy writes a state, into the render instance.
    ASSERT_TRUE (loadAndWait (describe ("fake:a")).succeeded);
    EXPECT_EQ (countersA->setStateCalls.load(), 1);

    juce::MemoryBlock savedState;
    {
        // The inner scope ends the stream before the block is used. JUCE's MemoryOutputStream may
        // leave the block larger than its contents and trims it in its destructor.
        juce::MemoryOutputStream stream (savedState, false);
        stream.writeInt (0x464b5354);
        stream.writeInt (1);
        stream.writeFloat (0.9f);
    }

    Completions completions;
    runtime->loadAsync (describe ("fake:a"), savedState, completions.record(), false);
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return completions.arrived(); }));
    ASSERT_TRUE (completions.results[0].succeeded);
    // The first load accounts for one call. The second adds one for each of the two configured
    // instances and one for the canonical copy, which gives four.
    EXPECT_EQ (countersA->setStateCalls.load(), 1 + 3);   // both configurations, then the canonical copy
}

TEST_F (HostedPluginRuntimeLoadingTest, AnInstallOffTheMessageThreadWaitsForItOrFailsLeavingTheCurrentChild)
{
    ASSERT_TRUE (loadAndWait (describe ("fake:a")).succeeded);
    const auto installedSerial = runtime->getCurrentChildSerial();

    FakePluginSpec spec;
    spec.name = "fake:b";
    spec.uniqueId = 2;
    const auto countersB = format->registerPlugin ("fake:b", spec);
    const auto description = describe ("fake:b");

    // Runs the synchronous load on a worker while this thread keeps pumping. Joining straight away
    // would block the message thread that the worker needs for the installation.
    const auto loadOnWorkerThread = [&]
    {
        LoadResult result;
        std::atomic<bool> done { false };
        std::thread worker ([&]
        {
            result = runtime->loadSynchronously (description, {});
            done = true;
        });
        EXPECT_TRUE (test::pumpMessagesUntil ([&] { return done.load(); }));
        // Joining makes the worker's write to result visible here before it is returned.
        worker.join();
        return result;
    };

    runtime->refuseMessageThreadSynchronisationForTesting (true);
    const auto refused = loadOnWorkerThread();
    EXPECT_FALSE (refused.succeeded);
    EXPECT_EQ (refused.message, "Could not synchronise child installation with the message thread.");
    EXPECT_EQ (refused.childSerial, 0u);
    EXPECT_EQ (runtime->getCurrentChildSerial(), installedSerial);
    // Both instances had been created, so the refusal came at the installation step, and the line
    // below checks that they were destroyed again.
    EXPECT_EQ (countersB->instancesCreated.load(), 2);
    EXPECT_EQ (countersB->instancesAlive.load(), 0);

    runtime->refuseMessageThreadSynchronisationForTesting (false);
    const auto installed = loadOnWorkerThread();
    ASSERT_TRUE (installed.succeeded) << installed.message;
    EXPECT_EQ (runtime->getCurrentPluginName(), "fake:b");
    EXPECT_TRUE (test::pumpMessagesUntil ([&] { return countersA->instancesAlive.load() == 0; }));
}

TEST_F (HostedPluginRuntimeLoadingTest, LoadSynchronouslyInstallsAnAudibleChild)
{
    // No onRenderPrepared handler is set and markRenderReady is never called in this test, yet the
    // first block after the load must already sound.
    runtime->prepare (loadingSampleRateHz, loadingBlockSamples, 2);
    const auto result = runtime->loadSynchronously (describe ("fake:a"), {});
    ASSERT_TRUE (result.succeeded) << result.message;
    EXPECT_EQ (render (*runtime).level, loadingLevelA);
}

//==============================================================================
juce::MemoryBlock fakeStateWithGain (float gain)
{
    // Two integers and the gain, the same layout that the saved state test writes by hand. A later
    // test compares this block with the state the runtime reports, so it has to match the fake's
    // own format byte for byte.
    juce::MemoryBlock state;
    juce::MemoryOutputStream stream (state, false);
    stream.writeInt (0x464b5354);
    stream.writeInt (1);
    stream.writeFloat (gain);
    return state;
}

TEST_F (HostedPluginRuntimeLoadingTest, AProjectRestoreLoadExpectsTheRestoredProgramAndStateUntilTheWindowCloses)
{
    // A load chosen by file opens no window.
    ASSERT_TRUE (loadAndWait (describe ("fake:a")).succeeded);
    // A program of -1 means that no window is open.
    EXPECT_EQ (runtime->getPostRestoreExpectation().program, -1);

    const auto savedState = fakeStateWithGain (0.9f);
    Completions completions;
    // The last argument is what differs from the load above: true marks a project restore and
    // opens the window.
    runtime->loadAsync (describe ("fake:a"), savedState, completions.record(), true);
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return completions.arrived(); }));
    ASSERT_TRUE (completions.results[0].succeeded) << completions.results[0].message;

    const auto open = runtime->getPostRestoreExpectation();
    EXPECT_EQ (open.program, 0);
    EXPECT_TRUE (open.restoreFlag);
    EXPECT_FALSE (open.settled);
    EXPECT_EQ (open.state, savedState);
    EXPECT_NE (open.instance, nullptr);

    // The window closes by itself, some 500 ms after it was armed.
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return runtime->getPostRestoreExpectation().program == -1; }, 3000));
    const auto closed = runtime->getPostRestoreExpectation();
    EXPECT_FALSE (closed.restoreFlag);
    EXPECT_TRUE (closed.state.isEmpty());
    EXPECT_EQ (closed.instance, nullptr);
}

TEST_F (HostedPluginRuntimeLoadingTest, FinalizingAProjectRestoreReArmsTheWindowForTheCurrentAuthoringInstanceOnly)
{
    // Nothing to expect without a child.
    runtime->finalizeProjectStateRestore();
    EXPECT_EQ (runtime->getPostRestoreExpectation().program, -1);

    Completions completions;
    runtime->loadAsync (describe ("fake:a"), fakeStateWithGain (0.9f), completions.record(), true);
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return completions.arrived(); }));
    ASSERT_TRUE (completions.results[0].succeeded);
    // The window opened by the load must be gone first, otherwise the checks for -1 below could
    // not tell a refused arming from an old window.
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return runtime->getPostRestoreExpectation().program == -1; }, 3000));

    // An instance that is not the runtime's authoring instance arms nothing.
    const auto stranger = std::make_shared<test::FakePluginInstance> (FakePluginSpec {}, "fake:a", std::make_shared<FakePluginCounters>());
    // The arguments would be plausible for a real child, so the instance's identity is the reason
    // for refusing. The null instance in the next call must be turned down as well.
    runtime->armPostEditorMountExpectation (stranger, 0, fakeStateWithGain (0.1f));
    runtime->armPostEditorMountExpectation (nullptr, 0, fakeStateWithGain (0.1f));
    EXPECT_EQ (runtime->getPostRestoreExpectation().program, -1);

    // The owner's finalisation expects the authoring instance's current program and state; the
    // restore flag keeps the value the window closed with.
    runtime->finalizeProjectStateRestore();
    const auto rearmed = runtime->getPostRestoreExpectation();
    EXPECT_EQ (rearmed.program, 0);
    // Nobody passes a state to finalizeProjectStateRestore. The gain of 0.9 is read back from the
    // authoring instance, which shows that the load restored it there.
    EXPECT_EQ (rearmed.state, fakeStateWithGain (0.9f));
    EXPECT_NE (rearmed.instance, nullptr);
    EXPECT_FALSE (rearmed.restoreFlag);
    EXPECT_FALSE (rearmed.settled);

    // Taking the child out closes the window at once.
    runtime->clear();
    // Checked without pumping, so clear() itself must close the window rather than leave it to the
    // timer.
    EXPECT_EQ (runtime->getPostRestoreExpectation().program, -1);
    EXPECT_FALSE (runtime->getPostRestoreExpectation().restoreFlag);
}

//==============================================================================
TEST (HostedPluginRuntimeLoadingVst3, TheTestInstrumentLoadsSilentlyAndSoundsAfterTheOwnersConfirmation)
{
    // A plain TEST with its own runtime, because the fixture would add the fake format. Here the
    // description comes from the bundle on disk.
    HostedPluginRuntime runtime;
    const auto descriptions = runtime.findDescriptionsForFile (test::testInstrumentBundle());
    ASSERT_FALSE (descriptions.empty());
    ASSERT_EQ (descriptions.front().pluginFormatName, "VST3");

    runtime.onRenderPrepared = [] (Token, HostedPluginRuntime::PluginSnapshot) {};
    runtime.prepare (loadingSampleRateHz, loadingBlockSamples, 2);

    Completions completions;
    runtime.loadAsync (descriptions.front(), {}, completions.record(), false);
    ASSERT_TRUE (test::pumpMessagesUntil ([&] { return completions.arrived(); }));
    ASSERT_TRUE (completions.results[0].succeeded) << completions.results[0].message;
    EXPECT_TRUE (runtime.hasPlugin());
    // Loaded and prepared, but the owner has not confirmed yet. The checks here look only at
    // whether a block was rendered, not at its level.
    EXPECT_FALSE (render (runtime).rendered);

    runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
    EXPECT_TRUE (render (runtime).rendered);
}
} // namespace
} // namespace quenova
