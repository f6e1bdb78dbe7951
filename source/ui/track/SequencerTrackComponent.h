#pragma once

#include "engine/PatternMasks.h"
#include "model/StepMask.h"
#include "model/StepVocabulary.h"
#include "processor/ModulationRoute.h"
#include "ui/kit/ContextHelpText.h"
#include "ui/kit/RotarySlider.h"
#include "ui/kit/SequencerStepButton.h"
#include "ui/kit/TrackButtons.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace quenova
{
class LookAndFeel;

/** What the name and open-editor buttons ask for. */
enum class TrackAction : int { load = 0, openEditor = 1 };
/** What the ADD TRACK menu, the remove and the duplicate buttons ask for. */
enum class TrackMutationAction : int { insertInstrumentTrackAfter = 0, insertSampleTrackAfter = 1, remove = 2, duplicate = 3 };
enum class TrackMixAction : int { solo = 0, mute = 1 };
enum class TrackPageMenuAction : int { copy = 0, paste = 1, clear = 2 };

/** One track's row: the 32 steps of the shown page, its page strip, its track buttons and its
    volume and pan knobs.

    Message thread only; it owns no timer. A view: it holds no processor. The editor pushes the
    track's state in through the setters on every tick; each compares before it stores and
    repaints only what changed (a step's button plus 6 pixels, the whole row past 8 steps or on a
    page switch). What the user does leaves through the callback members, which the editor wires
    once; an unset callback makes its control do nothing. Children and state are public because
    the editor's drag brush and tick read them. */
class SequencerTrackComponent : public juce::Component,
                                public juce::FileDragAndDropTarget,
                                public HelpTrackKindSource
{
public:
    static constexpr int columnCount = 32;
    static constexpr int pageButtonCount = 8;

    struct TrailEntry
    {
        int step = -1;
        int framesLeft = 0;   // editor ticks until the faded outline is gone
    };

    SequencerTrackComponent (int trackNumber, LookAndFeel&);
    ~SequencerTrackComponent() override;

    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;

    // Layout, pages and lengths
    void updateActionButtons();
    void updatePageStrip();
    void showPage (int page, bool hold);
    void setPatternLengths (int visibleLength, int patternLength);
    int getShownPage() const noexcept { return shownPage; }

    // Track kind and browsing
    void setSampleTrack (bool isSample);
    bool isSampleTrack() const noexcept { return sampleTrack; }
    bool showsSampleTrackForHelp() const noexcept override { return sampleTrack; }
    void setHostedPluginPresent (bool present);
    void setSampleBrowseState (bool available, bool enabled);

    // Display
    void setPlaybackState (int playingStep, int editTargetStep, StepMask lockedSteps);
    void setInspectorState (bool inspectorShowsTrack, int lastSelectedStep, StepMask overriddenSteps, StepMask selectedSteps);
    void setEnabledSteps (StepMask enabledSteps);
    void setRecordingActive (bool active);
    void setStepRecorderCursor (int step);
    void advancePlaybackTrail();
    void refreshChangedStepAreas (StepMask changedSteps);
    void setMixState (bool soloed, bool muted);
    void setMixValues (float volumeDecibels, float modulatedVolumeDecibels, int pan, int modulatedPan,
                       const TrackModulationState& modulation);
    void setPlaybackMode (PlaybackMode);
    void setPluginName (const juce::String& name);

    // Menus
    void showPageMenu (int page);
    void showAddTrackMenu();
    void showPlaybackModeMenu();
    void showPatternFillMenu();
    void toggleFollow();

    // Accessibility, note entry and sample drop
    void updateStepAccessibilityTitles();
    void updateStepAccessibilityDescriptions();
    void refreshColumnAccessibilityDescription (int column);
    bool hasHeldNoteEntryStep() const;
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    const int trackNumber;
    bool hostedPluginPresent = false;
    bool sampleTrack = false;
    LookAndFeel& lookAndFeel;

    TrackNumberButton numberButton;
    TrackPluginButton pluginButton;
    TrackIconButton openEditorButton;
    TrackIconButton previousSampleButton;
    TrackIconButton nextSampleButton;
    TrackPageFollowButton followButton;
    std::array<std::unique_ptr<TrackPageButton>, pageButtonCount> pageButtons;
    TrackMutationButton insertAfterButton;
    TrackMutationButton removeButton;
    TrackMutationButton duplicateButton;
    TrackMixButton soloButton;
    TrackMixButton muteButton;
    TrackPlaybackModeButton playbackModeButton;
    TrackPatternShiftButton shiftLeftButton;
    TrackPatternShiftButton shiftRightButton;
    TrackPatternFillButton fillButton;
    std::function<void (ModulationDestination, bool begins)> onMixGesture;
    RotarySlider volumeSlider;
    RotarySlider panSlider;
    std::array<std::unique_ptr<SequencerStepButton>, columnCount> stepButtons;
    std::array<juce::Rectangle<int>, columnCount> stepAreas;

    std::function<void (int step, StepClickAction)> onStepClick;
    std::function<bool (int step, StepBrushPhase, const juce::MouseEvent&)> onStepBrush;
    std::function<void()> onNoteEntryHoldChanged;
    std::function<void (TrackAction)> onTrackAction;
    std::function<void (const juce::File&)> onSampleFileDropped;
    std::function<void (int direction)> onSampleStep;
    std::function<void (TrackMutationAction)> onTrackMutation;
    std::function<void (TrackMixAction)> onMixAction;
    std::function<void (float decibels)> onVolumeChange;
    std::function<void (int pan)> onPanChange;
    std::function<void (ModulationDestination, int source)> onAddModulation;
    std::function<void (ModulationDestination)> onClearModulation;
    std::function<void (ModulationDestination)> onMixReset;
    std::function<void()> onPlaybackModeCycle;
    std::function<void (PlaybackMode)> onPlaybackModeSelect;
    std::function<void (PatternShiftDirection)> onPatternShift;
    std::function<void (PatternFillPreset)> onPatternFill;
    std::function<void()> onTrackSelect;
    std::function<void (TrackNumberButton&)> onTrackMenu;
    std::function<void (int page, TrackPageMenuAction)> onPageMenuAction;
    std::function<bool()> canPastePage;

    int playingStep = -1;
    int editTargetStep = -1;
    int stepRecorderCursor = -1;
    std::array<TrailEntry, 4> trail {};
    bool recordingActive = false;
    StepMask selectedSteps;
    bool inspectorShowsTrack = false;
    StepMask enabledSteps;
    StepMask lockedSteps;
    StepMask overriddenSteps;
    int visibleLength = 32;
    int patternLength = 32;
    int shownPage = 0;
    int pageCount = 1;
    bool followPlayingPage = true;
    bool pageHeld = false;
    bool sampleBrowseAvailable = false;
    bool sampleBrowseEnabled = false;
    std::uint64_t pageLayoutToken = 0;

private:
    /** What setMixValues last applied to one knob, so that an unchanged tick builds no text. */
    struct KnobDisplay
    {
        bool modulated = false;
        float baseValue = std::numeric_limits<float>::quiet_NaN();
        std::uint8_t sources = 0;
    };

    void buildChildren();
    void setUpKnob (RotarySlider&, ModulationDestination, const juce::String& suffix, const juce::String& title,
                    const juce::String& description, const juce::String& tooltip);
    void setUpStepButton (int column);
    void layOutNameAndActionButtons (int topWidth, int stripWidth);
    void layOutStepColumns (int stepsWidth);
    void updateFollowDescription();
    void updateMixDescriptions();
    void updateNumberButtonMarks();
    bool isMouseHeldOnRow() const { return isMouseButtonDown (true); }
    bool followsPlayingPageNow (int givenPlayingStep) const;
    void repaintStepColumn (int column);
    void setKnobDisplay (RotarySlider&, KnobDisplay&, bool modulated, float baseValue, std::uint8_t sources,
                         std::optional<double> shownModulatedValue, const juce::String& baseText);
    juce::String stepTitleFor (int column) const;
    juce::String componentIdFor (const juce::String& suffix) const;

    const juce::String nn;
    // The name last given to setPluginName and the track kind it was shown for: an unchanged
    // name returns before upper-casing it.
    juce::String givenPluginName;
    bool givenNameOnSampleTrack = false;
    bool givenNameShown = false;
    KnobDisplay volumeDisplay, panDisplay;
    // What the SOLO and MUTE descriptions say: a click toggles its button before the processor
    // answers, so the toggle states alone cannot tell whether the descriptions are current.
    bool soloDescribedOn = false;
    bool muteDescribedOn = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SequencerTrackComponent)
};

//==============================================================================
// The knobs' value texts, also read by their accessibility values.

/** "+3.5 dB", "0.0 dB", "-12.0 dB". */
juce::String trackVolumeText (double decibels);
/** parseDecibelsText without the minus-infinity words, limited to -24..24 dB. */
std::optional<double> parseTrackVolumeText (const juce::String&);
/** "CENTER", "L 25", "R 100" from the value rounded half to even. */
juce::String trackPanText (double pan);
/** "C", "CENTER", "CENTRE", "MID", "L n", "R n" or a bare number; limited to -100..100 before it
    is rounded half to even, so that a huge typed number cannot overflow the rounding. */
std::optional<double> parseTrackPanText (const juce::String&);
} // namespace quenova
