/*
 * Lets a test watch and steer a plug-in child at the moments when a host deals with it. Each hook
 * is an optional std::function that the child calls if the test has set one: while the editor is
 * built, one message turn later, after a state is applied and on destruction. Parameters are
 * handed to the processor, which owns them, while the child keeps raw pointers so that tests can
 * reach them by index. Program and values are atomics, and the state is written and read in one
 * fixed order. A static count shared by all children shows whether a host has let go of them.
 */
#pragma once

#include "support/StubPluginInstance.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>

namespace quenova::test
{
/** A child plug-in for the hosted-editor, mount and learn tests: two parameters with stable IDs
    ("cutoff" 0.5, "res" 0.25), one without ("anonymous"), three programs, a state of the values
    and the program, and an optional editor. `onEditorShown` runs a message-thread turn after the
    editor is created, as a real editor that pushes its own values once it is up.
    Threads: message thread; the parameters may be written from any thread.
*/
class EditorTestChild final : public StubPluginInstance
{
public:
    class Parameter final : public juce::HostedAudioProcessorParameter
    {
    public:
        // The initial value is stored as given; only setValue limits later ones.
        Parameter (juce::String stableId, juce::String parameterName, float initial)
            : id (std::move (stableId)), name (std::move (parameterName)), value (initial) {}

        juce::String getParameterID() const override { return id; }
        float getValue() const override { return value.load(); }
        // Values outside the normalised range are pulled to its nearest end, so 1.5 is stored as
        // 1.0 and -0.2 as 0.0.
        void setValue (float newValue) override { value.store (juce::jlimit (0.0f, 1.0f, newValue)); }
        float getDefaultValue() const override { return 0.0f; }
        juce::String getName (int maximumLength) const override { return name.substring (0, maximumLength); }
        juce::String getLabel() const override { return {}; }
        float getValueForText (const juce::String& text) const override { return text.getFloatValue(); }

    private:
        const juce::String id, name;
        std::atomic<float> value;
    };

    class Editor final : public juce::AudioProcessorEditor
    {
    public:
        explicit Editor (EditorTestChild& owner) : juce::AudioProcessorEditor (owner) { setSize (200, 120); }
        // JUCE needs an editor to report its deletion, otherwise the processor would go on holding
        // it as its active editor.
        ~Editor() override { processor.editorBeingDeleted (this); }
    };

    explicit EditorTestChild (bool withEditor = true) : StubPluginInstance (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
                                                       ownsEditor (withEditor)
    {
        ownParameters[0] = addOwnParameter ("cutoff", "Cutoff", 0.5f);
        ownParameters[1] = addOwnParameter ("res", "Resonance", 0.25f);
        ownParameters[2] = addOwnParameter ("", "Anonymous", 0.0f);
        liveInstances().fetch_add (1);
    }

    ~EditorTestChild() override
    {
        // The hook runs before the count drops and before any member is destroyed, so it can still
        // read this child and finds it included in liveInstances().
        if (onDestroyed)
            onDestroyed();

        liveInstances().fetch_sub (1);
    }

    // The count is a function-local static, so this header needs no separate definition and every
    // child in the program shares one number. It covers all children alive at the time, so a test
    // compares against zero only when no other child exists.
    static std::atomic<int>& liveInstances()
    {
        static std::atomic<int> count { 0 };
        return count;
    }

    // Static, so a test can have the description without building a child, which would raise the
    // live count.
    static juce::PluginDescription describe()
    {
        juce::PluginDescription description;
        description.name = "Editor Test Child";
        description.pluginFormatName = "Test";
        description.fileOrIdentifier = "editor-test-child";
        description.uniqueId = 77;
        description.isInstrument = true;
        description.numOutputChannels = 2;
        return description;
    }

    void fillInPluginDescription (juce::PluginDescription& description) const override { description = describe(); }
    const juce::String getName() const override { return "Editor Test Child"; }

    bool hasEditor() const override { return ownsEditor; }

    // The two hooks differ in timing: onEditorCreated runs synchronously before the Editor object
    // exists, while onEditorShown is only posted here and runs on a later turn of the message
    // loop, once the caller has its editor. Without an editor neither hook fires.
    juce::AudioProcessorEditor* createEditor() override
    {
        if (! ownsEditor)
            return nullptr;

        if (onEditorCreated)
            onEditorCreated (*this);

        // The hook is copied into the message, so assigning another one afterwards does not change
        // what this turn runs.
        if (onEditorShown)
            juce::MessageManager::callAsync ([this, shown = onEditorShown] { shown (*this); });

        return new Editor (*this);
    }

    int getNumPrograms() override { return 3; }
    int getCurrentProgram() override { return program.load(); }

    void setCurrentProgram (int index) override
    {
        // Stored before the host is told, so a listener that asks for the current program during
        // the notification gets the new one.
        program.store (index);
        updateHostDisplay (ChangeDetails().withProgramChanged (true));
    }

    void getStateInformation (juce::MemoryBlock& destination) override
    {
        // With false the stream replaces what the block held. The layout is a 4-byte program index
        // followed by 4 bytes for each parameter in list order, which setStateInformation relies
        // on.
        juce::MemoryOutputStream stream (destination, false);
        stream.writeInt (program.load());

        for (auto* parameter : getParameters())
            stream.writeFloat (parameter->getValue());
    }

    // Restores the program silently, unlike setCurrentProgram, but announces each parameter value
    // to the listeners.
    void setStateInformation (const void* data, int size) override
    {
        juce::MemoryInputStream stream (data, static_cast<size_t> (size), false);
        program.store (stream.readInt());

        // A short state leaves the remaining parameters as they are: 8 bytes restore the program
        // and the first parameter only.
        for (auto* parameter : getParameters())
            if (! stream.isExhausted())
                parameter->setValueNotifyingHost (stream.readFloat());

        if (onStateApplied)
            onStateApplied();
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.clear(); }

    // An index outside 0 to 2 throws std::out_of_range; a negative one becomes a huge size_t and
    // throws too.
    Parameter& parameter (int index) { return *ownParameters.at (static_cast<size_t> (index)); }

    std::function<void (EditorTestChild&)> onEditorShown;
    /** Runs inside createEditor, as an editor that pushes its values while it is built. */
    std::function<void (EditorTestChild&)> onEditorCreated;
    std::function<void()> onDestroyed;
    /** Runs at the end of every setStateInformation. */
    std::function<void()> onStateApplied;

private:
    Parameter* addOwnParameter (const char* id, const char* name, float initial)
    {
        auto parameter = std::make_unique<Parameter> (id, name, initial);
        // The raw pointer is taken before ownership moves to the processor, and stays valid as
        // long as the processor keeps the parameter.
        auto* raw = parameter.get();
        addHostedParameter (std::move (parameter));
        return raw;
    }

    std::array<Parameter*, 3> ownParameters {};
    const bool ownsEditor;
    std::atomic<int> program { 0 };
};
} // namespace quenova::test
