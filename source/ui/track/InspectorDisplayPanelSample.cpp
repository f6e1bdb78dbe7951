/*
 * Passes sample data, zoom range, playback mode and output bus to the inspector's child
 * components, and works out the region and fade marks drawn over the waveform. setSampleDisplay
 * stores the sample state, refreshes the tempo-linked knobs that depend on it, then calls
 * updateSampleWaveformDisplay. That method combines sampleDisplay with appliedTarget, so the
 * waveform stays hidden until a target has been applied. View fields are compared with their new
 * values first, and a repaint is requested on a difference.
 */
#include "ui/track/InspectorDisplayPanel.h"

#include "ui/track/InspectorValueTexts.h"

#include <cmath>

namespace quenova
{
namespace
{
constexpr double inspectorDisplayTolerance = 1e-9;

bool inspectorValueDiffers (double a, double b) noexcept
{
    // The negated less-than makes a NaN on either side count as different. Written as >=, it would
    // treat NaN as equal and leave the old value in place.
    return ! (std::abs (a - b) < inspectorDisplayTolerance);
}

double fadePercentOf (int basisPoints) noexcept
{
    // 1250 basis points give 12.5 percent; inputs below 0 or above 10000 are pinned to 0 or 100.
    const auto percent = basisPoints / 100.0;
    return std::isfinite (percent) ? std::clamp (percent, 0.0, 100.0) : 0.0;
}
} // namespace

void InspectorDisplayPanel::setSampleDisplay (const TrackEngine::SampleDisplayState& state)
{
    sampleDisplay = state;

    // The limit is 0.001 divided by the sample's duration in seconds: 96000 frames at 48000 Hz
    // last 2 s and give 0.0005. Without a usable sample it stays 0.
    auto fineLimit = 0.0;
    if (sampleUsable())
        fineLimit = 0.001 / (sampleDisplay.waveform->numFrames / sampleDisplay.waveform->sampleRateHz);
    if (! std::isfinite (fineLimit) || fineLimit <= 0.0)
        fineLimit = 0.0;
    lengthSlider.fineDragMaxPerPixel = fineLimit;
    startSlider.fineDragMaxPerPixel = fineLimit;

    // A tempo-linked length covers a different share of each sample, so the knob position is
    // recomputed when the sample changes. Instrument tracks are skipped because their linked
    // length does not use sample data, and a held knob keeps the user's value.
    if (appliedTargetValid && appliedTarget.sampleTrack && appliedTarget.baseLengthSync != freeSync && ! knobHeld (lengthSlider))
        lengthSlider.setValue (linkedLengthMillionths (appliedTarget, appliedTarget.baseLengthSync), juce::dontSendNotification);

    if (appliedTargetValid && appliedTarget.baseStartSync != freeSync && ! knobHeld (startSlider))
        startSlider.setValue (linkedStartOrBase (appliedTarget, appliedTarget.baseStartSync), juce::dontSendNotification);

    updateSampleWaveformDisplay();
}

void InspectorDisplayPanel::setSampleView (std::uint64_t sampleKey, SampleWaveformDisplay::ViewRange range)
{
    // A drag begun on the previous sample must not carry on over the new one.
    if (sampleKey != sampleViewKey)
    {
        sampleWaveform.dragAxis = 0;
        sampleWaveform.dragging = false;
        sampleViewKey = sampleKey;
    }

    // The view normalises against the sample the inspector was given, which it may not show yet.
    SampleWaveformDisplay::ViewRange normalised;
    if (std::isfinite (range.start) && std::isfinite (range.end))
    {
        const auto* wave = sampleDisplay.waveform.get();
        const auto oneFrame = (wave != nullptr && wave->numFrames >= 1) ? 1.0 / wave->numFrames : 0.0;
        // The smallest span is 1/64 of the sample, or one frame where that is larger: 16 frames
        // give 0.0625. A reversed range has a negative span and ends up at this minimum too.
        const auto minimum = std::clamp (std::max (oneFrame, 1.0 / 64.0), 1.0 / 64.0, 1.0);
        auto span = range.end - range.start;
        if (! std::isfinite (span) || span < minimum)
            span = minimum;
        span = std::clamp (span, minimum, 1.0);
        // The start gives way so that the whole span fits: 0.9 to 1.2 has a span of about 0.3 and
        // becomes 0.7 to 1.0.
        normalised.start = std::clamp (range.start, 0.0, 1.0 - span);
        normalised.end = normalised.start + span;
    }

    if (inspectorValueDiffers (normalised.start, sampleWaveform.view.start) || inspectorValueDiffers (normalised.end, sampleWaveform.view.end))
    {
        sampleWaveform.view = normalised;
        sampleWaveform.repaint();
    }
}

void InspectorDisplayPanel::setSamplePlaybackModeDisplay (SamplePlaybackMode mode, bool overridden, bool mixed)
{
    // Mode values of 4 and above are displayed as one shot.
    const auto shown = static_cast<int> (mode) >= 4 ? SamplePlaybackMode::oneShot : mode;
    samplePlaybackModeButton.setDisplayedMode (shown, overridden, mixed);
}

void InspectorDisplayPanel::setAudioOutputDisplay (int bus, bool available)
{
    const auto shownBus = std::max (bus, 0);
    if (shownBus != audioOutputButton.outputBus || available != audioOutputButton.available)
        audioOutputButton.setOutput (shownBus, available);
}

//==============================================================================
void InspectorDisplayPanel::updateSampleWaveformDisplay()
{
    if (! hasTarget || ! appliedTargetValid)
    {
        sampleWaveform.setVisible (false);
        return;
    }

    sampleWaveform.setVisible (appliedTarget.sampleTrack);
    if (! appliedTarget.sampleTrack)
        return;

    auto& view = sampleWaveform;
    const auto& t = appliedTarget;
    const auto focused = t.focusStep >= 0 && t.focusStep < maxSteps;

    if (view.waveform != sampleDisplay.waveform || inspectorValueDiffers (view.playheadPosition, sampleDisplay.playheadPosition))
    {
        // A new waveform object with the same id keeps the zoom and any running drag; a different
        // id, or a missing waveform on either side, resets both.
        const auto otherSample = view.waveform == nullptr || sampleDisplay.waveform == nullptr
                              || view.waveform->id != sampleDisplay.waveform->id;
        view.waveform = sampleDisplay.waveform;
        view.playheadPosition = sampleDisplay.playheadPosition;
        if (otherSample)
        {
            view.view = {};
            view.dragAxis = 0;
            view.dragging = false;
        }
        view.repaint();
    }

    // One colour serves both fades, so an override or a modulation source on either of them tints
    // the pair. The step's override is tested first and wins.
    juce::Colour fadeColour (0xfff2f2f2);
    if (focused && (t.fades.fadeInOverridden || t.fades.fadeOutOverridden))
        fadeColour = juce::Colour (0xff39ff88);
    else if (t.sourceMasks[fadeInSources] != 0 || t.sourceMasks[fadeOutSources] != 0)
        fadeColour = juce::Colour (0xffc39cff);

    const auto fadeIn = fadePercentOf (t.fades.fadeIn);
    const auto fadeOut = fadePercentOf (t.fades.fadeOut);
    const auto showFades = ! t.fades.fadeInMixed && ! t.fades.fadeOutMixed;
    if (view.fadeColour != fadeColour || inspectorValueDiffers (view.fadeInPercent, fadeIn) || inspectorValueDiffers (view.fadeOutPercent, fadeOut)
        || view.showFades != showFades)
    {
        view.fadeColour = fadeColour;
        view.fadeInPercent = fadeIn;
        view.fadeOutPercent = fadeOut;
        view.showFades = showFades;
        view.repaint();
    }

    const auto showRegion = ! t.multiStep.startMixed && ! t.multiStep.lengthMixed;
    if (view.showRegion != showRegion)
    {
        view.showRegion = showRegion;
        view.repaint();
    }
    // With mixed values there is no single region to draw, so the stored region is left as it was.
    if (! showRegion)
        return;

    auto regionStart = 0.0;
    auto regionEnd = 0.0;
    const auto* source = sampleDisplay.waveform.get();
    const auto ratio = std::pow (2.0, (t.note - defaultNote) / 12.0);

    if (source != nullptr && source->numFrames >= 1 && std::isfinite (ratio) && view.waveform != nullptr)
    {
        const auto total = double (source->numFrames);
        const auto rate = source->sampleRateHz;
        const auto lengthFraction = std::clamp (t.lengthMillionths / 10000.0, 0.0, 100.0) / 100.0;

        // With 96000 frames, a start of 250000 and a length of 500000 millionths give frames 24000
        // to 72000.
        auto start = std::clamp (t.start / 10000.0, 0.0, 100.0) / 100.0 * total;
        auto end = std::min (start + lengthFraction * total, total);

        if (t.startSync != freeSync)
        {
            const auto seconds = quarterNotesToSeconds (sampleStartSyncQuarterNotes (t.startSync), t.bpm);
            if (seconds >= 0.0 && std::isfinite (rate) && rate > 0.0)
            {
                // Moving the start also moves the end, because a free length is measured from the
                // start.
                start = std::min (rate * seconds, total);
                end = std::min (start + lengthFraction * total, total);
            }
        }

        if (t.lengthSync != freeSync)
        {
            const auto seconds = quarterNotesToSeconds (sampleLengthSyncQuarterNotes (t.lengthSync), t.bpm);
            if (seconds > 0.0 && std::isfinite (rate) && rate > 0.0)
            {
                const auto pingPongFrame = t.samplePlaybackMode == SamplePlaybackMode::loopPingPong ? 1.0 : 0.0;
                // Pitch scales how much source is consumed in a given time: 0.5 s at 48000 Hz, an
                // octave up, takes 48000 frames. linkedLengthMillionths uses the same formula, so
                // change both together.
                end = std::min (start + seconds * rate * ratio + pingPongFrame, total);
            }
        }

        const auto viewFrames = double (view.waveform->numFrames);
        regionStart = start / total * viewFrames;
        regionEnd = std::min (regionStart + (end - start) / total * viewFrames, viewFrames);
    }

    const auto highlighted = focused && (t.startOverridden || t.lengthOverridden);
    if (inspectorValueDiffers (view.regionStartFrame, regionStart) || inspectorValueDiffers (view.regionEndFrame, regionEnd)
        || view.regionHighlighted != highlighted)
    {
        view.regionStartFrame = regionStart;
        view.regionEndFrame = regionEnd;
        view.regionHighlighted = highlighted;
        view.repaint();
    }
}
} // namespace quenova
