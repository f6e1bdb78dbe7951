#include "model/SampleTestFixtures.h"
#include "processor/PluginStateFormat.h"
#include "support/DesktopWindow.h"
#include "support/FixtureBundles.h"
#include "support/MessagePump.h"
#include "support/Vst3HostHarness.h"
#include "ui/editor/XTestInput.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <cmath>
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
            }
        }

        bool isOpen() const noexcept
        {
            return makeSampleTrackFunction != nullptr && screenBoundsFunction != nullptr && menuRowFunction != nullptr
                && openMenuCountFunction != nullptr && volumeFunction != nullptr;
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

    /** The project a host save holds: the plug-in's document without its host-undo revision (each
        step through the editor's history is a new revision for the host), then its sample bytes.
        Empty when the save does not parse. */
    juce::MemoryBlock savedProject (const juce::MemoryBlock& hostState)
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
        juce::MemoryOutputStream project;
        project << document->toString();
        project.write (static_cast<const char*> (component.getData()) + framing->assetDataOffset,
                       component.getSize() - framing->assetDataOffset);
        return project.getMemoryBlock();
    }

    juce::String stepId (int track, int step)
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
            const auto firstStep = boundsOf (stepId (0, 0));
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
            return pumpMessagesUntil ([&] { return savedProject (host.getState()) == expected; });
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
        clickOn (stepId (0, step));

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
    const auto beforeEdit = savedProject (host.getState());
    ASSERT_FALSE (beforeEdit.isEmpty());

    clickOn (stepId (0, 3), XTestInput::Button::right);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return probe.isMenuOpen(); })) << "a right click opens the step menu";
    chooseFromMenu ("ENABLE");
    const auto afterEdit = savedProject (host.getState());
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
} // namespace quenova::test
