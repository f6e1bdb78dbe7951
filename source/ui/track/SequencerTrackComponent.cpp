/*
 * Builds one sequencer row and passes its clicks, drags and menu choices on to the owner through
 * callbacks. The row shows one page of columnCount steps at a time, and a step's number is its
 * column plus columnCount times the shown page. The page count, the shown page, the playing step
 * and the hold flag together decide what the page strip shows and whether the row follows
 * playback. State setters return early when nothing changes, store the new values and then refresh
 * the children that depend on them, laying the row out again where positions are affected.
 */
#include "ui/track/SequencerTrackComponent.h"

#include "ui/kit/LookAndFeel.h"

#include <cmath>

/*  The row's children, their identifiers and texts, the layout, and the page strip. The display
    setters live in SequencerTrackComponentDisplay.cpp, the menus and knob texts in
    SequencerTrackComponentControls.cpp, the accessible texts and the file drop in
    SequencerTrackComponentAccessibility.cpp.
*/

namespace quenova
{
namespace
{
constexpr int topMinimumWidth = 181;     // narrower rows lay out their top and mixer as this wide
constexpr int stepsMinimumWidth = 327;   // ... and their steps as this wide
// Shared top edge of the small buttons, which sit below the steps: those end at 32 + 58 = 90,
// leaving a gap of 4 pixels.
constexpr int rowButtonsY = 94;
constexpr int smallButtonSize = 24;
constexpr int stepColumnsX = 50;
constexpr int stepColumnsY = 32;
constexpr int stepColumnHeight = 58;

const juce::Colour everyFourthColumnColour { 0xff303030 };
const juce::Colour soloActiveColour { 0xffffd60a };
const juce::Colour muteActiveColour { 0xffff2d55 };

void setTexts (juce::Component& component, const juce::String& title, const juce::String& description)
{
    component.setTitle (title);
    component.setDescription (description);
}
} // namespace

SequencerTrackComponent::SequencerTrackComponent (int number, LookAndFeel& lf)
    : trackNumber (number),
      lookAndFeel (lf),
      numberButton ("Track " + twoDigitTrackNumber (number), number, lf),
      pluginButton ("Choose instrument", juce::jmax (1, number), lf),
      openEditorButton ("Open plug-in editor", 0),
      previousSampleButton ("Previous sample from source folder", 1),
      nextSampleButton ("Next sample from source folder", 2),
      followButton ("Follow the playing page"),
      insertAfterButton ("Insert track after", 0),
      removeButton ("Remove track", 1),
      duplicateButton ("Duplicate track", 2),
      soloButton ("s", "Solo track", soloActiveColour),
      muteButton ("m", "Mute track", muteActiveColour),
      playbackModeButton ("Playback mode", juce::jmax (1, number)),
      shiftLeftButton (PatternShiftDirection::left, number),
      shiftRightButton (PatternShiftDirection::right, number),
      fillButton ("Fill pattern", lf),
      nn (twoDigitTrackNumber (number))
{
    pluginButton.setPluginName ({});

    // The page and step buttons have to exist before buildChildren(), which dereferences them.
    for (int i = 0; i < pageButtonCount; ++i)
        pageButtons[static_cast<size_t> (i)] = std::make_unique<TrackPageButton> ("Track page", juce::jmax (1, number), i, lf);

    for (auto& button : stepButtons)
        button = std::make_unique<SequencerStepButton>();

    setComponentID ("quenova-track-" + nn);
    buildChildren();

    // The setters skip unchanged values, so setting an initial value again would refresh nothing;
    // these calls bring the children in line with the starting state.
    updateActionButtons();
    updateStepAccessibilityTitles();
    updateStepAccessibilityDescriptions();
    followButton.setActive (followPlayingPage && ! pageHeld);
    updateFollowDescription();
    updatePageStrip();
}

SequencerTrackComponent::~SequencerTrackComponent()
{
    // A knob deleted mid-drag sends its drag end as it dies; its owner has closed the gesture.
    volumeSlider.detachOwnerCallbacks();
    panSlider.detachOwnerCallbacks();
}

// The suffix brings its own leading hyphen.
juce::String SequencerTrackComponent::componentIdFor (const juce::String& suffix) const
{
    return "track-" + nn + suffix;
}

// Adds and wires the children once. The handlers test the owner's callback at the moment of the
// click, so callbacks can be assigned after construction or left empty. Children added hidden here
// are shown later by updateActionButtons() and updatePageStrip().
void SequencerTrackComponent::buildChildren()
{
    const auto add = [this] (juce::Component& child, const juce::String& suffix, bool visible)
    {
        child.setComponentID (componentIdFor (suffix));
        // Clicking a control leaves the keyboard focus where it was, so typing is not diverted by
        // using the row.
        child.setMouseClickGrabsKeyboardFocus (false);

        if (visible)
            addAndMakeVisible (child);
        else
            addChildComponent (child);
    };

    add (numberButton, "-number", true);
    setTexts (numberButton, "Track " + nn, "Select Track " + nn + " settings in the inspector; right-click for the track menu");
    numberButton.setTooltip ("Show Track " + nn + " settings; right-click for track menu");
    numberButton.onClickAction = [this] (TrackNumberClickAction action)
    {
        if (action == TrackNumberClickAction::click && onTrackSelect)
            onTrackSelect();
        else if (action == TrackNumberClickAction::rightClick && onTrackMenu)
            onTrackMenu (numberButton);
    };

    add (pluginButton, "-plugin-name", true);
    // The row loads nothing itself; it only asks the owner to.
    pluginButton.onClick = [this]
    {
        if (onTrackAction)
            onTrackAction (TrackAction::load);
    };

    // Hidden at first: updateActionButtons() shows the two browse buttons on a sample track whose
    // browsing is available.
    add (previousSampleButton, "-sample-previous", false);
    previousSampleButton.setDescription ("Load the previous sample from the source folder");
    previousSampleButton.setTooltip ("Previous sample from source folder - Track " + nn);
    previousSampleButton.onClick = [this]
    {
        if (onSampleStep)
            onSampleStep (-1);
    };

    add (nextSampleButton, "-sample-next", false);
    nextSampleButton.setDescription ("Load the next sample from the source folder");
    nextSampleButton.setTooltip ("Next sample from source folder - Track " + nn);
    nextSampleButton.onClick = [this]
    {
        if (onSampleStep)
            onSampleStep (1);
    };

    add (openEditorButton, "-open", true);
    openEditorButton.setDescription ("Open the hosted instrument editor");
    openEditorButton.setTooltip ("Open plug-in editor - Track " + nn);
    openEditorButton.onClick = [this]
    {
        if (onTrackAction)
            onTrackAction (TrackAction::openEditor);
    };

    // The follow and page buttons stay hidden while the pattern fits on one page.
    add (followButton, "-page-follow", false);
    followButton.setTitle ("Track " + nn + " follow the playing page");
    followButton.setTooltip ("Follow the playing page; click a page to hold it until the transport stops");
    followButton.onClick = [this] { toggleFollow(); };

    // The full set of page buttons is created up front, so a change of page count only changes
    // their visibility and position.
    for (int i = 0; i < pageButtonCount; ++i)
    {
        auto& page = *pageButtons[static_cast<size_t> (i)];
        add (page, "-page-" + juce::String (i + 1), false);
        page.onClickAction = [this, i] (TrackPageClickAction action)
        {
            // Passing true marks this as the user's own choice, which stops the row from following
            // playback while the transport runs.
            if (action == TrackPageClickAction::click)
                showPage (i, true);
            else if (action == TrackPageClickAction::rightClick)
                showPageMenu (i);
        };
    }

    add (insertAfterButton, "-insert-after", true);
    setTexts (insertAfterButton, "Insert track after " + nn, "Insert a new working track immediately after Track " + nn);
    insertAfterButton.setTooltip ("Insert track after " + nn);
    // Opens a menu first, whereas remove and duplicate go straight to the owner.
    insertAfterButton.onClick = [this] { showAddTrackMenu(); };

    add (removeButton, "-remove", true);
    setTexts (removeButton, "Remove Track " + nn, "Remove Track " + nn);
    removeButton.setTooltip ("Remove Track " + nn);
    removeButton.onClick = [this]
    {
        if (onTrackMutation)
            onTrackMutation (TrackMutationAction::remove);
    };

    add (duplicateButton, "-duplicate", true);
    setTexts (duplicateButton, "Duplicate Track " + nn, "Duplicate Track " + nn + " immediately after itself");
    duplicateButton.setTooltip ("Duplicate Track " + nn);
    duplicateButton.onClick = [this]
    {
        if (onTrackMutation)
            onTrackMutation (TrackMutationAction::duplicate);
    };

    add (soloButton, "-solo", true);
    soloButton.setTitle ("Solo Track " + nn);
    soloButton.setTooltip ("Solo Track " + nn);
    // Reports the click without changing the button's look here.
    soloButton.onClick = [this]
    {
        if (onMixAction)
            onMixAction (TrackMixAction::solo);
    };

    add (muteButton, "-mute", true);
    muteButton.setTitle ("Mute Track " + nn);
    muteButton.setTooltip ("Mute Track " + nn);
    muteButton.onClick = [this]
    {
        if (onMixAction)
            onMixAction (TrackMixAction::mute);
    };
    updateMixDescriptions();

    add (playbackModeButton, "-playback-mode", true);
    // The mode is a plain field, so its accessible text has to be refreshed by hand after the
    // write.
    playbackModeButton.mode = static_cast<std::uint8_t> (PlaybackMode::forward);
    playbackModeButton.updateAccessibilityText();
    // A click asks the owner for the next mode; a right click opens the row's own menu.
    playbackModeButton.onClickAction = [this] (PlaybackModeClickAction action)
    {
        if (action == PlaybackModeClickAction::click && onPlaybackModeCycle)
            onPlaybackModeCycle();
        else if (action == PlaybackModeClickAction::rightClick)
            showPlaybackModeMenu();
    };

    add (shiftLeftButton, "-pattern-shift-left", true);
    shiftLeftButton.onClick = [this]
    {
        if (onPatternShift)
            onPatternShift (PatternShiftDirection::left);
    };

    add (shiftRightButton, "-pattern-shift-right", true);
    shiftRightButton.onClick = [this]
    {
        if (onPatternShift)
            onPatternShift (PatternShiftDirection::right);
    };

    add (fillButton, "-pattern-fill", true);
    setTexts (fillButton, "Fill Track " + nn + " pattern",
              "Replace Track " + nn + " enabled steps with a quick pattern; per-step settings and synth locks are preserved");
    fillButton.setTooltip ("Fill pattern - Track " + nn);
    fillButton.onClick = [this] { showPatternFillMenu(); };

    // The knobs do not go through the add helper above; setUpKnob() gives them their identifiers
    // and adds them.
    setUpKnob (volumeSlider, ModulationDestination::volume, "-volume", "Track " + nn + " Volume",
               "Output volume for Track " + nn, "Track " + nn + " volume - double-click to reset to 0 dB");
    setUpKnob (panSlider, ModulationDestination::pan, "-pan", "Track " + nn + " Pan",
               "Stereo position for Track " + nn, "Track " + nn + " pan - double-click to reset to centre");

    for (int column = 0; column < columnCount; ++column)
    {
        // The identifier is numbered by column from 01, not by step, so it stays the same when
        // another page is shown.
        add (*stepButtons[static_cast<size_t> (column)], "-step-" + juce::String (column + 1).paddedLeft ('0', 2), true);
        setUpStepButton (column);
    }
}

// Sets up both mixer knobs. They differ in range, text and value callback; gesture, reset and
// modulation handlers are shared and tell the owner which knob is meant through the destination.
void SequencerTrackComponent::setUpKnob (RotarySlider& knob, ModulationDestination destination, const juce::String& suffix,
                                         const juce::String& title, const juce::String& description,
                                         const juce::String& tooltip)
{
    const auto isVolume = destination == ModulationDestination::volume;

    knob.setComponentID (componentIdFor (suffix));
    knob.setTitle (title);
    knob.setDescription (description);
    knob.setTooltip (tooltip);

    if (isVolume)
    {
        knob.setRange (-24.0, 24.0, 0.1);
        // Zero is already the middle of -24 to 24, so the skew factor works out as 1 and the
        // travel stays linear.
        knob.setSkewFactorFromMidPoint (0.0);
        knob.textFromValueFunction = [] (double value) { return trackVolumeText (value); };
        knob.valueParser = [] (const juce::String& text) { return parseTrackVolumeText (text); };
        knob.onValueChange = [this]
        {
            if (onVolumeChange)
                onVolumeChange (static_cast<float> (volumeSlider.getValue()));
        };
    }
    else
    {
        knob.setRange (-100.0, 100.0, 1.0);
        knob.textFromValueFunction = [] (double value) { return trackPanText (value); };
        knob.valueParser = [] (const juce::String& text) { return parseTrackPanText (text); };
        knob.onValueChange = [this]
        {
            // The owner gets pan as a whole number, limited to -100 to 100 before the conversion.
            if (onPanChange)
                onPanChange (static_cast<int> (std::nearbyint (juce::jlimit (-100.0, 100.0, panSlider.getValue()))));
        };
    }

    knob.arcColour = juce::Colour (0xfff2f2f2);
    knob.textColour = juce::Colour (0xfff2f2f2);
    knob.bipolar = true;
    // Empty modifier keys switch off the single-click reset that JUCE otherwise offers with Alt
    // held.
    knob.setDoubleClickReturnValue (true, 0.0, juce::ModifierKeys());
    // The value callback is already wired at this point, so the initial value is set silently and
    // does not reach the owner as an edit.
    knob.setValue (0.0, juce::dontSendNotification);

    // Drag start and drag end report true and false, which lets the owner treat the value changes
    // between them as one gesture. The destination is captured by value because the parameter is
    // gone when the handler runs.
    knob.onDragStart = [this, destination]
    {
        if (onMixGesture)
            onMixGesture (destination, true);
    };
    knob.onDragEnd = [this, destination]
    {
        if (onMixGesture)
            onMixGesture (destination, false);
    };
    // A reset has a callback of its own, so the owner can tell it from an ordinary value change.
    knob.resetAction = [this, destination]
    {
        if (onMixReset)
            onMixReset (destination);
    };
    // The first handler adds the chosen source to this knob's destination, the second clears the
    // modulation of that destination.
    knob.setModulationCallbacks (
        [this, destination] (int source)
        {
            if (onAddModulation)
                onAddModulation (destination, source);
        },
        [this, destination]
        {
            if (onClearModulation)
                onClearModulation (destination);
        });
    // The row's knobs always offer the modulation section; setMixValues keeps its ticks current.
    knob.modulationMenu.available = true;

    addAndMakeVisible (knob);
}

void SequencerTrackComponent::setUpStepButton (int column)
{
    auto& button = *stepButtons[static_cast<size_t> (column)];
    button.getProperties().set ("quenova-step-button-chords", true);
    button.getProperties().set ("quenovaSuppressInactiveOutline", true);

    // Marks columns 0, 4, 8 and so on, so that groups of four can be counted at a glance.
    if (column % 4 == 0)
        button.setColour (juce::TextButton::buttonColourId, everyFourthColumnColour);

    // The starting value; showPage() has to rewrite it whenever the page changes.
    button.stepIndex = column + columnCount * shownPage;

    // The step is read when the gesture arrives, so that a page switch needs no rewiring.
    button.onClickAction = [this, column] (StepClickAction action)
    {
        if (onStepClick)
            onStepClick (column + columnCount * shownPage, action);
    };
    button.onBrush = [this, column] (StepBrushPhase phase, const juce::MouseEvent& event)
    {
        // Without an owner callback the answer is false, meaning that the brush was not handled.
        return onStepBrush ? onStepBrush (column + columnCount * shownPage, phase, event) : false;
    };
    // Passes on neither column nor state, so the owner has to look up for itself which buttons are
    // held.
    button.onPressStateChanged = [this]
    {
        if (onNoteEntryHoldChanged)
            onNoteEntryHoldChanged();
    };
}

//==============================================================================
void SequencerTrackComponent::paint (juce::Graphics&)
{
}

// Places the children from fixed offsets. A row narrower than the minimum widths is laid out as if
// it had them, so its right-hand part runs past the edge instead of collapsing.
void SequencerTrackComponent::resized()
{
    const auto topWidth = juce::jmax (getWidth(), topMinimumWidth);
    const auto stepsWidth = juce::jmax (getWidth(), stepsMinimumWidth);
    // Three pages give 26 * 3 + 30 = 108 pixels; a single page needs no strip.
    const auto stripWidth = pageCount > 1 ? 26 * pageCount + 30 : 0;
    const auto stripRight = topWidth - stripWidth;

    numberButton.setBounds (0, 32, 40, 58);

    auto x = 50;
    // Places buttons from left to right: insert lands at 50, remove at 76, duplicate at 102 and,
    // after the wider gap, solo at 134. Changing one width or gap moves everything after it.
    const auto placeSmall = [&x] (juce::Component& button, int gapAfter, int width = smallButtonSize)
    {
        button.setBounds (x, rowButtonsY, width, smallButtonSize);
        x += width + gapAfter;
    };
    placeSmall (insertAfterButton, 2);
    placeSmall (removeButton, 2);
    placeSmall (duplicateButton, 8);
    placeSmall (soloButton, 2);
    placeSmall (muteButton, 8);
    placeSmall (playbackModeButton, 8);
    placeSmall (shiftLeftButton, 2);
    placeSmall (shiftRightButton, 2);
    placeSmall (fillButton, 0, 44);

    // The two knobs touch: volume ends at topWidth - 62, where pan begins.
    volumeSlider.setBounds (topWidth - 121, 33, 59, 57);
    panSlider.setBounds (topWidth - 62, 33, 59, 57);

    // The last visible page button ends at topWidth - 131 whatever the page count. For a width of
    // 600 and three pages the follow button is at 361 and the pages at 393, 419 and 445, ending at
    // 469.
    followButton.setBounds (stripRight - 131, 0, smallButtonSize, smallButtonSize);
    for (int i = 0; i < pageButtonCount; ++i)
        pageButtons[static_cast<size_t> (i)]->setBounds (stripRight - 99 + 26 * i, 0, smallButtonSize, smallButtonSize);

    // Runs after the strip width is known, because the name gives way to the page strip.
    layOutNameAndActionButtons (topWidth, stripWidth);
    layOutStepColumns (stepsWidth);
}

// Places the buttons in front of the name according to the track kind, then gives the name what is
// left. Buttons that do not apply get empty bounds, so they take up no space.
void SequencerTrackComponent::layOutNameAndActionButtons (int topWidth, int stripWidth)
{
    // The deducted 181 equals the minimum top width, so the room cannot become negative.
    const auto room = topWidth - 181;
    // The extra 4 pixels keep the longest name clear of the follow button.
    const auto gap = stripWidth > 0 ? stripWidth + 4 : 0;
    int nameIndent = 0;

    if (sampleTrack && sampleBrowseAvailable)
    {
        previousSampleButton.setBounds (50, 8, 24, 24);
        nextSampleButton.setBounds (76, 8, 24, 24);
        openEditorButton.setBounds ({});
        // The second browse button ends at 100 and the name starts at 50 + 55 = 105. In the
        // narrowest row the room is 0, and so is the indent.
        nameIndent = juce::jmin (room, 55);
    }
    else if (sampleTrack)
    {
        previousSampleButton.setBounds ({});
        nextSampleButton.setBounds ({});
        openEditorButton.setBounds ({});
    }
    else
    {
        previousSampleButton.setBounds ({});
        nextSampleButton.setBounds ({});
        openEditorButton.setBounds (50, 8, 24, 24);
        // A single button ends at 74, so the name starts at 79.
        nameIndent = juce::jmin (room, 29);
    }

    const auto textWidth = static_cast<int> (std::ceil (
        juce::GlyphArrangement::getStringWidth (lookAndFeel.makeExactFont (13.0f, 0.0f), pluginButton.getButtonText())));
    // The button is as wide as its text, up to the space available, so it has to be laid out again
    // when the text changes. At a width of 600 with three pages and a plug-in track the limit is
    // 419 - 29 - 112 = 278.
    const auto width = juce::jmin (textWidth, juce::jmax (0, room - nameIndent - gap));
    pluginButton.setBounds (50 + nameIndent, 12, width, 16);
}

// Divides the width left after the fixed 295 pixels among the columns in whole pixels.
void SequencerTrackComponent::layOutStepColumns (int stepsWidth)
{
    const auto columnsWidth = stepsWidth - 295;
    const auto baseWidth = columnsWidth / columnCount;
    const auto widerColumns = columnsWidth % columnCount;
    auto x = stepColumnsX;

    for (int column = 0; column < columnCount; ++column)
    {
        // The leftover pixels go to the first columns, one each, so the total comes out exact: a
        // remainder of 5 makes columns 0 to 4 one pixel wider.
        const auto width = baseWidth + (column < widerColumns ? 1 : 0);
        const juce::Rectangle<int> area (x, stepColumnsY, width, stepColumnHeight);
        // Kept equal to the button's bounds, so both have to change together.
        stepAreas[static_cast<size_t> (column)] = area;
        stepButtons[static_cast<size_t> (column)]->setBounds (area);
        // A gap of 6 pixels follows every fourth column and 3 pixels the others, which separates
        // the groups of four.
        x = area.getRight() + (column % 4 == 3 ? 6 : 3);
    }
}

//==============================================================================
void SequencerTrackComponent::updateActionButtons()
{
    openEditorButton.setVisible (! sampleTrack);
    // On a plug-in track without a loaded plug-in the button stays visible but disabled, so the
    // name beside it does not jump when one arrives.
    openEditorButton.setEnabled (! sampleTrack && hostedPluginPresent);

    const auto browseShown = sampleTrack && sampleBrowseAvailable;
    for (auto* button : { &previousSampleButton, &nextSampleButton })
    {
        button->setVisible (browseShown);
        // Availability decides whether the buttons appear at all; the enabled flag only greys them
        // out.
        button->setEnabled (browseShown && sampleBrowseEnabled);
    }
}

// Brings the strip in line with the page count, shown page, playing step and visible length. It
// has to run after a change to any of them.
void SequencerTrackComponent::updatePageStrip()
{
    const auto manyPages = pageCount > 1;
    followButton.setVisible (manyPages);

    for (int i = 0; i < pageButtonCount; ++i)
    {
        auto& page = *pageButtons[static_cast<size_t> (i)];
        page.setVisible (manyPages && i < pageCount);

        const auto shown = shownPage == i;
        // A negative playing step means that no page is playing. Step columnCount is the first
        // step of page 1, so the division finds the page.
        const auto playing = playingStep >= 0 && playingStep / columnCount == i;
        // True when the page's first step already lies past the visible length. With a visible
        // length of exactly columnCount, page 0 is within it and page 1 is beyond.
        const auto beyond = visibleLength <= columnCount * i;

        // Skips the text update and repaint for pages whose state is unchanged.
        if (shown == page.shown && playing == page.containsPlayingStep && beyond == page.beyondPatternLength)
            continue;

        page.shown = shown;
        page.containsPlayingStep = playing;
        page.beyondPatternLength = beyond;
        page.updateAccessibilityText();
        page.repaint();
    }
}

// Switches the step buttons to another page. The hold flag separates a user's click from a switch
// made by the row itself, which must not stop the following.
void SequencerTrackComponent::showPage (int page, bool hold)
{
    // Out-of-range pages are moved to the first or last one, so pageCount has to be current before
    // the call.
    const auto target = page < 0 ? 0 : juce::jmin (page, pageCount - 1);

    // Stands before the early return so that clicking the page already shown holds it too. With
    // the playing step at -1 there is nothing to hold against.
    if (hold && playingStep != -1 && ! pageHeld)
    {
        pageHeld = true;
        followButton.setActive (false);
        updateFollowDescription();
    }

    if (target == shownPage)
        return;

    // Has to be set before the texts and strip are refreshed. The step buttons' handlers read it
    // as well, so they address the new page from here on.
    shownPage = target;

    for (int column = 0; column < columnCount; ++column)
    {
        auto& button = *stepButtons[static_cast<size_t> (column)];
        const auto step = column + columnCount * target;
        button.stepIndex = step;
        // Set without notification, because showing another page is not an edit of the pattern.
        button.setToggleState (enabledSteps.test (step), juce::dontSendNotification);
    }

    updateStepAccessibilityTitles();
    updateStepAccessibilityDescriptions();
    repaint();
    updatePageStrip();
}

void SequencerTrackComponent::setPatternLengths (int newVisibleLength, int newPatternLength)
{
    newVisibleLength = juce::jlimit (1, StepMask::stepCount, newVisibleLength);
    newPatternLength = juce::jlimit (1, StepMask::stepCount, newPatternLength);

    if (newVisibleLength == visibleLength && newPatternLength == patternLength)
        return;

    // The steps whose beyond-TR-LENGTH veil flips.
    StepMask changed;
    // Going from 16 to 20 in either direction marks steps 16 to 19; the steps outside that span
    // look the same before and after.
    for (int step = juce::jmin (visibleLength, newVisibleLength); step < juce::jmax (visibleLength, newVisibleLength); ++step)
        changed.set (step);

    visibleLength = newVisibleLength;
    patternLength = newPatternLength;
    // Rounds up, so a pattern of columnCount + 1 steps already needs a second page.
    const auto newPageCount = (patternLength + columnCount - 1) / columnCount;

    if (newPageCount != pageCount)
    {
        pageCount = newPageCount;
        ++pageLayoutToken;
        const auto pageBefore = shownPage;

        // A shorter pattern can remove the page on display; the last remaining one replaces it,
        // without counting as a hold.
        if (shownPage >= pageCount)
            showPage (pageCount - 1, false);

        if (followsPlayingPageNow (playingStep))
        {
            // The playing step can still lie past the end of a pattern that was just shortened, so
            // its page is limited to the last one.
            const auto target = juce::jmin (playingStep / columnCount, pageCount - 1);
            if (target != shownPage)
                showPage (target, false);
        }

        // The strip's width, and with it the room for the name, depends on the page count.
        resized();

        // showPage() has already refreshed the step buttons and their texts and repainted the
        // whole row, so the single step areas below need no repaint of their own.
        if (shownPage != pageBefore)
        {
            updatePageStrip();
            return;
        }

        updateStepAccessibilityTitles();
    }

    refreshChangedStepAreas (changed);
    updatePageStrip();
}

// Takes the step as an argument, so it can be asked about a step other than the stored one.
// Following pauses while the mouse is held on the row: the step handlers add the shown page when
// they run, so a page switch in mid-gesture would send the rest of a brush stroke to other steps.
bool SequencerTrackComponent::followsPlayingPageNow (int givenPlayingStep) const
{
    return followPlayingPage && ! pageHeld && StepMask::isStepInRange (givenPlayingStep) && ! isMouseHeldOnRow();
}

//==============================================================================
void SequencerTrackComponent::setSampleTrack (bool isSample)
{
    if (isSample == sampleTrack)
        return;

    // Stored first, because updateActionButtons() and the layout both read it.
    sampleTrack = isSample;
    updateActionButtons();
    // The name shown so far belongs to the previous track kind, so it is cleared.
    setPluginName ({});
    resized();   // the name's indent follows the track kind even when its text stays
}

void SequencerTrackComponent::setHostedPluginPresent (bool present)
{
    if (present == hostedPluginPresent)
        return;

    hostedPluginPresent = present;
    // No new layout is needed: the editor button's place depends on the track kind, and only its
    // enabled state changes here.
    updateActionButtons();
}

void SequencerTrackComponent::setSampleBrowseState (bool available, bool enabled)
{
    if (available == sampleBrowseAvailable && enabled == sampleBrowseEnabled)
        return;

    sampleBrowseAvailable = available;
    sampleBrowseEnabled = enabled;
    updateActionButtons();
    // Browse buttons that appear or vanish move the start of the name, so the row is laid out
    // again.
    resized();
}
} // namespace quenova
