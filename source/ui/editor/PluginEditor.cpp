/*
 * Builds the plugin's editor window, wires its controls to the processor and takes both apart
 * again. The constructor runs the setUp functions, creates the track sessions, sets the size and
 * only then starts the timer. The macro and output knobs share one set of value and drag handlers
 * and are told apart by a slot number; the inspector's knobs use a slot numbering of their own.
 * Gestures opened on the processor must each be closed once, by the drag end or by
 * endOpenGestures(), which the destructor calls before the sessions and their rows go.
 */
#include "ui/editor/PluginEditor.h"

#include "ui/kit/UiHelpers.h"

#include <cmath>
#include <sstream>

/*  Implementation notes

    Teardown order matters: the timer and the asynchronous update stop first so that no tick runs
    into a half-destroyed editor; the header knobs are detached from the editor (a slider deleted
    in the middle of a drag sends its drag end from its destructor, when the members declared
    after it are gone; the rows, the inspector and the matrix detach their own knobs); every
    gesture the editor opened on the processor is then closed before any member dies, since no
    drag end will; the hosted editor windows are dismounted while the controllers still exist.
*/

namespace quenova
{
namespace
{
// Both names are keys in a button's property set, so code that reads the flags has to use exactly
// the same strings.
const juce::Identifier staticSurfaceProperty { "quenovaStaticButtonSurface" };
const juce::Identifier focusOutlineProperty { "quenovaShowButtonFocusOutline" };

// The text is set without notification, so no label listener takes the set-up for an edit. The
// empty border gives the text the label's full bounds; JUCE's default border would inset it.
void setUpLabel (juce::Label& label, const juce::String& text, const juce::String& id, const juce::Font& font,
                 juce::Justification justification, juce::Colour colour)
{
    label.setText (text, juce::dontSendNotification);
    label.setComponentID (id);
    label.setFont (font);
    label.setJustificationType (justification);
    label.setColour (juce::Label::textColourId, colour);
    label.setBorderSize ({});
}

// The background is the same in both states, so the text colour alone tells on from off.
void setFlatButtonColours (juce::TextButton& button, juce::Colour textOff, juce::Colour textOn)
{
    button.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff1c1c1c));
    button.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xff1c1c1c));
    button.setColour (juce::TextButton::textColourOffId, textOff);
    button.setColour (juce::TextButton::textColourOnId, textOn);
}

// Title and description go to accessibility clients such as screen readers. The hover tooltip is
// separate and has to be set on its own.
void setTexts (juce::Component& component, const juce::String& id, const juce::String& title,
               const juce::String& description)
{
    component.setComponentID (id);
    component.setTitle (title);
    component.setDescription (description);
}
} // namespace

// An editor without tracks still gets the height of one row, and many tracks stop at
// maximumHeight, beyond which the viewport has to scroll.
int PluginEditor::defaultHeightFor (int trackCount) noexcept
{
    return juce::jmin (maximumHeight, juce::jmax (1, trackCount) * rowPitch + 262);
}

PluginEditor::PluginEditor (PluginProcessor& processorToEdit)
    : juce::AudioProcessorEditor (processorToEdit),
      processor (processorToEdit),
      hostedEditorController (processorToEdit),
      instrumentLoadController (processorToEdit, hostedEditorController),
      parameterLearnController (processorToEdit, makeLearnHost()),
      // The kit's help window has no flag of its own to switch: it asks the editor's.
      helpTooltipWindow (*this, [this] { return helpModeOn; }, false)
{
    // NaN compares unequal to every number, itself included, so no real source value can match an
    // entry before one has been stored.
    shownModulationSourceValues.fill (std::numeric_limits<float>::quiet_NaN());
    setUpControllers();

    setLookAndFeel (&lookAndFeel);
    // The help window gets the look-and-feel explicitly, and the destructor takes it away from
    // both components again.
    helpTooltipWindow.setLookAndFeel (&lookAndFeel);
    setOpaque (true);

    setUpHeaderLabels();
    setUpScaleButton();
    setUpInspector();
    setUpMatrixToggle();
    setUpMacroKnobs();
    setUpMatrixPanel();
    setUpOutput();
    setUpTrackList();
    setUpHistoryAndTransportButtons();

    rebuildTrackSessions();
    // Events recorded before this editor existed are dropped, so that they are not taken for fresh
    // input. This has to happen before the first timerCallback() below.
    discardQueuedRecorderEvents();
    // Read after the sessions were rebuilt, so the stored revision belongs to the layout they were
    // built for.
    knownTopologyGeneration = processor.getTrackLayoutRevision();
    updateInspectorSelection();
    refreshInspector();

    setResizable (true, false);
    setResizeLimits (minimumWidth, minimumHeight, maximumWidth, maximumHeight);
    // setSize() leads to resized(), so it comes after all children are set up and the limits are
    // known.
    setSize (defaultWidth, defaultHeightFor (processor.getTrackCount()));

    // The packet already in the processor counts as seen, so a note played before the window
    // opened is not taken for a new one. The acquire load pairs with a release store by the
    // writing thread.
    seenNoteEntryPacket = processor.lastNoteOn.load (std::memory_order_acquire);
    startTimer (tickMilliseconds);
    // One tick is run by hand so that the window does not show its set-up values until the first
    // timer interval has passed.
    timerCallback();
}

PluginEditor::~PluginEditor()
{
    stopTimer();
    cancelPendingUpdate();

    for (auto& knob : modulationSourceKnobs)
        knob.detachOwnerCallbacks();

    outputKnob.detachOwnerCallbacks();
    endOpenGestures();
    // The recorder state lives in the processor, which outlives the editor. Left on, it would stay
    // set with no window to control it.
    processor.setRecorder (RecorderMode::off, -1);
    processor.noteEntryHold.store (false, std::memory_order_release);
    recorderIdleTicks = 0;

    // An open recording holds a host gesture of its own, which endOpenGestures() does not cover,
    // so it is closed here to keep begins and ends paired.
    if (recorderGestureOpen)
    {
        recorderGestureOpen = false;
        processor.endHostStateChangeGesture (false);
    }

    parameterLearnController.finish (false, false);

    for (int i = 0; i < static_cast<int> (trackSessions.size()); ++i)
        hostedEditorController.dismount (i, trackSessions[static_cast<std::size_t> (i)].hostedEditor, true);

    // The edit targets are addressed by track index, so they are cleared only while the sessions
    // still correspond to the processor's tracks.
    if (sessionsMatchProcessor())
        for (int i = 0; i < processor.getTrackCount(); ++i)
            processor.setParameterEditTarget (i, -1);

    // JUCE requires that no component still refers to a look-and-feel when it is destroyed.
    // lookAndFeel is a member, so both references are cleared here, after the tip is hidden.
    helpTooltipWindow.hideTip();
    helpTooltipWindow.setLookAndFeel (nullptr);
    setLookAndFeel (nullptr);

    // The file choosers of all sessions are released in a pass of their own, so that none is left
    // when the first session is destroyed.
    for (auto& session : trackSessions)
    {
        session.sampleChooser.reset();
        session.instrumentLoad.chooser.reset();
    }

    // The sessions die from the last to the first, each with its row last.
    while (! trackSessions.empty())
        trackSessions.pop_back();
}

// Each flag is cleared before its gesture is ended, so a second call finds nothing open in the
// brush or the inspector slots and cannot end a gesture twice.
void PluginEditor::endOpenGestures()
{
    if (stepBrush.active)
    {
        stepBrush.active = false;

        // A brush that only selects steps has no gesture open on the processor, so ending one here
        // would leave the begins and ends unbalanced.
        if (! stepBrush.selecting)
            processor.endHostStateChangeGesture (false);
    }

    // Closed now; a drag end that still comes only unblocks its slot.
    for (auto& gesture : inspectorGestures)
    {
        if (gesture.active)
        {
            gesture.active = false;
            // The knob may still be held by the mouse. The blocked mark records that its gesture
            // has already been ended, so the late drag end must not end it again.
            gesture.blocked = true;
            processor.endHostStateChangeGesture (false);
        }
    }

    closeMixGestures();
    endAutomatableDrags();
}

//==============================================================================
void PluginEditor::setUpHeaderLabels()
{
    const auto brandFont = lookAndFeel.makeExactFont (19.0f, 0.03f);
    setUpLabel (brandNameLabel, "QUENOVA", "title-brand-name", brandFont, juce::Justification::centredLeft,
                juce::Colour (0xfff2f2f2));
    setUpLabel (brandAccentLabel, "// SEQUENCER", "title-brand-accent", brandFont, juce::Justification::centredLeft,
                juce::Colour (0xffc39cff));
    setUpLabel (tempoLabel, "-- BPM", "transport-bpm", lookAndFeel.makeExactFont (12.0f, 0.0f),
                juce::Justification::centredLeft, juce::Colour (0xffffd60a));
    // Neither the label nor its children take the mouse, so clicks on the tempo go through to the
    // editor.
    tempoLabel.setInterceptsMouseClicks (false, false);

    for (auto* label : { &brandNameLabel, &brandAccentLabel, &tempoLabel })
        addAndMakeVisible (*label);
}

void PluginEditor::setUpScaleButton()
{
    scaleSelectorButton.setComponentID ("global-scale");
    scaleSelectorButton.setWantsKeyboardFocus (true);
    scaleSelectorButton.setMouseClickGrabsKeyboardFocus (false);
    // Starts with no scale selected; the button shows no particular scale until a later refresh
    // sets one.
    scaleSelectorButton.setSelectedScale (std::nullopt);
    scaleSelectorButton.onClick = [this] { showScaleSelectionMenu(); };
    addAndMakeVisible (scaleSelectorButton);
}

// Gives every inspector knob a slot in one shared numbering: 0 to 6 for the step parameters, from
// 7 on for the tone kinds, 9 for the pattern length. Only tone kinds 0 and 1 fit in between; a
// third would share slot 9 and mix up the two knobs' gestures.
void PluginEditor::setUpInspector()
{
    inspectorPanel.parameterGestureCallback = [this] (StepParameterKind kind, bool began)
    {
        // Indexed by the kind's integer value, with the order changed at the end: kind 3 goes to
        // slot 4, while kind 6 goes to slot 3. Reordering the enum or adding a kind means changing
        // this table and the bound below.
        static constexpr int slots[] = { 0, 1, 2, 4, 5, 6, 3 };
        const auto index = static_cast<int> (kind);

        // A kind outside the table is ignored for the begin and the end alike, so no gesture is
        // left half open.
        if (index >= 0 && index < 7)
            handleInspectorKnobGesture (slots[index], began);
    };
    inspectorPanel.toneGestureCallback = [this] (StepToneKind kind, bool began)
    {
        handleInspectorKnobGesture (7 + static_cast<int> (kind), began);
    };
    inspectorPanel.patternLengthGestureCallback = [this] (bool began) { handleInspectorKnobGesture (9, began); };
    setUpInspectorCallbacks();
    addAndMakeVisible (inspectorPanel);
}

void PluginEditor::setUpMatrixToggle()
{
    modulationMatrixToggle.setButtonText ("MOD");
    setTexts (modulationMatrixToggle, "modulation-matrix-toggle", "MOD MATRIX",
              "Switch between the sequencer and modulation routing table");
    modulationMatrixToggle.setTooltip ("Open or close the modulation matrix");
    setFlatButtonColours (modulationMatrixToggle, juce::Colour (0xfff2f2f2), juce::Colour (0xffc39cff));
    modulationMatrixToggle.getProperties().set (staticSurfaceProperty, true);
    // The button does not flip its own state on a click. toggleModulationMatrix() does the
    // switching, so the lit state can follow the matrix instead of the click.
    modulationMatrixToggle.setClickingTogglesState (false);
    modulationMatrixToggle.setMouseClickGrabsKeyboardFocus (false);
    modulationMatrixToggle.onClick = [this] { toggleModulationMatrix(); };
    addAndMakeVisible (modulationMatrixToggle);
}

void PluginEditor::setUpMacroKnobs()
{
    for (int i = 0; i < 8; ++i)
    {
        const auto n = juce::String (i + 1);
        auto& label = modulationSourceLabels[static_cast<std::size_t> (i)];
        setUpLabel (label, "M" + n, "modulation-source-label-" + n, lookAndFeel.makeExactFont (11.0f, 0.0f),
                    juce::Justification::centred, juce::Colour (0xffa0a0a0));
        addAndMakeVisible (label);

        // The callbacks below capture this knob by reference, which holds because it is an element
        // of a member array and keeps its address as long as the editor lives.
        auto& knob = modulationSourceKnobs[static_cast<std::size_t> (i)];
        setTexts (knob, "modulation-source-" + n, "MOD " + n, "DAW-automatable modulation source " + n);
        knob.setTooltip ("MOD " + n + " - automate from the DAW; double-click to reset");
        knob.arcColour = juce::Colour (0xffc39cff);
        knob.hoverHighlight = false;
        knob.setRange (0.0, 1.0, 0.001);
        knob.setDoubleClickReturnValue (true, 0.0, juce::ModifierKeys::noModifiers);
        // The stream prints at most six significant digits and no trailing zeros, so 0.125 shows
        // as 12.5% and rounding noise in value * 100 stays hidden. valueParser is the inverse:
        // 12.5% becomes 0.125 again.
        knob.textFromValueFunction = [] (double value)
        {
            std::ostringstream text;
            text << value * 100.0;
            return juce::String (text.str()) + "%";
        };
        knob.valueParser = [] (const juce::String& text) -> std::optional<double>
        {
            if (const auto percent = parsePercentText (text))
                return *percent / 100.0;

            // No value means that the typed text could not be read, which differs from a valid
            // entry of 0%.
            return std::nullopt;
        };

        auto* parameter = processor.getMacroSourceParameter (i);
        // The index i is the slot in the shared handlers, so macros take slots 0 to 7 and
        // outputSlot must lie outside them.
        knob.onValueChange = [this, i, &knob] { handleAutomatableValueChange (i, knob.getValue()); };
        knob.onDragStart = [this, i] { handleAutomatableDragStart (i); };
        knob.onDragEnd = [this, i] { handleAutomatableDragEnd (i); };
        // The callbacks are already attached here, so the value is set without notification.
        // Otherwise opening the editor would send a change back to the parameter it was just read
        // from.
        knob.setValue (parameter != nullptr ? parameter->get() : 0.0, juce::dontSendNotification);
        addAndMakeVisible (knob);
    }
}

void PluginEditor::setUpMatrixPanel()
{
    addAndMakeVisible (modulationMatrixPanel);
    // addAndMakeVisible() has just shown the panel, so it is hidden again: the editor opens on the
    // sequencer.
    modulationMatrixPanel.setVisible (false);
    // The panel only reports requests; the learn controller holds the session. A session can also
    // end through Escape in keyPressed(), without the panel asking for it.
    modulationMatrixPanel.onParameterLearnRequested = [this] (std::int32_t routeId, int track)
    {
        parameterLearnController.begin (routeId, track);
    };
    modulationMatrixPanel.onParameterLearnApply = [this] (std::int32_t routeId) { parameterLearnController.apply (routeId); };
    modulationMatrixPanel.onParameterLearnCancel = [this] (std::int32_t routeId) { parameterLearnController.cancel (routeId); };
}

void PluginEditor::setUpOutput()
{
    setUpLabel (outputLabel, "OUTPUT", "output-label", lookAndFeel.makeExactFont (12.0f, 0.0f),
                juce::Justification::centred, juce::Colour (0xffa0a0a0));
    addAndMakeVisible (outputLabel);

    outputKnob.setComponentID ("output");
    outputKnob.setDescription ("Master output level after the track mix");
    outputKnob.setTooltip ("Master output level - double-click to reset to 0 dB");
    outputKnob.arcColour = juce::Colour (0xfff2f2f2);
    outputKnob.hoverHighlight = false;
    // The skew set below is log 0.5 / log 0.8, about 3.106. At -12 dB the knob has covered 48 of
    // 60 dB, and 0.8 to that power gives 0.5, the middle of the travel.
    outputKnob.setRange (-60.0, 0.0, 0.1);
    // -12 dB in the middle of the travel.
    outputKnob.setSkewFactor (std::log (0.5) / std::log ((-12.0 + 60.0) / 60.0), false);
    outputKnob.setDoubleClickReturnValue (true, 0.0, juce::ModifierKeys::noModifiers);
    outputKnob.textFromValueFunction = [] (double value)
    {
        // The threshold lies half a knob step above the minimum: -60.0 reads -INF, while the next
        // step reads -59.9 dB.
        return value <= -59.95 ? juce::String ("-INF") : juce::String (value, 1) + " dB";
    };
    outputKnob.valueParser = [] (const juce::String& text) { return parseDecibelsText (text, -60.0); };

    auto* parameter = processor.getOutputGainParameter();
    // The limit repeats the knob's own range, so the handler cannot receive a level outside -60 to
    // 0 dB.
    outputKnob.onValueChange = [this] { handleAutomatableValueChange (outputSlot, juce::jlimit (-60.0, 0.0, outputKnob.getValue())); };
    outputKnob.onDragStart = [this] { handleAutomatableDragStart (outputSlot); };
    outputKnob.onDragEnd = [this] { handleAutomatableDragEnd (outputSlot); };
    outputKnob.setValue (parameter != nullptr ? parameter->get() : 0.0, juce::dontSendNotification);
    addAndMakeVisible (outputKnob);
}

void PluginEditor::setUpTrackList()
{
    trackListContent.setOpaque (false);
    // The second argument leaves ownership with the editor. trackListContent is a member, so a
    // viewport that deleted it would destroy it twice.
    trackViewport.setViewedComponent (&trackListContent, false);
    trackViewport.setScrollBarsShown (true, false);
    trackViewport.setScrollBarThickness (10);
    trackViewport.setWantsKeyboardFocus (false);
    auto& bar = trackViewport.getVerticalScrollBar();
    bar.setColour (juce::ScrollBar::backgroundColourId, juce::Colour (0xff0b0b0b));
    bar.setColour (juce::ScrollBar::trackColourId, juce::Colour (0xff111111));
    bar.setColour (juce::ScrollBar::thumbColourId, juce::Colour (0xff4c4c4c));
    addAndMakeVisible (trackViewport);
}

void PluginEditor::setUpHistoryAndTransportButtons()
{
    undoButton.direction = 0;
    redoButton.direction = 1;
    undoButton.setButtonText ("Undo Quenova edit");
    setTexts (undoButton, "history-undo", "Undo Quenova edit",
              "Restore the preceding Quenova sequencer state without relying on the host undo history");
    undoButton.setTooltip ("Undo last Quenova edit");
    undoButton.onClick = [this] { performHistoryNavigation (false); };

    redoButton.setButtonText ("Redo Quenova edit");
    setTexts (redoButton, "history-redo", "Redo Quenova edit",
              "Restore the next Quenova sequencer state without relying on the host undo history");
    redoButton.setTooltip ("Redo last Quenova edit");
    redoButton.onClick = [this] { performHistoryNavigation (true); };

    helpButton.setButtonText ("HELP");
    setTexts (helpButton, "editor-help-toggle", "HELP",
              "Enable detailed English explanations when hovering over sequencer controls");
    // Unlike the other buttons here, HELP flips its own state on a click, so handleHelpToggle()
    // runs with the new state already in place.
    helpButton.setClickingTogglesState (true);
    setFlatButtonColours (helpButton, juce::Colour (0xffa0a0a0), juce::Colour (0xffc39cff));
    helpButton.getProperties().set (staticSurfaceProperty, true);
    helpButton.getProperties().set (focusOutlineProperty, true);
    helpButton.onClick = [this] { handleHelpToggle(); };

    setTexts (playButton, "editor-play", "PLAY",
              "Play the sequencer with the DAW: while the DAW plays, switching it on or off takes effect at the next "
              "bar line; while the DAW is stopped, its next start follows PLAY at once. The DAW can automate it as "
              "the Play parameter");
    playButton.setTooltip ("PLAY - on: the sequencer plays with the DAW; a change waits for the next bar line");
    // A click only asks for the change through togglePlay(). The on state set next is a starting
    // value, and refreshPlayView() below brings the button in line before the window is used.
    playButton.setClickingTogglesState (false);
    playButton.setToggleState (true, juce::dontSendNotification);
    playButton.onClick = [this] { togglePlay(); };

    playModeButton.setButtonText ("SNC");
    setTexts (playModeButton, "editor-play-mode", "PLAY MODE: SYNC", {});
    playModeButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff1c1c1c));
    playModeButton.setColour (juce::TextButton::textColourOffId, juce::Colour (0xffffd60a));
    playModeButton.getProperties().set (staticSurfaceProperty, true);
    playModeButton.getProperties().set (focusOutlineProperty, true);
    playModeButton.onClick = [this] { togglePlayMode(); };

    setTexts (recordButton, "editor-record", "REC",
              "Record MIDI into the selected track: click for live recording while the sequencer plays (the DAW "
              "plays and PLAY is on), hold or Alt-click for the step recorder, right-click for a menu of both; a "
              "click stops either recorder");
    recordButton.setTooltip ("REC - click: live recording into the selected track while the sequencer plays, or stop "
                             "recording; hold or Alt-click: step recorder; right-click: menu");
    recordButton.setClickingTogglesState (false);
    // The button itself tells click, hold, Alt-click and right-click apart and passes the result
    // as one action, so onClickAction is used in place of onClick.
    recordButton.onClickAction = [this] (RecordClickAction action) { handleRecordClick (action); };

    recordSkipButton.setButtonText ("SKP");
    setTexts (recordSkipButton, "editor-record-skip", "SKIP", "Step recorder rest: move the cursor one step on without recording");
    recordSkipButton.setTooltip ("SKIP - rest: move the step recorder cursor one step on");
    recordSkipButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff1c1c1c));
    recordSkipButton.setColour (juce::TextButton::textColourOffId, juce::Colour (0xffff2d55));
    recordSkipButton.getProperties().set (staticSurfaceProperty, true);
    recordSkipButton.getProperties().set (focusOutlineProperty, true);
    recordSkipButton.onClick = [this] { handleRecordSkip(); };

    for (juce::Button* button : std::initializer_list<juce::Button*> { &undoButton, &redoButton, &helpButton, &playButton,
                                                                        &playModeButton, &recordButton, &recordSkipButton })
    {
        // The buttons can be reached with the keyboard, but a mouse click leaves the focus where
        // it was.
        button->setWantsKeyboardFocus (true);
        button->setMouseClickGrabsKeyboardFocus (false);
    }

    // The two record buttons are left out because they are added further down, the skip button in
    // a different way.
    for (juce::Button* button : std::initializer_list<juce::Button*> { &undoButton, &redoButton, &helpButton, &playButton,
                                                                        &playModeButton })
        addAndMakeVisible (*button);

    refreshPlayView();
    addAndMakeVisible (recordButton);
    // Added as a hidden child, since a rest makes sense only in the step recorder.
    // refreshRecorderView() runs once both buttons have a parent.
    addChildComponent (recordSkipButton);
    refreshRecorderView();
}

// Drains each track in batches until a call returns nothing. With 200 events waiting, full batches
// would return 128, then 72, then 0, which ends the loop. The events are overwritten unread.
void PluginEditor::discardQueuedRecorderEvents()
{
    std::array<RecorderEvent, 128> discarded {};

    for (int track = 0; track < processor.getTrackCount(); ++track)
        while (processor.drainRecorderEvents (track, discarded.data(), static_cast<int> (discarded.size())) > 0)
        {
        }
}

//==============================================================================
void PluginEditor::paint (juce::Graphics& g)
{
    screenPresence.painted();
    g.fillAll (juce::Colour (0xff0b0b0b));
    g.setColour (juce::Colour (0xff4c4c4c));
    // The frame is inset by 8 pixels on each side. At a width below 16 the subtraction would go
    // negative, so the size stops at 0.
    g.drawRoundedRectangle (juce::Rectangle<int> (8, 8, juce::jmax (getWidth() - 16, 0), juce::jmax (getHeight() - 16, 0)).toFloat(),
                            3.0f, 1.0f);
    // The dividers use the frame's grey at about half opacity, so they look fainter than the
    // border.
    g.setColour (juce::Colour (0x804c4c4c));

    for (const auto& divider : headerDividers)
        g.fillRect (divider);
}

// Takes Escape only without modifiers and while a learn session is open, for which a routeId other
// than 0 stands. Every other key returns false, so JUCE can offer it elsewhere and the host's
// shortcuts are not swallowed here.
bool PluginEditor::keyPressed (const juce::KeyPress& key)
{
    const auto modifiers = key.getModifiers();
    const bool anyModifier = modifiers.isShiftDown() || modifiers.isCtrlDown() || modifiers.isAltDown()
                             || modifiers.isCommandDown();

    if (key.getKeyCode() == juce::KeyPress::escapeKey && ! anyModifier
        && parameterLearnController.getSession().routeId != 0)
    {
        parameterLearnController.finish (true, false);
        return true;
    }

    return false;
}
} // namespace quenova
