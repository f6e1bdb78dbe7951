/*
 * Checks two things with a real VST3 instrument: that a value set on the authoring instance is
 * heard from the render instance after a preparation, and that program selector parameters are
 * told apart from others. The fixture loads the instrument and makes fresh instances on request.
 * The first test hands two of them to a runtime and reads the level from the rendered samples; the
 * second passes parameters straight to the static classifier and needs no runtime.
 */
#include "hosting/HostedPluginRuntime.h"

#include "support/ChildRenderers.h"
#include "support/FakePluginFormat.h"
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"
#include "support/TestInstrumentLoader.h"

#include <gtest/gtest.h>

namespace quenova
{
namespace
{
using test::renderChildDirectly;
constexpr double vst3SampleRateHz = 48000.0;
constexpr int vst3BlockSamples = 64;

// Compares at most the first 64 characters of each name and returns the first match, or null if
// there is none, which callers check before use. The instance keeps ownership of the parameter.
juce::AudioProcessorParameter* findParameterNamed (juce::AudioPluginInstance& instance, const juce::String& name)
{
    for (auto* parameter : instance.getParameters())
        if (parameter->getName (64) == name)
            return parameter;

    return nullptr;
}

/** The real VST3 test instrument, loaded as a render and an authoring instance. */
class HostedPluginRuntimeVst3Test : public ::testing::Test
{
protected:
    // Each call makes a separate instance, so a render and an authoring child never share one.
    std::unique_ptr<juce::AudioPluginInstance> create() { return instrument.create (vst3SampleRateHz, vst3BlockSamples); }

    test::TestInstrumentLoader instrument { test::testInstrumentBundle() };
    // These two refer into the loader, so they must be declared after it.
    juce::AudioPluginFormatManager& formatManager = instrument.formatManager;
    const juce::PluginDescription& description = instrument.description;
};

// The edit is made on one instance and the sound is taken from the other, so the test passes only
// if the preparation carries the value across.
TEST_F (HostedPluginRuntimeVst3Test, APreparationPublishesTheAuthoringInstancesEditsToTheRenderChild)
{
    ASSERT_EQ (description.pluginFormatName, "VST3");

    HostedPluginRuntime runtime;
    runtime.onRenderPrepared = [&runtime] (HostedPluginRuntime::RenderPreparationToken token, HostedPluginRuntime::PluginSnapshot)
    {
        runtime.markRenderReady (token);
    };

    auto authoring = create();
    ASSERT_NE (authoring, nullptr);
    auto* level = findParameterNamed (*authoring, "Level");
    ASSERT_NE (level, nullptr);
    // Set before the pair is installed and prepared. The instrument starts at 0.5, so a render
    // child that missed the edit would play 0.5 and not 0.75.
    level->setValueNotifyingHost (0.75f);

    // The render instance comes first and the authoring instance second. Swapping them would put
    // the edit on the render side and prove nothing.
    ASSERT_TRUE (runtime.installChildPairForTesting (create(), std::move (authoring), description).succeeded);

    // JUCE's VST3 instance insists on being prepared on the message thread itself.
    runtime.prepare (vst3SampleRateHz, vst3BlockSamples, 2);
    // No messages are pumped before this check: the callback has to confirm the token while
    // prepare() is still running.
    EXPECT_TRUE (runtime.isRenderReady());

    juce::AudioBuffer<float> buffer (2, vst3BlockSamples);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);
    EXPECT_TRUE (runtime.processWithChildRenderer (buffer, midi, nullptr, renderChildDirectly));
    // The note begins at sample 0 and is held, so the last sample of both channels shows the
    // level.
    EXPECT_FLOAT_EQ (buffer.getSample (0, vst3BlockSamples - 1), 0.75f);
    EXPECT_FLOAT_EQ (buffer.getSample (1, vst3BlockSamples - 1), 0.75f);
}

TEST_F (HostedPluginRuntimeVst3Test, OnlyAVst3ProgramSelectorIsAnUnsafeProgramSelectionParameter)
{
    auto instance = create();
    ASSERT_NE (instance, nullptr);

    juce::AudioProcessorParameter* programParameter = nullptr;

    // Searches by ID, which needs the hosted parameter type; the cast gives null for other types
    // and they are passed over.
    for (auto* parameter : instance->getParameters())
        if (const auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter); hosted != nullptr
                                                                                                 && hosted->getParameterID() == "1886548852")
            programParameter = parameter;

    auto* levelParameter = findParameterNamed (*instance, "Level");
    ASSERT_NE (programParameter, nullptr);
    ASSERT_NE (levelParameter, nullptr);

    // The first call has the right parameter and ID. The second has neither, and the third shows
    // that a matching ID does not help when the parameter is null.
    EXPECT_TRUE (HostedPluginRuntime::isUnsafeProgramSelectionParameter (*instance, programParameter, "1886548852"));
    EXPECT_FALSE (HostedPluginRuntime::isUnsafeProgramSelectionParameter (*instance, levelParameter, "level"));
    EXPECT_FALSE (HostedPluginRuntime::isUnsafeProgramSelectionParameter (*instance, nullptr, "1886548852"));

    // Under another ID it is still recognised by what it is: a discrete "Program" parameter with
    // one step per program, whose value and text name the current program.
    for (const auto program : { 0, 2 })
    {
        // The ID "7" matches nothing, so the answer must come from the parameter's behaviour. Two
        // programs are tried because its value and text have to follow the current one.
        instance->setCurrentProgram (program);
        EXPECT_TRUE (HostedPluginRuntime::isUnsafeProgramSelectionParameter (*instance, programParameter, "7")) << program;
    }

    // Pitch Mode gets the same neutral ID, so being another parameter of the same instrument is
    // not enough.
    EXPECT_FALSE (HostedPluginRuntime::isUnsafeProgramSelectionParameter (*instance, findParameterNamed (*instance, "Pitch Mode"), "7"));

    // The same ID on a plug-in of another format selects nothing.
    test::FakePluginSpec spec;
    // Both the ID and the name match a VST3 program selector, which leaves the plug-in's format as
    // the reason for the answer.
    spec.parameters = { { "1886548852", "Program", 0.0f } };
    test::FakePluginInstance fake (spec, "fake", std::make_shared<test::FakePluginCounters>());
    EXPECT_FALSE (HostedPluginRuntime::isUnsafeProgramSelectionParameter (fake, fake.getParameters()[0], "1886548852"));
}
} // namespace
} // namespace quenova
