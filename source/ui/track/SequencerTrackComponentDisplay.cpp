/*
 * Keeps the row's copy of the pushed state and draws the dots, veil, outlines, bars and numbers
 * that lie over the step buttons. A step setter works out which steps look different as a
 * StepMask, stores the new state, then hands the mask to refreshChangedStepAreas, which refreshes
 * descriptions and repaints columns of the shown page. The storing must come first, because the
 * descriptions are rebuilt at once from the stored fields, and paintOverChildren later reads the
 * same fields. The mix, mode and name setters work on their own controls instead and use no mask.
 */
#include "ui/track/SequencerTrackComponent.h"

#include "ui/kit/LookAndFeel.h"
#include "ui/kit/UiHelpers.h"

#include <bit>
#include <cmath>

/*  What the row draws over its step buttons, and the setters the editor's tick calls. Every
    setter returns before touching anything when its inputs equal what the row shows, so an idle
    tick repaints nothing and allocates nothing.
*/

namespace quenova
{
namespace
{
// Ticks an outline takes to fade after the playhead leaves a step.
constexpr int trailFrames = 5;
constexpr int stepRepaintMarginPixels = 6;   // room for the outlines and the selection bar
// Above this many changed steps on the shown page, one repaint of the row replaces the single
// columns.
constexpr int wholeRowRepaintThreshold = 8;

const juce::Colour ownValuesColour { 0xff39ff88 };
const juce::Colour synthLockColour { 0xff4cc9ff };
const juce::Colour veilColour { 0x8c0b0b0b };
const juce::Colour playColour { 0xffffd60a };
const juce::Colour recordingColour { 0xffff2d55 };
const juce::Colour enabledNumberColour { 0xff000000 };
const juce::Colour disabledNumberColour { 0xffa0a0a0 };
const juce::Colour modulatedKnobColour { 0xffc39cff };
const juce::Colour plainKnobColour { 0xfff2f2f2 };

// Gives "no step" the single form -1, so that two different out-of-range inputs compare equal and
// cause no refresh.
int normalisedStep (int step) noexcept
{
    return StepMask::isStepInRange (step) ? step : -1;
}

/** "1" to "256", made once: painting draws every column's number. */
const juce::String& stepNumberText (int step)
{
    static const auto texts = []
    {
        std::array<juce::String, StepMask::stepCount> made;
        for (int i = 0; i < StepMask::stepCount; ++i)
            made[static_cast<size_t> (i)] = juce::String (i + 1);
        return made;
    }();

    // The limit keeps the index inside the table for a step outside the pattern range.
    return texts[static_cast<size_t> (juce::jlimit (0, StepMask::stepCount - 1, step))];
}

// Negative pixels shrink the rectangle, as the recorder cursor does with -1; the size stops at
// zero for buttons not yet laid out.
juce::Rectangle<float> grown (juce::Rectangle<int> bounds, float pixels)
{
    const auto b = bounds.toFloat();
    return { b.getX() - pixels, b.getY() - pixels, juce::jmax (b.getWidth() + 2.0f * pixels, 0.0f),
             juce::jmax (b.getHeight() + 2.0f * pixels, 0.0f) };
}
} // namespace

//==============================================================================
void SequencerTrackComponent::paintOverChildren (juce::Graphics& g)
{
    // The drawing order matters: the veil dims the dots drawn before it, while the outlines,
    // selection bars and numbers come after it and stay at full strength beyond the visible
    // length.
    const auto firstStep = columnCount * shownPage;
    // The sign test is needed because -1 / 32 is 0 in C++, so "no step" would otherwise count as
    // being on page 0.
    const auto isOnShownPage = [this] (int step) { return step >= 0 && step / columnCount == shownPage; };
    const auto buttonBounds = [this] (int step) { return stepButtons[static_cast<size_t> (step % columnCount)]->getBounds(); };

    for (int column = 0; column < columnCount; ++column)
    {
        const auto step = firstStep + column;
        const auto area = stepAreas[static_cast<size_t> (column)].toFloat();

        if (overriddenSteps.test (step))
        {
            g.setColour (ownValuesColour);
            g.fillEllipse (area.getRight() - 10.0f, area.getY() + 4.0f, 6.0f, 6.0f);
        }

        if (lockedSteps.test (step) || step == editTargetStep)
        {
            g.setColour (synthLockColour);
            g.fillEllipse (area.getRight() - 10.0f, area.getBottom() - 10.0f, 6.0f, 6.0f);
        }
    }

    // With a visible length of 40, page 1 gives 40 - 32 = 8, so columns 8 to 31 are veiled. Page 2
    // gives -24, which is raised to 0, so the whole page is veiled.
    const auto stepsBeforeVeil = visibleLength - firstStep;
    if (stepsBeforeVeil < columnCount)
    {
        g.setColour (veilColour);
        for (int column = juce::jmax (stepsBeforeVeil, 0); column < columnCount; ++column)
        {
            const auto area = stepAreas[static_cast<size_t> (column)].toFloat();
            g.fillRoundedRectangle (area.getX() + 0.5f, area.getY() + 0.5f, juce::jmax (area.getWidth() - 1.0f, 0.0f),
                                    juce::jmax (area.getHeight() - 1.0f, 0.0f), 2.0f);
        }
    }

    const auto play = recordingActive ? recordingColour : playColour;

    for (const auto& entry : trail)
    {
        // The playing step is skipped, as it gets its full outline below.
        if (entry.framesLeft < 1 || ! StepMask::isStepInRange (entry.step) || entry.step == playingStep
            || ! isOnShownPage (entry.step))
            continue;

        // Fades from 0.6 at five frames left through 0.36 at three to 0.12 at one.
        const auto opacity = juce::jlimit (0.0f, 1.0f, static_cast<float> (entry.framesLeft) * 0.6f / static_cast<float> (trailFrames));
        g.setColour (play.withAlpha (static_cast<juce::uint8> (juce::roundToInt (opacity * 255.0f))));
        g.drawRoundedRectangle (grown (buttonBounds (entry.step), 2.0f), 3.0f, 2.0f);
    }

    if (isOnShownPage (playingStep))
    {
        g.setColour (play);
        g.drawRoundedRectangle (grown (buttonBounds (playingStep), 2.0f), 3.0f, 2.0f);
    }

    if (isOnShownPage (stepRecorderCursor))
    {
        g.setColour (recordingColour);
        // Drawn one pixel inside the button while the playing outline lies two pixels outside, so
        // both can be seen on the same step.
        g.drawRoundedRectangle (grown (buttonBounds (stepRecorderCursor), -1.0f), 2.0f, 2.0f);
    }

    if (inspectorShowsTrack)
    {
        g.setColour (ownValuesColour);
        for (int column = 0; column < columnCount; ++column)
        {
            if (! selectedSteps.test (firstStep + column))
                continue;

            const auto b = stepButtons[static_cast<size_t> (column)]->getBounds().toFloat();
            // The bar is 16 pixels narrower than its button but at least 4 wide, so a 30 pixel
            // button gets 14. It ends 5 pixels below the button, within stepRepaintMarginPixels;
            // moving it lower would leave remains behind when it is cleared.
            const auto barWidth = juce::jmax (b.getWidth() - 16.0f, 4.0f);
            g.fillRoundedRectangle (b.getX() + b.getWidth() / 2.0f - barWidth / 2.0f, b.getBottom() + 2.0f, barWidth, 3.0f, 1.5f);
        }
    }

    g.setFont (lookAndFeel.makeExactFont (11.0f, 0.0f));
    for (int column = 0; column < columnCount; ++column)
    {
        const auto step = firstStep + column;
        const auto area = stepAreas[static_cast<size_t> (column)];
        g.setColour (enabledSteps.test (step) ? enabledNumberColour : disabledNumberColour);
        g.drawFittedText (stepNumberText (step),
                          { area.getX() + 4, area.getY() + 3, juce::jmax (area.getWidth() - 8, 0), juce::jmax (area.getHeight() - 6, 0) },
                          juce::Justification::bottomLeft, 1, 1.0f);
    }
}

//==============================================================================
void SequencerTrackComponent::repaintStepColumn (int column)
{
    // Covers the button and what is drawn around it, so a new outline or bar must fit the margin
    // too.
    repaint (stepButtons[static_cast<size_t> (column)]->getBounds().expanded (stepRepaintMarginPixels));
}

void SequencerTrackComponent::refreshChangedStepAreas (StepMask changedSteps)
{
    if (shownPage < 0 || shownPage >= StepMask::wordCount)
        return;

    // One 32-bit word holds one page, with bit n standing for column n.
    const auto bits = changedSteps.words[static_cast<size_t> (shownPage)];
    // Changes on other pages need no repaint: their state is already stored and is read when that
    // page is painted.
    if (bits == 0)
        return;

    if (std::popcount (bits) > wholeRowRepaintThreshold)
    {
        updateStepAccessibilityDescriptions();
        repaint();
        return;
    }

    for (int column = 0; column < columnCount; ++column)
    {
        if ((bits & (std::uint32_t { 1 } << column)) == 0)
            continue;

        // Reads the stored fields and the button's toggle state, so callers must have updated both
        // by now.
        refreshColumnAccessibilityDescription (column);
        repaintStepColumn (column);
    }
}

void SequencerTrackComponent::setPlaybackState (int givenPlayingStep, int givenEditTargetStep, StepMask givenLockedSteps)
{
    const auto newPlaying = normalisedStep (givenPlayingStep);
    const auto newEditTarget = normalisedStep (givenEditTargetStep);
    const auto oldPlaying = playingStep;

    if (newPlaying == playingStep && newEditTarget == editTargetStep && givenLockedSteps == lockedSteps)
        return;

    // The transport stopped: a held page is let go.
    if (newPlaying == -1 && oldPlaying != -1 && pageHeld)
    {
        pageHeld = false;
        followButton.setActive (followPlayingPage);
        updateFollowDescription();
    }

    // Steps whose lock flipped, plus the old and new playing and edit-target steps: the old ones
    // must be erased and the new ones drawn.
    auto changed = lockedSteps ^ givenLockedSteps;
    for (const auto step : { oldPlaying, newPlaying, editTargetStep, newEditTarget })
        changed.set (step);

    if (newPlaying != oldPlaying)
    {
        // The playhead is back on a step that was still fading, so that fade ends.
        for (auto& entry : trail)
            if (entry.step == newPlaying)
                entry.framesLeft = 0;

        // Picks the slot that already holds the step being left, so no step fades twice. Failing
        // that, it takes the one with the fewest frames left: with 4, 3, 1 and 2 left, slot 2 is
        // reused. On a tie the earlier slot stays.
        size_t slot = 0;
        for (size_t k = 1; k < trail.size(); ++k)
            if (trail[k].step == oldPlaying || (trail[slot].step != oldPlaying && trail[k].framesLeft < trail[slot].framesLeft))
                slot = k;

        // Nothing is left behind when playback starts from a stop; on a stop, the last step still
        // fades out.
        if (oldPlaying != -1)
            trail[slot] = { oldPlaying, trailFrames };
    }

    // Stored before showPage or the refresh below, as descriptions and painting read these fields.
    playingStep = newPlaying;
    editTargetStep = newEditTarget;
    lockedSteps = givenLockedSteps;

    if (followsPlayingPageNow (givenPlayingStep))
    {
        // A playing step past the last page keeps the last page shown: step 100 is on page 3, but
        // with two pages the target is page 1.
        const auto target = juce::jmin (newPlaying / columnCount, pageCount - 1);
        if (target != shownPage)
        {
            // A followed switch does not hold the page. It replaces the step-by-step refresh, as
            // the changed steps were worked out for the page being left.
            showPage (target, false);
            updatePageStrip();
            return;
        }
    }

    refreshChangedStepAreas (changed);
    updatePageStrip();
}

void SequencerTrackComponent::advancePlaybackTrail()
{
    for (auto& entry : trail)
    {
        if (entry.framesLeft < 1)
            continue;

        --entry.framesLeft;

        // Also repaints when the count has just reached zero, which erases the last faint outline.
        // Entries on other pages count down unseen.
        if (entry.step >= 0 && entry.step / columnCount == shownPage)
            repaintStepColumn (entry.step % columnCount);
    }
}

void SequencerTrackComponent::setEnabledSteps (StepMask newEnabledSteps)
{
    const auto changed = enabledSteps ^ newEnabledSteps;
    if (changed.isEmpty())
        return;

    enabledSteps = newEnabledSteps;

    for (int column = 0; column < columnCount; ++column)
    {
        const auto step = column + columnCount * shownPage;
        // Only the shown page has buttons, so changes elsewhere stay in enabledSteps. No
        // notification is sent, because this is a state pushed in and not a click, and the toggle
        // must precede the refresh, whose descriptions read it.
        if (changed.test (step))
            stepButtons[static_cast<size_t> (column)]->setToggleState (enabledSteps.test (step), juce::dontSendNotification);
    }

    refreshChangedStepAreas (changed);
}

void SequencerTrackComponent::setRecordingActive (bool active)
{
    if (active == recordingActive)
        return;

    recordingActive = active;

    // The colour is shared by the playing outline and the fading ones, so those are the columns to
    // redraw.
    auto changed = StepMask::forStep (playingStep);
    for (const auto& entry : trail)
        if (entry.framesLeft >= 1)
            changed.set (entry.step);

    refreshChangedStepAreas (changed);
}

void SequencerTrackComponent::setStepRecorderCursor (int step)
{
    step = normalisedStep (step);
    if (step == stepRecorderCursor)
        return;

    // The old column is repainted to erase the cursor and the new one to draw it.
    auto changed = StepMask::forStep (stepRecorderCursor);
    changed.set (step);
    stepRecorderCursor = step;
    refreshChangedStepAreas (changed);
}

void SequencerTrackComponent::setInspectorState (bool showsTrack, int lastSelectedStep, StepMask newOverriddenSteps,
                                                 StepMask newSelectedSteps)
{
    // Empty while the inspector shows something else. Otherwise a non-empty selection wins, and an
    // empty one falls back to the last selected step.
    StepMask shownSelection;
    if (showsTrack)
        shownSelection = ! newSelectedSteps.isEmpty() ? newSelectedSteps : StepMask::forStep (lastSelectedStep);

    if (showsTrack == inspectorShowsTrack && shownSelection == selectedSteps && newOverriddenSteps == overriddenSteps)
        return;

    // A bar is drawn only while the inspector shows the track, so the drawn selections compare.
    const auto drawnBefore = inspectorShowsTrack ? selectedSteps : StepMask {};
    // If step 3 was selected and the inspector moves to another track, the drawn selection goes
    // from {3} to empty, so step 3 is marked and its bar is erased.
    const auto changed = (drawnBefore ^ shownSelection) | (overriddenSteps ^ newOverriddenSteps);

    inspectorShowsTrack = showsTrack;
    selectedSteps = shownSelection;
    overriddenSteps = newOverriddenSteps;

    // Reads inspectorShowsTrack and selectedSteps, so it must follow the assignments above.
    updateNumberButtonMarks();
    refreshChangedStepAreas (changed);
}

void SequencerTrackComponent::updateNumberButtonMarks()
{
    const auto inspected = inspectorShowsTrack;
    // The inspector on this track with no step selected means the track's settings are selected.
    // Both marks are then set, which is why the description tests this case first.
    const auto settingsSelected = inspectorShowsTrack && selectedSteps.isEmpty();

    if (inspected == numberButton.containsSelectedStep && settingsSelected == numberButton.trackSelected)
        return;

    numberButton.containsSelectedStep = inspected;
    numberButton.trackSelected = settingsSelected;

    if (settingsSelected)
        numberButton.setDescription ("Track " + nn + " settings are selected in the inspector; right-click for the track menu");
    else if (inspected)
        numberButton.setDescription ("Track " + nn + " contains the selected step; right-click for the track menu");
    else
        numberButton.setDescription ("Select Track " + nn + " settings in the inspector; right-click for the track menu");

    numberButton.repaint();
}

//==============================================================================
void SequencerTrackComponent::setMixState (bool soloed, bool muted)
{
    // After a click on SOLO the toggle is already on while soloDescribedOn is still false, so the
    // pushed "on" gets past this check and refreshes the description.
    if (soloed == soloButton.getToggleState() && muted == muteButton.getToggleState() && soloed == soloDescribedOn
        && muted == muteDescribedOn)
        return;

    soloButton.setActive (soloed);
    muteButton.setActive (muted);
    // Takes its wording from the toggle states, so it runs after both buttons are set.
    updateMixDescriptions();
}

void SequencerTrackComponent::setMixValues (float volumeDecibels, float modulatedVolumeDecibels, int pan, int modulatedPan,
                                            const TrackModulationState& modulation)
{
    // A value that is no number leaves the knob where it is rather than poisoning it.
    const auto volume = std::isfinite (volumeDecibels) ? std::optional (juce::jlimit (-24.0f, 24.0f, volumeDecibels)) : std::nullopt;
    const auto clampedPan = juce::jlimit (-100, 100, pan);

    // During a drag the knob keeps the user's value; a pushed value could pull it back under the
    // mouse.
    if (volume.has_value() && ! volumeSlider.isMouseButtonDown())
        volumeSlider.setValue (*volume, juce::dontSendNotification);

    if (! panSlider.isMouseButtonDown())
        panSlider.setValue (clampedPan, juce::dontSendNotification);

    // One mask of sources for each destination; any bit set means the knob counts as modulated.
    const auto volumeSources = modulation.sourceMasks[static_cast<size_t> (ModulationDestination::volume)];
    const auto panSources = modulation.sourceMasks[static_cast<size_t> (ModulationDestination::pan)];
    const auto volumeModulated = volumeSources != 0;
    const auto panModulated = panSources != 0;

    // Without a source or a finite value there is no modulated position to show, though the knob
    // keeps its modulated colour as long as a source is routed.
    const auto modulatedVolume = volumeModulated && std::isfinite (modulatedVolumeDecibels)
                                     ? std::optional<double> (juce::jlimit (-24.0f, 24.0f, modulatedVolumeDecibels))
                                     : std::nullopt;
    const auto modulatedPanShown = panModulated ? std::optional<double> (juce::jlimit (-100, 100, modulatedPan)) : std::nullopt;

    // The base texts are made only when their value or the modulated state changed.
    const auto volumeBase = std::isfinite (volumeDecibels) ? volumeDecibels : volumeDisplay.baseValue;
    juce::String volumeText;
    // An unmodulated knob gets an empty label. A modulated one whose base is unchanged hands its
    // current label back, so setKnobDisplay sees no difference.
    if (volumeModulated)
        volumeText = volumeDisplay.modulated && juce::exactlyEqual (volumeDisplay.baseValue, volumeBase)
                         ? volumeSlider.centreLabel
                         : (std::isfinite (volumeBase) ? compactVolumeText (volumeBase) : juce::String());
    setKnobDisplay (volumeSlider, volumeDisplay, volumeModulated, volumeBase, volumeSources, modulatedVolume, volumeText);

    const auto panBase = static_cast<float> (pan);
    juce::String panText;
    if (panModulated)
    {
        // A pan of -25 gives "L25". The value is widened to 64 bits before std::abs because the
        // lowest int has no positive counterpart.
        if (panDisplay.modulated && juce::exactlyEqual (panDisplay.baseValue, panBase))
            panText = panSlider.centreLabel;
        else
            panText = pan == 0 ? juce::String ("C")
                               : juce::String (pan < 0 ? "L" : "R") + juce::String (std::abs (static_cast<juce::int64> (pan)));
    }
    setKnobDisplay (panSlider, panDisplay, panModulated, panBase, panSources, modulatedPanShown, panText);
}

void SequencerTrackComponent::setKnobDisplay (RotarySlider& knob, KnobDisplay& shown, bool modulated, float baseValue,
                                              std::uint8_t sources, std::optional<double> shownModulatedValue,
                                              const juce::String& baseText)
{
    // Collects the differences so that several of them cost one repaint.
    auto changed = false;
    const auto colour = modulated ? modulatedKnobColour : plainKnobColour;

    if (knob.arcColour != colour || knob.textColour != colour)
    {
        knob.arcColour = colour;
        knob.textColour = colour;
        changed = true;
    }

    if (knob.centreLabel != baseText)
    {
        knob.centreLabel = baseText;
        changed = true;
    }

    if (knob.modulatedValue != shownModulatedValue)
    {
        knob.modulatedValue = shownModulatedValue;
        changed = true;
    }

    // Concerns only the knob's menu, so it does not ask for a repaint.
    if (knob.modulationMenu.routedSources != sources)
    {
        knob.modulationMenu.routedSources = sources;
        ++knob.modulationMenu.token;   // a menu opened under the old sources is stale
    }

    // Stored even when nothing visible changed, since the next setMixValues compares against it to
    // decide whether the label can be reused.
    shown = { modulated, baseValue, sources };

    if (changed)
        knob.repaint();
}

void SequencerTrackComponent::setPlaybackMode (PlaybackMode mode)
{
    // Read through readPlaybackMode as in the play mode menu, so the comparison below uses the
    // same form as the stored mode.
    const auto stored = static_cast<std::uint8_t> (readPlaybackMode (static_cast<int> (mode)));

    // The texts depend only on the mode, so an unchanged mode keeps them without rebuilding.
    if (stored == playbackModeButton.mode)
        return;

    playbackModeButton.mode = stored;
    playbackModeButton.updateAccessibilityText();
    playbackModeButton.repaint();

    // Tells a screen reader about the new text; the handler pointer can be null, so it is tested
    // first.
    if (auto* handler = playbackModeButton.getAccessibilityHandler())
        handler->notifyAccessibilityEvent (juce::AccessibilityEvent::titleChanged);
}

void SequencerTrackComponent::setPluginName (const juce::String& name)
{
    if (givenNameShown && givenNameOnSampleTrack == sampleTrack && givenPluginName == name)
        return;

    givenPluginName = name;
    givenNameOnSampleTrack = sampleTrack;
    givenNameShown = true;

    const auto shownText = name.isNotEmpty() ? name.toUpperCase() : juce::String (sampleTrack ? "SAMPLE" : "NO INSTRUMENT");

    // Different names can give the same shown text, as "Kick" and "KICK" do, and then neither the
    // button nor the layout is touched.
    if (shownText == pluginButton.getButtonText())
        return;

    pluginButton.setPluginName (shownText);

    // Applied after the button's own setPluginName, so these sample texts are the ones that stand.
    if (sampleTrack)
    {
        pluginButton.setTitle ("Choose sample");
        pluginButton.setDescription ("Choose or replace the audio sample; current: " + shownText);
        pluginButton.setTooltip ("Drop one WAV, AIFF or FLAC here, or click to choose a sample; current: " + shownText);
    }

    resized();
}
} // namespace quenova
