#pragma once

#include "model/StepVocabulary.h"
#include "processor/StepRandomizer.h"
#include "ui/kit/UiClock.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace quenova
{
class LookAndFeel;

/*  The small self-painting buttons of the track rows, the inspector and the editor header.

    Message thread only. None holds model data or calls the processor: the owner writes the
    public state, calls the update operations (which rebuild the accessibility title,
    description and tooltip) and acts on what the callbacks deliver. Each paints in the
    program's palette and pixel font; the owner keeps a mouse click from taking keyboard focus.
    Click mappings read the exact modifier flags (shift 1, ctrl 2, alt 4, command 8, left 16,
    right 32, middle 64, back 128, forward 256).
*/

/** What a track number, page or play order button delivers: a plain click (or a keyboard or
    accessibility press), a right click alone, or anything else. */
enum class TrackNumberClickAction : int { none = 0, click = 1, rightClick = 2 };
enum class TrackPageClickAction : int { none = 0, click = 1, rightClick = 2 };
enum class PlaybackModeClickAction : int { none = 0, click = 1, rightClick = 2 };
enum class NoteModeClickAction : int { none = 0, click = 1, rightClick = 2 };
enum class SamplePlaybackModeClickAction : int { none = 0, click = 1, rightClick = 2, altClick = 3 };
enum class StepSpeedClickAction : int { none = 0, click = 1, wheelDown = 2, wheelUp = 3 };
enum class RecordClickAction : int { none = 0, click = 1, altClickOrLongPress = 2, rightClick = 3 };

/** Two digits with a leading zero, as track numbers appear in every text ("01"). */
juce::String twoDigitTrackNumber (int trackNumber);

//==============================================================================
// Track row and header buttons with text or a play order icon

/** The editor header's global scale, as text ("F#-MIN-PENT", or "SCALE" with none). The owner
    uses the framework button's click. */
class ScaleSelectorButton : public juce::Button
{
public:
    ScaleSelectorButton (const juce::String& name, LookAndFeel&);
    ~ScaleSelectorButton() override;

    void setSelectedScale (std::optional<MusicalScale>);

    LookAndFeel& lookAndFeel;
    bool hasScale = false;

protected:
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScaleSelectorButton)
};

/** The two-digit track number in the selection colour, with a dot while a new instrument
    latency waits. Its owner sets its texts. */
class TrackNumberButton : public juce::Button
{
public:
    TrackNumberButton (const juce::String& name, int trackNumber, LookAndFeel&);
    ~TrackNumberButton() override;

    std::int32_t trackNumber;
    bool containsSelectedStep = false;
    bool trackSelected = false;
    bool latencyChangePending = false;
    LookAndFeel& lookAndFeel;
    std::function<void (TrackNumberClickAction)> onClickAction;

protected:
    void clicked (const juce::ModifierKeys&) override;
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TrackNumberButton)
};

/** The hosted instrument's name; the owner uses the framework button's click. */
class TrackPluginButton : public juce::Button
{
public:
    TrackPluginButton (const juce::String& name, int trackNumber, LookAndFeel&);
    ~TrackPluginButton() override;

    void setPluginName (const juce::String&);

    std::int32_t trackNumber;
    LookAndFeel& lookAndFeel;

protected:
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TrackPluginButton)
};

/** The icon of the order in which the track plays its steps. */
class TrackPlaybackModeButton : public juce::Button
{
public:
    TrackPlaybackModeButton (const juce::String& name, int trackNumber);
    ~TrackPlaybackModeButton() override;

    void updateAccessibilityText();

    std::int32_t trackNumber;
    std::uint8_t mode = 0;   // PlaybackMode; out of range reads as forward
    std::function<void (PlaybackModeClickAction)> onClickAction;

protected:
    void clicked (const juce::ModifierKeys&) override;
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TrackPlaybackModeButton)
};

/** One of a track row's eight page buttons: its number, light while shown, ringed while it
    holds the playing step, dimmed beyond the pattern length. */
class TrackPageButton : public juce::Button
{
public:
    TrackPageButton (const juce::String& name, int trackNumber, int pageIndex, LookAndFeel&);
    ~TrackPageButton() override;

    void updateAccessibilityText();

    std::int32_t trackNumber;
    std::int32_t pageIndex;   // 0-based
    LookAndFeel& lookAndFeel;
    bool shown = false;
    bool containsPlayingStep = false;
    bool beyondPatternLength = false;
    std::function<void (TrackPageClickAction)> onClickAction;

protected:
    void clicked (const juce::ModifierKeys&) override;
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TrackPageButton)
};

//==============================================================================
// Icon and toggle buttons of a track row; the owner uses the framework button's click

/** Kind 0 the open-editor icon, 1 a left chevron (previous sample), 2 a right chevron. */
class TrackIconButton : public juce::Button
{
public:
    TrackIconButton (const juce::String& name, int kind);
    ~TrackIconButton() override;

    std::int32_t kind;

protected:
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TrackIconButton)
};

/** Kind 0 a plus (insert a track after), 1 a minus (remove), 2 two squares (duplicate). */
class TrackMutationButton : public juce::Button
{
public:
    TrackMutationButton (const juce::String& name, int kind);
    ~TrackMutationButton() override;

    std::int32_t kind;

protected:
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TrackMutationButton)
};

/** The solo or mute toggle: its label on the active colour while on. Each click toggles it. */
class TrackMixButton : public juce::Button
{
public:
    TrackMixButton (const juce::String& label, const juce::String& name, juce::Colour activeColour);
    ~TrackMixButton() override;

    /** Sets the toggle state without a notification; nothing when it is already so. */
    void setActive (bool);

    juce::String label;
    juce::Colour activeColour;

protected:
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TrackMixButton)
};

/** The page-follow toggle ("F"); its owner makes clicks toggle it. */
class TrackPageFollowButton : public juce::Button
{
public:
    explicit TrackPageFollowButton (const juce::String& name);
    ~TrackPageFollowButton() override;

    /** Sets the toggle state without a notification; nothing when it is already so. */
    void setActive (bool);

protected:
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TrackPageFollowButton)
};

/** An arrow that shifts the track's pattern one step left or right. */
class TrackPatternShiftButton : public juce::Button
{
public:
    TrackPatternShiftButton (PatternShiftDirection, int trackNumber);
    ~TrackPatternShiftButton() override;

    PatternShiftDirection direction;

protected:
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TrackPatternShiftButton)
};

/** The FILL button. */
class TrackPatternFillButton : public juce::Button
{
public:
    TrackPatternFillButton (const juce::String& name, LookAndFeel&);
    ~TrackPatternFillButton() override;

    LookAndFeel& lookAndFeel;

protected:
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TrackPatternFillButton)
};

//==============================================================================
// The editor header's transport buttons

/** The undo (direction 0) or redo (1) arrow; the owner enables it only while a step exists. */
class HistoryButton : public juce::Button
{
public:
    explicit HistoryButton (const juce::String& name);
    ~HistoryButton() override;

    std::uint32_t direction = 0;

protected:
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HistoryButton)
};

/** PLY: lit while the play switch is on, blinking in step with `blinkPhase` while a change
    waits for its bar line. */
class PlayButton : public juce::Button
{
public:
    explicit PlayButton (const juce::String& name);
    ~PlayButton() override;

    /** Whether the surface is lit as the state stands. */
    bool isLit() const noexcept { return pending ? blinkPhase == playOn : playOn; }

    bool playOn = false;
    bool pending = false;
    bool blinkPhase = false;

protected:
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlayButton)
};

/** REC (or STP for the step recorder). A plain left press held 500 ms delivers the Alt-click's
    action while still held, and its release then delivers nothing. */
class RecordButton : public juce::Button
{
public:
    explicit RecordButton (const juce::String& name);
    ~RecordButton() override;

    /** Whether the surface is lit as the state stands. */
    bool isLit() const noexcept { return (displayState == 2 || displayState == 3) ? blinkOn : displayState == 1; }

    std::int32_t displayState = 0;   // 0 off, 1 armed, 2 recording, 3 step recorder
    bool blinkOn = false;
    bool longPressFired = false;
    std::function<void (RecordClickAction)> onClickAction;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

protected:
    void clicked (const juce::ModifierKeys&) override;
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    void longPressElapsed();

    OneShotDelay longPressDelay;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RecordButton)
};

//==============================================================================
// The inspector's mode buttons

/** RETRIG, TIE or SLIDE (sample tracks: RETRIG or TIE). */
class TrackNoteModeButton : public juce::Button
{
public:
    explicit TrackNoteModeButton (const juce::String& name);
    ~TrackNoteModeButton() override;

    void updateAccessibilityText();
    /** Stores both; on a change refreshes the texts, repaints and announces the new title. */
    void setDisplayedMode (NotePlaybackMode, bool isSampleTrack);

    std::uint8_t mode = 0;   // NotePlaybackMode
    bool sampleTrack = false;
    std::function<void (NoteModeClickAction)> onClickAction;

protected:
    void clicked (const juce::ModifierKeys&) override;
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TrackNoteModeButton)
};

/** The sample playback mode as an icon, green while the selected steps override it. */
class SamplePlaybackModeButton : public juce::Button
{
public:
    explicit SamplePlaybackModeButton (const juce::String& name);
    ~SamplePlaybackModeButton() override;

    void updateAccessibilityText();
    /** Stores the three, refreshes the texts every time and repaints when one changed. */
    void setDisplayedMode (SamplePlaybackMode, bool overridden, bool mixedModes);

    std::uint8_t mode = 0;   // SamplePlaybackMode
    bool stepOverride = false;
    bool mixed = false;
    std::function<void (SamplePlaybackModeClickAction, SamplePlaybackMode)> onClickAction;

protected:
    void clicked (const juce::ModifierKeys&) override;
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SamplePlaybackModeButton)
};

/** The track's step speed, with the modulated speed beside it when a route moves it; the
    wheel steps through the speeds. */
class TrackStepSpeedButton : public juce::Button
{
public:
    explicit TrackStepSpeedButton (const juce::String& name);
    ~TrackStepSpeedButton() override;

    void updateAccessibilityText();
    /** Each stores its value (a speed of 25 or more as 18); on a change refreshes the texts,
        repaints and announces the new title. A new base speed also restarts the wheel's
        accumulated movement. */
    void setStepSpeed (StepSpeed);
    void setEffectiveStepSpeed (StepSpeed);
    void setModulationAssigned (bool);

    std::uint8_t baseStepSpeed = defaultStepSpeed;
    std::uint8_t effectiveStepSpeed = defaultStepSpeed;
    bool modulationAssigned = false;
    std::function<void (StepSpeedClickAction)> onClickAction;
    float wheelAccumulator = 0.0f;   // smooth-wheel movement not yet turned into steps

    /** Never passed on to a parent, so a surrounding view does not scroll under the button. */
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

protected:
    void clicked (const juce::ModifierKeys&) override;
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    void showChange();
    void deliverWheelSteps (int count, StepSpeedClickAction);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TrackStepSpeedButton)
};

/** The track's audio output bus: MAIN or OUT n, marked while unavailable. */
class TrackAudioOutputButton : public juce::Button
{
public:
    explicit TrackAudioOutputButton (const juce::String& name);
    ~TrackAudioOutputButton() override;

    void updateAccessibilityText();
    /** Stores both and refreshes the texts; on a change repaints and announces the new title. */
    void setOutput (int bus, bool isAvailable);

    std::int32_t outputBus = 0;   // 0 the main bus, n extra bus n
    bool available = false;
    /** Called for a left or right click without keys (or a keyboard press) only. It hides the
        framework button's onClick, which would fire for every click: set this one. */
    std::function<void()> onClick;

protected:
    void clicked (const juce::ModifierKeys&) override;
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TrackAudioOutputButton)
};
} // namespace quenova
