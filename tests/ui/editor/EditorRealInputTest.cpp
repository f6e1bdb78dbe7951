#include "model/SampleTestFixtures.h"
#include "processor/PluginStateFormat.h"
#include "support/DesktopWindow.h"
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"
#include "support/Vst3HostHarness.h"
#include "ui/editor/XTestInput.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

// The product's editor in a host, used as a user does: the test host loads the probe bundle (the
// product's processor and editor, with calls that say where a control is on the screen), shows
// its editor in a real window and presses it with X input through XTest. Only the positions come
// from the editor's component tree; every action is an X event. At 120 BPM and 48 kHz a 1/16
// step lasts 6000 samples.

namespace quenova::test
{
namespace
{
    constexpr double realInputRateHz = 48000.0;
    constexpr int realInputBlockSamples = 512;
    constexpr int realInputSamplesPerStep = 6000;

    /** The probe module's exported calls, found in the already loaded module. */
    class RealInputProbe
    {
    public:
        RealInputProbe()
        {
            const auto binaries = juce::File (sequencerProbeBundle()).getChildFile ("Contents")
                                      .findChildFiles (juce::File::findFiles, true, "*.so");

            if (binaries.size() == 1 && library.open (binaries.getFirst().getFullPathName()))
            {
                makeSampleTrackFunction = reinterpret_cast<int (*) (int, const void*, int, const int*, int)> (
                    library.getFunction ("quenovaProbeMakeSampleTrack"));
                screenBoundsFunction = reinterpret_cast<int (*) (const char*, int*)> (library.getFunction ("quenovaProbeScreenBounds"));
                menuRowFunction = reinterpret_cast<int (*) (const char*, int*)> (library.getFunction ("quenovaProbeMenuRowScreenBounds"));
                openMenuCountFunction = reinterpret_cast<int (*)()> (library.getFunction ("quenovaProbeOpenMenuCount"));
                volumeFunction = reinterpret_cast<int (*) (int, float*)> (library.getFunction ("quenovaProbeTrackVolumeDecibels"));
                gestureDepthFunction = reinterpret_cast<int (*)()> (library.getFunction ("quenovaProbeHostGestureDepth"));
                navigateFunction = reinterpret_cast<int (*) (int)> (library.getFunction ("quenovaProbeNavigateHistory"));
            }
        }

        bool isOpen() const noexcept
        {
            return makeSampleTrackFunction != nullptr && screenBoundsFunction != nullptr && menuRowFunction != nullptr
                && openMenuCountFunction != nullptr && volumeFunction != nullptr && gestureDepthFunction != nullptr
                && navigateFunction != nullptr;
        }

        /** Track `track` becomes a sample track of a 2000-sample block of 0.5 on `steps`. */
        bool makeSampleTrack (int track, std::vector<int> steps)
        {
            const auto wav = makeFloatWav ({ std::vector<float> (2000, 0.5f) }, static_cast<std::uint32_t> (realInputRateHz));
            return makeSampleTrackFunction (track, wav.getData(), static_cast<int> (wav.getSize()), steps.data(),
                                            static_cast<int> (steps.size()))
                   == 1;
        }

        juce::Rectangle<int> screenBounds (const juce::String& componentId) const
        {
            int xywh[4] = {};
            return screenBoundsFunction (componentId.toRawUTF8(), xywh) == 1 ? juce::Rectangle<int> (xywh[0], xywh[1], xywh[2], xywh[3])
                                                                             : juce::Rectangle<int>();
        }

        juce::Rectangle<int> menuRow (const juce::String& label) const
        {
            int xywh[4] = {};
            return menuRowFunction (label.toRawUTF8(), xywh) == 1 ? juce::Rectangle<int> (xywh[0], xywh[1], xywh[2], xywh[3])
                                                                  : juce::Rectangle<int>();
        }

        bool isMenuOpen() const { return openMenuCountFunction() > 0; }

        int hostGestureDepth() const { return gestureDepthFunction(); }
        /** The editor's undo (-1) or redo (+1); false when there is nothing to step to. */
        bool navigateHistory (int direction) const { return navigateFunction (direction) == 1; }

        float trackVolumeDecibels (int track) const
        {
            float decibels = -1000.0f;
            volumeFunction (track, &decibels);
            return decibels;
        }

    private:
        juce::DynamicLibrary library;
        int (*makeSampleTrackFunction) (int, const void*, int, const int*, int) = nullptr;
        int (*screenBoundsFunction) (const char*, int*) = nullptr;
        int (*menuRowFunction) (const char*, int*) = nullptr;
        int (*openMenuCountFunction)() = nullptr;
        int (*volumeFunction) (int, float*) = nullptr;
        int (*gestureDepthFunction)() = nullptr;
        int (*navigateFunction) (int) = nullptr;
    };

    /** Samples at which a sample voice starts: it fades in from silence, so its step's sample is
        the silent one just before the first sound. */
    std::vector<int> realInputOnsets (const juce::AudioBuffer<float>& buffer)
    {
        std::vector<int> result;
        bool sounding = false;

        for (int sample = 0; sample < buffer.getNumSamples(); ++sample)
        {
            const auto now = std::abs (buffer.getSample (0, sample)) > 1.0e-6f;

            if (now && ! sounding)
                result.push_back (sample - 1);

            sounding = now;
        }

        return result;
    }

    /** What the editor's undo history gives back of a host save: the plug-in's document without
        its host-undo revision (each step through the history is a new revision for the host) and
        without the play switch (which the history leaves alone), then its sample bytes. Empty when
        the save does not parse. */
    juce::MemoryBlock realInputSavedProject (const juce::MemoryBlock& hostState)
    {
        const auto hostXml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize()));
        const auto* componentElement = hostXml != nullptr ? hostXml->getChildByName ("IComponent") : nullptr;
        juce::MemoryBlock component;

        if (componentElement == nullptr || ! component.fromBase64Encoding (componentElement->getAllSubText()))
            return {};

        const auto framing = pluginState::readFraming (component.getData(), component.getSize());
        const auto document = framing.has_value() ? pluginState::parseXml (component.getData(), *framing) : nullptr;

        if (document == nullptr)
            return {};

        document->removeAttribute ("hostUndoRevision");
        document->removeAttribute ("play");
        juce::MemoryOutputStream project;
        project << document->toString();
        project.write (static_cast<const char*> (component.getData()) + framing->assetDataOffset,
                       component.getSize() - framing->assetDataOffset);
        return project.getMemoryBlock();
    }

    juce::String realInputStepId (int track, int step)
    {
        return "track-" + juce::String (track + 1).paddedLeft ('0', 2) + "-step-" + juce::String (step + 1).paddedLeft ('0', 2);
    }

    struct EditorRealInputTest : public ::testing::Test
    {
        void SetUp() override
        {
            ASSERT_TRUE (input.isAvailable()) << "the X display offers no XTest extension";
            ASSERT_TRUE (host.isLoaded());
            ASSERT_TRUE (probe.isOpen());
            play = host.findParameter ("Play");
            ASSERT_NE (play, nullptr);

            // The host stands still until a test starts it.
            auto transport = host.transport();
            transport.playing = false;
            host.setTransport (transport);
        }

        // The host's window leaves the desktop as it is deleted: taken off first, its embedding
        // would keep a dangling peer for the focus change that hiding it causes.
        void TearDown() override { host.closeEditor(); }

        /** Shows the host's window of the editor on the display and waits until it is drawn and
            holds the focus. */
        void openEditorWindow()
        {
            ASSERT_TRUE (host.openEditor());
            hostWindow = host.getEditor();
            ASSERT_NE (hostWindow, nullptr);
            hostWindow->setTopLeftPosition (0, 0);
            ASSERT_TRUE (showOnDesktopWithFocus (*hostWindow));
            const auto firstStep = boundsOf (realInputStepId (0, 0));
            ASSERT_FALSE (firstStep.isEmpty()) << "the editor never showed its first step";
        }

        /** Where the editor shows the control, waiting until it shows it. */
        juce::Rectangle<int> boundsOf (const juce::String& componentId)
        {
            juce::Rectangle<int> bounds;
            pumpMessagesUntil ([&] { return ! (bounds = probe.screenBounds (componentId)).isEmpty(); });
            return bounds;
        }

        /** Drags from the control's centre by `offset` pixels with real X input. */
        void dragOn (const juce::String& componentId, juce::Point<int> offset)
        {
            const auto bounds = boundsOf (componentId);
            ASSERT_FALSE (bounds.isEmpty()) << componentId << " is not shown";
            pointAt (bounds.getCentre());
            input.drag (bounds.getCentre(), bounds.getCentre() + offset, 12);
            settle();
        }

        /** Clicks the row of the open menu that shows `label`, and waits until the menu closes. */
        void chooseFromMenu (const juce::String& label)
        {
            juce::Rectangle<int> row;
            ASSERT_TRUE (pumpMessagesUntil ([&] { return ! (row = probe.menuRow (label)).isEmpty(); }))
                << "no menu shows " << label;
            clickAt (row.getCentre());
            ASSERT_TRUE (pumpMessagesUntil ([&] { return ! probe.isMenuOpen(); })) << "the menu stayed open";
            settle();
        }

        /** Clicks the control with real X input and lets the editor handle it. */
        void clickOn (const juce::String& componentId, XTestInput::Button button = XTestInput::Button::left)
        {
            const auto bounds = boundsOf (componentId);
            ASSERT_FALSE (bounds.isEmpty()) << componentId << " is not shown";
            clickAt (bounds.getCentre(), button);
        }

        /** Moves the pointer there and lets the window under it take the crossing before a
            press: a press that follows at once can reach a window that has not seen the pointer
            enter, and be lost (a menu call-out under a window manager loses it). */
        void pointAt (juce::Point<int> screenPosition)
        {
            input.moveTo (screenPosition);
            pumpMessagesFor (150);
        }

        void clickAt (juce::Point<int> screenPosition, XTestInput::Button button = XTestInput::Button::left)
        {
            pointAt (screenPosition);
            input.click (screenPosition, button);
            settle();
        }

        /** Lets both sides of the X connection and the editor's timers catch up; also parks the
            pointer far from where the next click lands, so two clicks never make a double click. */
        void settle()
        {
            pumpMessagesFor (60);
            input.moveTo ({ 2, 2 });
            pumpMessagesFor (340);
        }

        /** Waits until the project the host saves is `expected`. */
        bool savedProjectBecomes (const juce::MemoryBlock& expected)
        {
            return pumpMessagesUntil ([&] { return realInputSavedProject (host.getState()) == expected; });
        }

        void pressPlayWhileTheHostStandsStill()
        {
            ASSERT_LT (play->getValue(), 0.5f);
            clickOn ("editor-play");
            ASSERT_TRUE (pumpMessagesUntil ([&] { return play->getValue() >= 0.5f; })) << "PLAY did not switch on";
        }

        /** The host starts from the song start and plays `samples`. */
        juce::AudioBuffer<float> playFromStart (int samples)
        {
            auto transport = host.transport();
            transport.playing = true;
            transport.ppqPosition = 0.0;
            transport.timeInSamples = 0;
            host.setTransport (transport);
            auto output = host.render (samples, realInputBlockSamples);
            transport.playing = false;
            transport.ppqPosition = 0.0;
            transport.timeInSamples = 0;
            host.setTransport (transport);
            host.processBlock (realInputBlockSamples);
            return output;
        }

        /** The Play parameter off, as the host would restore it, before the editor opens. */
        void switchPlayOff()
        {
            play->setValueNotifyingHost (0.0f);
            host.processBlock (realInputBlockSamples);
        }

        XTestInput input;
        Vst3HostHarness host { sequencerProbeBundle(), realInputRateHz, realInputBlockSamples };
        RealInputProbe probe;
        juce::AudioProcessorParameter* play = nullptr;
        juce::Component* hostWindow = nullptr;
    };
} // namespace

TEST_F (EditorRealInputTest, ClickedStepsSoundOnTheSamplesTheirPositionsImplyOncePlayIsPressed)
{
    switchPlayOff();
    ASSERT_TRUE (probe.makeSampleTrack (0, {}));
    openEditorWindow();

    for (const int step : { 0, 4, 9, 14 })
        clickOn (realInputStepId (0, step));

    pressPlayWhileTheHostStandsStill();
    const auto output = playFromStart (16 * realInputSamplesPerStep);
    EXPECT_EQ (realInputOnsets (output), (std::vector<int> { 0, 4 * realInputSamplesPerStep, 9 * realInputSamplesPerStep,
                                                             14 * realInputSamplesPerStep }));
}

TEST_F (EditorRealInputTest, DraggingTheVolumeKnobDownLowersTheRenderedLevelByWhatItSet)
{
    ASSERT_TRUE (probe.makeSampleTrack (0, { 0 }));
    openEditorWindow();
    const auto before = playFromStart (2 * realInputSamplesPerStep).getMagnitude (0, 0, 2 * realInputSamplesPerStep);
    ASSERT_GT (before, 0.1f);

    dragOn ("track-01-volume", { 0, 60 });
    const auto decibels = probe.trackVolumeDecibels (0);
    EXPECT_LT (decibels, -1.0f) << "a drag down lowers the volume";

    const auto after = playFromStart (2 * realInputSamplesPerStep).getMagnitude (0, 0, 2 * realInputSamplesPerStep);
    EXPECT_NEAR (juce::Decibels::gainToDecibels (after / before), decibels, 0.05f);
}

TEST_F (EditorRealInputTest, AStepMenuChoiceAndTheUndoAndRedoButtonsGiveBackTheSavedStates)
{
    ASSERT_TRUE (probe.makeSampleTrack (0, {}));
    // The probe made the track behind the history's back; a project the host restores starts it.
    host.setState (host.getState());
    openEditorWindow();
    const auto beforeEdit = realInputSavedProject (host.getState());
    ASSERT_FALSE (beforeEdit.isEmpty());

    clickOn (realInputStepId (0, 3), XTestInput::Button::right);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return probe.isMenuOpen(); })) << "a right click opens the step menu";
    chooseFromMenu ("ENABLE");
    const auto afterEdit = realInputSavedProject (host.getState());
    ASSERT_NE (afterEdit, beforeEdit);
    EXPECT_EQ (realInputOnsets (playFromStart (8 * realInputSamplesPerStep)), std::vector<int> { 3 * realInputSamplesPerStep });

    clickOn ("history-undo");
    EXPECT_TRUE (savedProjectBecomes (beforeEdit)) << "undo gives back the state before the edit";
    EXPECT_TRUE (realInputOnsets (playFromStart (8 * realInputSamplesPerStep)).empty());

    clickOn ("history-redo");
    EXPECT_TRUE (savedProjectBecomes (afterEdit)) << "redo gives back the state after it";
    EXPECT_EQ (realInputOnsets (playFromStart (8 * realInputSamplesPerStep)), std::vector<int> { 3 * realInputSamplesPerStep });
}

TEST_F (EditorRealInputTest, AMacroRoutedToTheTrackVolumeInTheMatrixChangesTheLevelAsItMoves)
{
    ASSERT_TRUE (probe.makeSampleTrack (0, { 0 }));
    openEditorWindow();
    const auto levelNow = [this] { return playFromStart (2 * realInputSamplesPerStep).getMagnitude (0, 0, 2 * realInputSamplesPerStep); };

    clickOn ("modulation-matrix-toggle");
    clickOn ("mod-matrix-add-route");
    clickOn ("mod-route-destination");
    chooseFromMenu ("VOL");
    dragOn ("mod-route-amount", { 0, -80 });
    const auto routed = levelNow();

    dragOn ("modulation-source-1", { 0, -100 });
    const auto raised = levelNow();
    EXPECT_GT (juce::Decibels::gainToDecibels (raised / routed), 1.0f) << "MOD 1 up raises the track's volume";

    dragOn ("modulation-source-1", { 0, 200 });
    EXPECT_LT (juce::Decibels::gainToDecibels (levelNow() / raised), -1.0f) << "and down lowers it";
}

//==============================================================================
// The fuzz: a seeded stream of random X input into the editor while the host renders, saves,
// restores and steps through the history now and then. The stream depends on the seed alone, so a
// failing seed replays it (the test logs every event; scripts/fuzz-editor runs many seeds and keeps
// the failing ones). QUENOVA_EDITOR_FUZZ_SEED and QUENOVA_EDITOR_FUZZ_EVENTS override the short
// run's fixed seed and length.

namespace
{
    int editorFuzzEnvironmentNumber (const char* name, int fallback)
    {
        const auto text = juce::SystemStats::getEnvironmentVariable (name, {});
        return text.containsOnly ("0123456789") && text.isNotEmpty() ? text.getIntValue() : fallback;
    }

    /** Counts the parameter gestures the plug-in sends its host (message thread). */
    struct EditorFuzzGestureCount final : public juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { ++begun; }
        void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override { ++ended; }

        int begun = 0;
        int ended = 0;
    };

    struct EditorRealInputFuzz : public EditorRealInputTest
    {
        void runStream (int seed, int events)
        {
            juce::Random random (seed);
            std::vector<juce::MemoryBlock> saves;

            for (int event = 0; event < events; ++event)
            {
                const auto what = describeAndSend (random, saves);
                std::fprintf (stderr, "editor fuzz seed %d event %d: %s\n", seed, event, what.toRawUTF8());
                pumpMessagesFor (25);
                host.processBlock (realInputBlockSamples);

                if (::testing::Test::HasFatalFailure())
                    return;
            }
        }

        juce::Point<int> anywhere (juce::Random& random) const
        {
            const auto area = hostWindow->getScreenBounds().reduced (1);
            return { area.getX() + random.nextInt (area.getWidth()), area.getY() + random.nextInt (area.getHeight()) };
        }

        /** Sends one random event and says what it was. */
        juce::String describeAndSend (juce::Random& random, std::vector<juce::MemoryBlock>& saves)
        {
            using Button = XTestInput::Button;
            struct NamedKey { unsigned long symbol; const char* name; };
            static constexpr NamedKey keys[] = { { XK_Escape, "Escape" }, { XK_Return, "Return" }, { XK_Tab, "Tab" },
                                                 { XK_Left, "Left" }, { XK_Right, "Right" }, { XK_Up, "Up" },
                                                 { XK_Down, "Down" }, { XK_BackSpace, "BackSpace" }, { XK_Delete, "Delete" },
                                                 { XK_space, "space" }, { XK_z, "z" }, { XK_a, "a" }, { XK_1, "1" },
                                                 { XK_minus, "minus" } };
            static constexpr NamedKey typed[] = { { XK_0, "0" }, { XK_1, "1" }, { XK_5, "5" }, { XK_9, "9" },
                                                  { XK_period, "." }, { XK_minus, "-" }, { XK_a, "a" }, { XK_b, "b" } };
            const auto at = anywhere (random);
            const auto where = " at " + at.toString();
            const auto roll = random.nextInt (100);

            if (roll < 24)
            {
                pointAt (at);
                input.click (at);
                return "click" + where;
            }

            if (roll < 30)
            {
                pointAt (at);
                input.click (at);
                input.click (at);
                return "double click" + where;
            }

            if (roll < 40)
            {
                pointAt (at);
                input.click (at, Button::right);
                return "right click" + where;
            }

            if (roll < 52)
            {
                const auto to = random.nextBool() ? juce::Point<int> (at.x, anywhere (random).y) : anywhere (random);
                pointAt (at);
                input.drag (at, to, 1 + random.nextInt (16));
                return "drag" + where + " to " + to.toString();
            }

            if (roll < 55)
            {
                pointAt (at);
                input.press (Button::left);
                input.click (at, Button::right);
                input.release (Button::left);
                return "chord" + where;
            }

            if (roll < 62)
            {
                const auto up = random.nextBool();
                const auto notches = 1 + random.nextInt (5);
                pointAt (at);

                for (int i = 0; i < notches; ++i)
                    input.click (at, up ? Button::wheelUp : Button::wheelDown);

                return juce::String (up ? "wheel up " : "wheel down ") + juce::String (notches) + where;
            }

            if (roll < 67)
            {
                const auto modifier = random.nextBool() ? XK_Shift_L : XK_Control_L;
                pointAt (at);
                input.pressKey (modifier);
                input.click (at);
                input.releaseKey (modifier);
                return juce::String (modifier == XK_Shift_L ? "shift" : "ctrl") + " click" + where;
            }

            if (roll < 77)
            {
                const auto& key = keys[random.nextInt (static_cast<int> (std::size (keys)))];
                input.tapKey (key.symbol);
                return "key " + juce::String (key.name);
            }

            if (roll < 83)
            {
                juce::String text;

                for (int i = 1 + random.nextInt (4); --i >= 0;)
                {
                    const auto& key = typed[random.nextInt (static_cast<int> (std::size (typed)))];
                    input.tapKey (key.symbol);
                    text << key.name;
                }

                input.tapKey (XK_Return);
                return "typed \"" + text + "\" and Return";
            }

            if (roll < 86)
            {
                const auto width = 1000 + random.nextInt (900);
                const auto height = 300 + random.nextInt (700);
                hostWindow->setSize (width, height);
                return "host resizes the window to " + juce::String (width) + "x" + juce::String (height);
            }

            if (roll < 91)
            {
                playFromStart (4 * realInputBlockSamples);
                return "host plays four blocks";
            }

            if (roll < 95)
            {
                saves.push_back (host.getState());
                return "host saves";
            }

            if (roll < 97 && ! saves.empty())
            {
                const auto index = random.nextInt (static_cast<int> (saves.size()));
                host.setState (saves[static_cast<std::size_t> (index)]);
                historyBases.push_back (realInputSavedProject (saves[static_cast<std::size_t> (index)]));
                return "host restores save " + juce::String (index);
            }

            const auto direction = random.nextBool() ? -1 : 1;
            probe.navigateHistory (direction);
            return direction < 0 ? "undo" : "redo";
        }

        /** Lets go of every button and key the stream may have left down and closes what it left
            open, as a user who stops would. */
        void letGo()
        {
            for (auto button : { XTestInput::Button::left, XTestInput::Button::middle, XTestInput::Button::right })
                input.release (button);

            for (auto key : { XK_Shift_L, XK_Control_L })
                input.releaseKey (key);

            for (int i = 0; i < 3; ++i)
            {
                input.tapKey (XK_Escape);
                pumpMessagesFor (100);
            }

            pumpMessagesFor (500);
        }

        /** Where undoing all the way may end: the start, or a project the host restored, which
            restarts the history when the history does not know it. */
        std::vector<juce::MemoryBlock> historyBases;
    };
} // namespace

TEST_F (EditorRealInputFuzz, ASeededStreamOfRandomInputLeavesTheProjectWholeAndEveryGestureClosed)
{
    const auto seed = editorFuzzEnvironmentNumber ("QUENOVA_EDITOR_FUZZ_SEED", 20261217);
    const auto events = editorFuzzEnvironmentNumber ("QUENOVA_EDITOR_FUZZ_EVENTS", 200);
    SCOPED_TRACE ("replay with QUENOVA_EDITOR_FUZZ_SEED=" + std::to_string (seed) + " QUENOVA_EDITOR_FUZZ_EVENTS="
                  + std::to_string (events));

    ASSERT_TRUE (probe.makeSampleTrack (0, { 0, 4, 8, 12 }));
    host.setState (host.getState());
    openEditorWindow();
    const auto start = realInputSavedProject (host.getState());
    ASSERT_FALSE (start.isEmpty());
    EditorFuzzGestureCount gestures;
    host.plugin().addListener (&gestures);

    runStream (seed, events);
    letGo();

    EXPECT_TRUE (pumpMessagesUntil ([&] { return probe.hostGestureDepth() == 0; })) << "a host-state gesture stayed open";
    EXPECT_EQ (gestures.ended, gestures.begun) << "the host saw a parameter gesture begin that never ended";
    host.plugin().removeListener (&gestures);

    int steps = 0;

    while (steps < 1000 && probe.navigateHistory (-1))
    {
        ++steps;
        pumpMessagesFor (5);
    }

    // The history keeps 256 nodes at most: past that its oldest steps are gone by design.
    if (steps < 255)
    {
        historyBases.push_back (start);
        EXPECT_TRUE (pumpMessagesUntil ([&]
        {
            const auto now = realInputSavedProject (host.getState());
            return std::find (historyBases.begin(), historyBases.end(), now) != historyBases.end();
        })) << "undoing all the way (" << steps << " steps) did not return to the start or a restored project";
    }

    const auto saved = host.getState();
    host.setState (saved);
    EXPECT_TRUE (pumpMessagesUntil ([&] { return host.getState() == saved; })) << "the saved state did not restore byte for byte";
}
} // namespace quenova::test
