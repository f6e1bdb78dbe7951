/*
 * Turns clicks, wheel moves, menu choices and length or start drags on the panel's controls into
 * calls to its callbacks. Menus open asynchronously and carry a copy of a menu token, and the
 * result handlers drop a choice once the panel's token differs from that copy. The two snap
 * methods map a drag proportion to a sync index, pass it to a callback and return the proportion
 * that belongs to the snapped value. Nothing here assigns to the applied target; the usable-sample
 * paths read it again after their callback, so they pick up what the callback changed.
 */
#include "ui/track/InspectorDisplayPanel.h"

#include "ui/kit/MenuHost.h"
#include "ui/track/InspectorValueTexts.h"

#include <cmath>

namespace quenova
{
namespace
{
constexpr int inspectorMenuWidth = 340;
// The largest length index is this plus 20, and a start index is one higher: 2147483646, which
// still fits a 32-bit int.
constexpr int maxSyncBars = 2147483625;

/** The SPEED menu's order: each note value straight, then dotted, then triplet (table rows). */
constexpr std::array<int, stepSpeedCount> stepSpeedMenuOrder {
    0, 2, 3, 1, 5, 6, 4, 8, 9, 7, 11, 12, 10, 14, 15, 13, 17, 18, 16, 20, 21, 19, 23, 24, 22
};

double speedQuarterNotes (StepSpeed speed) noexcept
{
    return getStepSpeedDefinition (speed).quarterNotes;
}

/** Nearest sample length sync index to `quarterNotes`, whole bars above four quarter-note bars. */
int nearestSampleLengthSync (double quarterNotes) noexcept
{
    if (quarterNotes > 16.0)
    {
        // Adding 0.5 before floor rounds to the nearest bar, halves upward: 18 quarter notes give
        // 5 bars and index 25, while 17 give 4 bars and the last table index. The clamp runs on
        // the double because casting a value beyond the int range is undefined.
        const auto bars = std::clamp (std::floor (quarterNotes / 4.0 + 0.5), 4.0, double (maxSyncBars));
        return bars <= 4.0 ? stepSpeedCount - 1 : static_cast<int> (bars) + 20;
    }

    auto best = 0;
    auto bestDistance = std::abs (sampleLengthSyncQuarterNotes (0) - quarterNotes);
    for (int i = 1; i < stepSpeedCount; ++i)
    {
        const auto distance = std::abs (sampleLengthSyncQuarterNotes (i) - quarterNotes);
        // Strictly less keeps the lower index when two durations are equally near. A NaN input
        // fails each comparison and ends at index 0.
        if (distance < bestDistance)
        {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}
} // namespace

//==============================================================================
void InspectorDisplayPanel::handleSamplePlaybackModeClick (SamplePlaybackModeClickAction action, SamplePlaybackMode mode)
{
    switch (action)
    {
        case SamplePlaybackModeClickAction::click:
            if (samplePlaybackModeCallback)
                samplePlaybackModeCallback (mode, false);
            break;
        case SamplePlaybackModeClickAction::rightClick:
            if (samplePlaybackModeMenuCallback)
                samplePlaybackModeMenuCallback (samplePlaybackModeButton);
            break;
        case SamplePlaybackModeClickAction::altClick:
            // Sends the same mode as a plain click; only the flag tells the receiver which of the
            // two it was.
            if (samplePlaybackModeCallback)
                samplePlaybackModeCallback (mode, true);
            break;
        case SamplePlaybackModeClickAction::none:
            break;
    }
}

void InspectorDisplayPanel::handleAudioOutputClick()
{
    // The cast turns a negative focusStep into a huge unsigned value, so one comparison accepts
    // both -1 and anything from maxSteps up as a track target.
    const auto trackTarget = appliedTargetValid && static_cast<unsigned> (appliedTarget.focusStep) >= unsigned (maxSteps);
    if (hasTarget && trackTarget && audioOutputButton.isVisible() && audioOutputMenuCallback)
        audioOutputMenuCallback (audioOutputButton);
}

//==============================================================================
void InspectorDisplayPanel::handleNoteModeClick (NoteModeClickAction action)
{
    if (action == NoteModeClickAction::click)
    {
        if (! noteModeCallback)
            return;

        // Sample tracks alternate between retrig and tie; other tracks go retrig, tie, slide and
        // back. A mode outside the cycle, such as 2 on a sample track, falls back to retrig.
        const auto mode = noteModeButton.mode;
        NotePlaybackMode next = NotePlaybackMode::retrig;
        if (noteModeButton.sampleTrack)
            next = mode == 0 ? NotePlaybackMode::tie : NotePlaybackMode::retrig;
        else
            next = mode == 0 ? NotePlaybackMode::tie : (mode == 1 ? NotePlaybackMode::slide : NotePlaybackMode::retrig);
        noteModeCallback (next);
        return;
    }

    // clearTarget() sets the token's trackIndex to -1, so without a target a right-click opens
    // nothing.
    if (action == NoteModeClickAction::rightClick && noteModeMenuToken.trackIndex >= 0 && noteModeButton.isVisible())
        showNoteModeMenu();
}

void InspectorDisplayPanel::showNoteModeMenu()
{
    const auto sample = noteModeButton.sampleTrack;
    const auto itemCount = sample ? 2 : 3;
    // A sample track has no SLIDE entry, so a stored mode of 2 ticks RETRIG instead of leaving the
    // menu without a tick.
    const auto current = noteModeButton.mode < itemCount ? noteModeButton.mode : 0;

    juce::PopupMenu menu;
    const char* names[] = { "RETRIG", "TIE", "SLIDE" };
    for (int i = 0; i < itemCount; ++i)
        menu.addItem (i + 1, names[i], true, i == current);

    // The panel may be destroyed or retargeted while the menu is open. The SafePointer covers the
    // first case; the token and track type, copied now, let the handler detect the second.
    showMenuAsync (lookAndFeel, noteModeButton, menu, "NOTE MODE",
                   [safeThis = SafePointer<InspectorDisplayPanel> (this), token = noteModeMenuToken, sample] (int itemId)
                   {
                       if (safeThis != nullptr)
                           safeThis->handleNoteModeResult (itemId, token, sample);
                   },
                   false, true, inspectorMenuWidth, 10);
}

void InspectorDisplayPanel::handleNoteModeResult (int itemId, MenuToken captured, bool capturedSampleTrack)
{
    const auto itemCount = capturedSampleTrack ? 2 : 3;
    // A dismissed menu reports 0 and stops at the first test. The track type is compared as well
    // because it decides how many ids are valid: id 3 exists only for a track that is not a sample
    // track.
    if (itemId < 1 || itemId - 1 >= itemCount || noteModeMenuToken != captured || ! noteModeButton.isVisible()
        || ! appliedTargetValid || appliedTarget.sampleTrack != capturedSampleTrack
        || noteModeButton.sampleTrack != capturedSampleTrack || ! noteModeCallback)
        return;

    noteModeCallback (static_cast<NotePlaybackMode> (itemId - 1));
}

//==============================================================================
void InspectorDisplayPanel::handleStepSpeedClick (StepSpeedClickAction action)
{
    const int current = readStepSpeed (stepSpeedButton.baseStepSpeed);

    if (action == StepSpeedClickAction::wheelUp || action == StepSpeedClickAction::wheelDown)
    {
        // The wheel walks the table row by row, not in menu order: up from row 0 gives row 1,
        // though the menu lists row 2 next. At either end next equals current, so no callback
        // fires.
        const auto next = action == StepSpeedClickAction::wheelUp ? std::min (current + 1, stepSpeedCount - 1)
                                                                  : std::max (current - 1, 0);
        if (next != current && stepSpeedCallback)
            stepSpeedCallback (stepSpeedTable[static_cast<std::size_t> (next)].speed);
        return;
    }

    if (action == StepSpeedClickAction::click && stepSpeedMenuToken.trackIndex >= 0 && stepSpeedButton.isVisible())
        showStepSpeedMenu();
}

void InspectorDisplayPanel::showStepSpeedMenu()
{
    const int current = readStepSpeed (stepSpeedButton.baseStepSpeed);

    juce::PopupMenu menu;
    for (const auto row : stepSpeedMenuOrder)
    {
        const auto label = stepSpeedTable[static_cast<std::size_t> (row)].label;
        // The id encodes the table row, not the menu position, because the handler subtracts 1 to
        // get the row. The second entry shows row 2 and has id 3.
        menu.addItem (row + 1, juce::String (label.data(), label.size()), true, row == current);
    }

    menu.addSeparator();
    menu.addSectionHeader ("MODULATION");

    juce::PopupMenu modulators;
    for (int source = 0; source < 8; ++source)
    {
        // Bit n of the mask stands for source n, so M4 is source 3 and tests the value 8. A routed
        // source is shown ticked and disabled.
        const auto routed = (stepSpeedModulationSources & (1u << source)) != 0;
        modulators.addItem (RotarySlider::firstModulatorMenuId + source, "M" + juce::String (source + 1), ! routed, routed);
    }
    menu.addSubMenu ("ADD MODULATOR", modulators);
    menu.addItem (RotarySlider::clearModulationMenuId, "CLEAR MODULATION", stepSpeedModulationSources != 0, false);

    showMenuAsync (lookAndFeel, stepSpeedButton, menu, "SPEED",
                   [safeThis = SafePointer<InspectorDisplayPanel> (this), token = stepSpeedMenuToken] (int itemId)
                   {
                       if (safeThis != nullptr)
                           safeThis->handleStepSpeedResult (itemId, token);
                   },
                   false, stepSpeedButton.isMouseOver (true), inspectorMenuWidth, 29);
}

void InspectorDisplayPanel::handleStepSpeedResult (int itemId, MenuToken captured)
{
    if (itemId < 1 || stepSpeedMenuToken != captured || ! stepSpeedButton.isVisible())
        return;

    const auto firstModulator = RotarySlider::firstModulatorMenuId;
    if (itemId >= firstModulator && itemId < firstModulator + 8)
    {
        const auto source = itemId - firstModulator;
        // The mask is tested again because the source may have been routed while the menu was
        // open.
        if (stepSpeedMenuToken.trackIndex >= 0 && modulationAddCallback
            && (stepSpeedModulationSources & (1u << source)) == 0)
            modulationAddCallback (ModulationDestination::speed, source);
        return;
    }

    if (itemId == RotarySlider::clearModulationMenuId)
    {
        dispatchStepSpeedClearModulation();
        return;
    }

    // Modulator and clear ids have returned by now; the upper bound keeps any other id from
    // indexing past the table.
    if (itemId <= stepSpeedCount && stepSpeedCallback)
        stepSpeedCallback (stepSpeedTable[static_cast<std::size_t> (itemId - 1)].speed);
}

//==============================================================================
std::optional<double> InspectorDisplayPanel::snapLengthDrag (double proportion)
{
    if (! appliedTargetValid || ! lengthSyncCallback)
        return std::nullopt;

    // A NaN or infinite proportion counts as 0, since clamp would let NaN through to the integer
    // casts below.
    const auto p = std::isfinite (proportion) ? std::clamp (proportion, 0.0, 1.0) : 0.0;

    if (! appliedTarget.sampleTrack)
    {
        const auto& rungs = instrumentLengthRungs();
        // The first part of the travel covers zero to one step linearly; beyond it the position is
        // interpolated between neighbouring rungs.
        auto steps = p / instrumentLengthLinearTravel;
        if (p > instrumentLengthLinearTravel)
        {
            const auto j = std::clamp ((p - instrumentLengthLinearTravel) / (1.0 - instrumentLengthLinearTravel), 0.0, 1.0)
                         * (instrumentLengthRungCount - 1);
            // At full travel j is the last rung's index. Capping i one below keeps i + 1 in range,
            // and the fraction of 1 then yields exactly the last rung.
            const auto i = std::min (static_cast<int> (std::floor (j)), instrumentLengthRungCount - 2);
            const auto low = double (rungs[static_cast<std::size_t> (i)]);
            const auto high = double (rungs[static_cast<std::size_t> (i + 1)]);
            steps = (low + (j - i) * (high - low)) / oneStepBasisPoints;
        }

        const auto stepLength = speedQuarterNotes (appliedTarget.trackStepSpeed);
        const auto wanted = std::min (steps, 128.0) * stepLength;

        auto nearest = 0;
        auto nearestDistance = std::abs (instrumentLengthSyncQuarterNotes (0) - wanted);
        auto cap = 0;
        for (int i = 0; i <= maxInstrumentLengthSyncIndex; ++i)
        {
            const auto duration = instrumentLengthSyncQuarterNotes (i);
            if (const auto distance = std::abs (duration - wanted); distance < nearestDistance)
            {
                nearest = i;
                nearestDistance = distance;
            }
            // Tracks the highest sync index that lasts no more than 128 steps at this speed; the
            // tiny margin absorbs rounding on an exact fit. Without the cap, the nearest index
            // could be longer than that limit.
            if (duration <= 128.0 * stepLength + 1e-9)
                cap = i;
        }

        const auto index = std::min (nearest, cap);
        lengthSyncCallback (index);
        // Converts the chosen duration back into step basis points, so the returned position is
        // that of the snapped length, not of the raw drag.
        const auto lengthBasisPoints = std::clamp (instrumentLengthSyncQuarterNotes (index) / stepLength * oneStepBasisPoints,
                                                   0.0, double (infiniteLengthBasisPoints));
        return instrumentLengthToProportion (lengthBasisPoints);
    }

    if (! sampleUsable())
    {
        // Without a usable sample there is no duration to match, so the travel is split evenly
        // over indices 0 to 24: 0.5 gives 12.
        lengthSyncCallback (std::clamp (static_cast<int> (std::round (p * 24.0)), 0, 24));
        return p;
    }

    const auto& wave = *sampleDisplay.waveform;
    const auto frames = double (wave.numFrames);
    const auto rate = wave.sampleRateHz;
    const auto bpm = usableBpm (appliedTarget.bpm);
    // Twelve semitones above defaultNote doubles the ratio, which halves the time the same frames
    // take to play.
    const auto ratio = std::pow (2.0, (appliedTarget.note - defaultNote) / 12.0);

    SampleWindow window;
    // The stored start is in millionths of the sample: 500000 becomes 50 percent, then half the
    // frames.
    window.startFrame = std::clamp (appliedTarget.start / 10000.0, 0.0, 100.0) / 100.0 * frames;
    window.endFrame = std::min (window.startFrame + p * frames, frames);

    // A synced start is a musical time, so it is worked out from the tempo instead of the stored
    // proportion.
    if (appliedTarget.startSync != freeSync)
    {
        const auto seconds = appliedTarget.startSync <= 0
                                 ? 0.0
                                 : quarterNotesToSeconds (sampleStartSyncQuarterNotes (appliedTarget.startSync), bpm);
        window.setStart (wave.numFrames, rate, seconds, p * 100.0);
    }

    const auto seconds = (window.endFrame - window.startFrame) / (rate * ratio);
    // For example, 48000 frames at 48000 Hz and ratio 2 last 0.5 seconds, which is one quarter
    // note at 120 BPM.
    const auto index = std::isfinite (seconds) ? nearestSampleLengthSync (std::max (seconds, 0.0) * bpm / 60.0) : 0;

    lengthSyncCallback (index);
    // The callback may have cleared the target, so validity is checked again. lengthSync is read
    // only after the call for the same reason.
    if (! appliedTargetValid)
        return p;
    return linkedLengthMillionths (appliedTarget, appliedTarget.lengthSync) / 1000000.0;
}

// Works like the sample branch of snapLengthDrag(), but start indices sit one above length indices
// because index 0 means the very beginning. The note's pitch ratio plays no part here.
std::optional<double> InspectorDisplayPanel::snapStartDrag (double proportion)
{
    if (! appliedTargetValid || ! appliedTarget.sampleTrack || ! startSyncCallback)
        return std::nullopt;

    const auto p = std::isfinite (proportion) ? std::clamp (proportion, 0.0, 1.0) : 0.0;

    if (! sampleUsable())
    {
        startSyncCallback (std::clamp (static_cast<int> (std::round (p * 25.0)), 0, 25));
        return p;
    }

    const auto& wave = *sampleDisplay.waveform;
    const auto bpm = usableBpm (appliedTarget.bpm);
    const auto seconds = p * wave.numFrames / wave.sampleRateHz;

    auto index = 0;
    if (std::isfinite (seconds))
    {
        index = nearestSampleLengthSync (std::max (seconds, 0.0) * bpm / 60.0);
        // The threshold equals 1/32 of a quarter note, about 0.0156 seconds at 120 BPM. Anything
        // up to it snaps to the beginning; later positions take the length index plus one.
        index = seconds > 1.875 / bpm ? index + 1 : 0;
    }

    startSyncCallback (index);
    if (! appliedTargetValid)
        return p;
    return linkedStartMillionths (appliedTarget, appliedTarget.startSync) / 1000000.0;
}
} // namespace quenova
