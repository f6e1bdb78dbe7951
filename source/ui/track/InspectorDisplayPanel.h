#pragma once

#include "engine/TrackEngine.h"
#include "model/StepMask.h"
#include "processor/ModulationRoute.h"
#include "processor/StepRandomizer.h"
#include "ui/kit/ContextHelpText.h"
#include "ui/kit/RotarySlider.h"
#include "ui/kit/TrackButtons.h"
#include "ui/track/SampleWaveformDisplay.h"
#include "ui/track/WelcomeTypewriter.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>

namespace quenova
{
class LookAndFeel;

/** Stale-result guard of the inspector's track menus: the shown track (-1: a step target or
    none) and a revision raised whenever it changes. */
struct MenuToken
{
    std::int32_t trackIndex = -1;
    std::uint64_t revision = 0;

    friend bool operator== (const MenuToken&, const MenuToken&) = default;
};

/** What a selection of several steps looks like: the steps and which values differ among them. */
struct InspectorMultiStepDisplay
{
    StepMask selectedSteps;
    bool noteMixed = false, lengthMixed = false, velocityMixed = false, probabilityMixed = false,
         startMixed = false, lowCutMixed = false, highCutMixed = false;

    friend bool operator== (const InspectorMultiStepDisplay&, const InspectorMultiStepDisplay&) = default;
};

/** Sample fades in basis points of the region: shown, stored, and their marks. */
struct InspectorSampleFadeDisplay
{
    std::int32_t fadeIn = 0, fadeOut = 0, baseFadeIn = 0, baseFadeOut = 0;
    bool fadeInOverridden = false, fadeOutOverridden = false, fadeInMixed = false, fadeOutMixed = false;

    friend bool operator== (const InspectorSampleFadeDisplay&, const InspectorSampleFadeDisplay&) = default;
};

/** Sample length in millionths of the region, shown and stored; -1 on instrument tracks. */
struct InspectorSampleLengthDisplay
{
    std::int32_t lengthMillionths = -1;
    std::int32_t baseLengthMillionths = -1;
};

/** The editor's inspector: shows and edits the selected track, step or steps (NOTE, LENGTH,
    VELOCITY, PROB, cuts, sample region and fades, TR LENGTH, SPEED, NOTE MODE, OUTPUT) with
    overridden, modulated and mixed marks, the sample waveform, and a welcome animation while
    nothing is selected.

    Message thread only. A view: it holds no processor. The editor pushes every value in through
    setTarget and the display setters and receives every edit through the callback members;
    the panel never changes a value on its own. Menus answered late check a token captured when
    they opened and do nothing once the shown target moved on.
*/
class InspectorDisplayPanel : public juce::Component,
                              public juce::Timer,
                              public HelpTrackKindSource
{
public:
    struct AppliedTarget
    {
        std::int32_t trackIndex = -1, focusStep = -1, note = 0, length = 0, velocity = 0, probability = 0,
                     baseNote = 0, baseLength = 0, lengthSync = -1, baseLengthSync = -1, startSync = -1,
                     baseStartSync = -1;
        double bpm = 120.0;
        SamplePlaybackMode samplePlaybackMode = SamplePlaybackMode::oneShot;
        std::int32_t baseVelocity = 0, baseProbability = 0, start = 0, baseStart = 0;
        InspectorSampleFadeDisplay fades;
        std::int32_t lengthMillionths = 0, baseLengthMillionths = 0;
        NotePlaybackMode notePlaybackMode = NotePlaybackMode::retrig;
        StepSpeed trackStepSpeed = defaultStepSpeed, stepSpeed = defaultStepSpeed;
        std::int32_t patternLength = 0, basePatternLength = 0;
        bool noteOverridden = false, lengthOverridden = false, velocityOverridden = false,
             probabilityOverridden = false, startOverridden = false;
        std::int32_t lowCut = 20, highCut = 20000, baseLowCut = 20, baseHighCut = 20000;
        bool lowCutOverridden = false, highCutOverridden = false;
        std::array<std::uint8_t, 11> sourceMasks {};   // see SourceField
        std::int32_t scaleCode = 0;
        bool sampleTrack = false;
        InspectorMultiStepDisplay multiStep;

        /** Every field equal, the tempo bit for bit. */
        bool sameAs (const AppliedTarget&) const noexcept;
    };

    enum SourceField : int
    {
        noteSources, lengthSources, velocitySources, probabilitySources, startSources, fadeInSources,
        fadeOutSources, lowCutSources, highCutSources, patternLengthSources, stepSpeedSources
    };

    explicit InspectorDisplayPanel (LookAndFeel&);
    ~InspectorDisplayPanel() override;

    //==============================================================================
    // Target
    void setTarget (int trackIndex, int focusStep, int note, int length, int velocity, int baseNote, int baseLength,
                    int lengthSync, int baseLengthSync, int startSync, int baseStartSync, double bpm,
                    SamplePlaybackMode samplePlaybackMode, int baseVelocity, int start, int baseStart,
                    NotePlaybackMode notePlaybackMode, StepSpeed trackStepSpeed, StepSpeed stepSpeed,
                    int patternLength, int basePatternLength, bool noteOverridden, bool lengthOverridden,
                    bool velocityOverridden, bool startOverridden, int lowCut, int highCut, int baseLowCut,
                    int baseHighCut, bool lowCutOverridden, bool highCutOverridden,
                    const TrackModulationState& modulation, int scaleCode, bool sampleTrack,
                    const InspectorMultiStepDisplay& multiStep, const InspectorSampleFadeDisplay& fades,
                    const InspectorSampleLengthDisplay& sampleLength, int probability, int baseProbability,
                    bool probabilityOverridden);
    void clearTarget();

    void setSampleDisplay (const TrackEngine::SampleDisplayState&);
    void setSampleView (std::uint64_t sampleKey, SampleWaveformDisplay::ViewRange);
    void setSamplePlaybackModeDisplay (SamplePlaybackMode, bool overridden, bool mixed);
    void setAudioOutputDisplay (int bus, bool available);

    int linkedLengthMillionths (const AppliedTarget&, int syncIndex) const;
    int linkedStartMillionths (const AppliedTarget&, int syncIndex) const;

    /** The shown target is on a sample track; the hover help reads it. */
    bool isTargetOnSampleTrack() const noexcept { return appliedTargetValid && appliedTarget.sampleTrack; }
    bool showsSampleTrackForHelp() const noexcept override { return isTargetOnSampleTrack(); }

    //==============================================================================
    // Callbacks out (each does nothing while empty)
    void setNoteValueCallback (std::function<void (int)>);
    void setLengthValueCallback (std::function<void (int)>);
    void setVelocityValueCallback (std::function<void (int)>);
    void setProbabilityValueCallback (std::function<void (int)>);
    void setStartValueCallback (std::function<void (int)>);
    void setFadeInValueCallback (std::function<void (int)>);
    void setFadeOutValueCallback (std::function<void (int)>);
    void setPatternLengthValueCallback (std::function<void (int)>);
    void setToneValueCallback (std::function<void (StepToneKind, int)>);
    void setToneClearCallback (std::function<void (StepToneKind)>);
    void setModulationCallbacks (std::function<void (ModulationDestination, int)> add,
                                 std::function<void (ModulationDestination)> clear);
    void dispatchStepSpeedClearModulation();

    void showStepSpeedMenu();
    void showNoteModeMenu();

    //==============================================================================
    void resized() override;
    void paint (juce::Graphics&) override;
    void timerCallback() override;
    /** Moves the welcome animation on; repaints only its text line, only when it changed. */
    void advanceWelcomeText (int elapsedMs);
    /** Whether the window the panel lies in is on the screen, as the panel's owner last found it
        (asking the window costs a round trip to the X server on Linux; true until told
        otherwise). The welcome animation's timer stops while the window is off the screen and
        starts again, the animation where it was, when it shows again with nothing selected. */
    void setWindowOnScreen (bool onScreen);

    /** Whether the mouse holds a knob (a held knob keeps the user's value); tests replace it. */
    std::function<bool (const juce::Component&)> isKnobHeld;
    /** Sees every repaint of the welcome line (tests). */
    std::function<void (juce::Rectangle<int>)> onWelcomeLineRepaint;

    //==============================================================================
    // Members, in the order the panel is built
    LookAndFeel& lookAndFeel;
    juce::Label trackContextLabel, contextLabel;
    juce::Label noteLabel, lengthLabel, velocityLabel, probabilityLabel, startLabel, fadeInLabel, fadeOutLabel,
                lowCutLabel, highCutLabel, noteModeLabel, stepSpeedLabel, patternLengthLabel, audioOutputLabel;
    std::function<void (StepParameterKind, bool began)> parameterGestureCallback;
    std::function<void (int)> lengthSyncCallback;
    std::function<void (int)> startSyncCallback;
    std::function<void (StepToneKind, bool began)> toneGestureCallback;
    std::function<void (bool began)> patternLengthGestureCallback;
    RotarySlider patternLengthSlider, noteSlider, lengthSlider, velocitySlider, probabilitySlider, startSlider,
                 fadeInSlider, fadeOutSlider, lowCutSlider, highCutSlider;
    SampleWaveformDisplay sampleWaveform;
    SamplePlaybackModeButton samplePlaybackModeButton { "Sample playback mode" };
    TrackNoteModeButton noteModeButton { "Track note mode" };
    TrackStepSpeedButton stepSpeedButton { "Track step speed" };
    TrackAudioOutputButton audioOutputButton { "Track audio output" };
    std::function<void (NotePlaybackMode)> noteModeCallback;
    std::function<void (SamplePlaybackMode, bool clearStepOverrides)> samplePlaybackModeCallback;
    std::function<void (juce::Component& anchor)> samplePlaybackModeMenuCallback;
    std::uint64_t targetRevision = 0;
    std::function<void (StepSpeed)> stepSpeedCallback;
    std::function<void (StepParameterKind, StepRandomizationScope, StepRandomizationConstraint,
                        StepNoteRandomizationRange)> randomizeCallback;
    bool hasTarget = false;
    bool deferredRefresh = false;
    bool lengthRangeIsSample = false;
    juce::Rectangle<int> dividerBounds;
    MenuToken noteModeMenuToken, stepSpeedMenuToken, audioOutputMenuToken;
    std::function<void (juce::Component& anchor)> audioOutputMenuCallback;
    std::uint8_t stepSpeedModulationSources = 0;
    std::function<void (ModulationDestination, int source)> modulationAddCallback;
    std::function<void (ModulationDestination)> modulationClearCallback;
    AppliedTarget appliedTarget;
    bool appliedTargetValid = false;
    WelcomeTypewriter welcomeTypewriter;
    std::uint32_t welcomeLastTickMs = 0;
    bool windowOnScreen = true;
    std::uint64_t selectionRevision = 0;
    TrackEngine::SampleDisplayState sampleDisplay;
    std::uint64_t sampleViewKey = 0;
    std::function<void (std::uint64_t sampleKey, SampleWaveformDisplay::ViewRange)> sampleViewCallback;

private:
    struct KnobDisplay
    {
        bool overridden = false, modulated = false;
        double shownValue = 0.0;
        juce::String baseText;
    };

    // Construction
    void setUpCaption (juce::Label&, const juce::String& text, const juce::String& id);
    void setUpKnob (RotarySlider&, const juce::String& title, const juce::String& id, const juce::String& description,
                    const juce::String& tooltip);
    void setUpKnobs();
    void setUpKnobTexts();
    void setUpKnobActions();
    void setUpButtons();
    void setInstrumentLengthRange();

    // Target
    std::array<RotarySlider*, 10> valueKnobs() noexcept;
    bool knobHeld (const RotarySlider&) const;
    void closeValueEntries();
    void updateMenuTokens (int owner, bool hadTarget);
    void updateKnobContexts (const AppliedTarget&);
    void updateVisibility (const AppliedTarget&);
    void updateKindTexts (bool sampleTrack);
    void updateContextLabels (const AppliedTarget&);
    void updateKnobValues (const AppliedTarget&);
    void updateLiveDisplays (const AppliedTarget&);
    void updateMixedMarks (const AppliedTarget&);
    void updateAccessibilityDescription (const AppliedTarget&);
    void applyLiveDisplay (RotarySlider&, juce::Label&, const KnobDisplay&);
    void resetKnobMarks();
    double linkedStartOrBase (const AppliedTarget&, int syncIndex) const;
    bool sampleUsable() const noexcept;

    // Actions
    void handleNoteModeClick (NoteModeClickAction);
    void handleStepSpeedClick (StepSpeedClickAction);
    void handleNoteModeResult (int itemId, MenuToken captured, bool capturedSampleTrack);
    void handleStepSpeedResult (int itemId, MenuToken captured);
    void handleSamplePlaybackModeClick (SamplePlaybackModeClickAction, SamplePlaybackMode);
    void handleAudioOutputClick();
    std::optional<double> snapLengthDrag (double proportion);
    std::optional<double> snapStartDrag (double proportion);
    juce::String lengthValueText (double value) const;
    juce::String startValueText (double value) const;
    std::optional<double> parseLengthText (const juce::String&) const;

    // Sample display
    void updateSampleWaveformDisplay();

    // Welcome
    juce::Rectangle<int> welcomeLineBounds() const;
    void repaintWelcomeLine();
    static std::uint32_t welcomeNowMs();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InspectorDisplayPanel)
};
} // namespace quenova
