/*
 * Carries one step's overrides out of a StepSettingsModel, checks them against a kind of track,
 * and writes them back. read fills an entry from the model, isValidFor judges it without touching
 * a model, and replaceIn clears the step and stores the values one by one. Length and start are
 * the two compound values: their sync, and the length's hundredths, mean something only beside the
 * main value, and both checking and writing enforce that.
 */
#include "engine/StepOverrideEntry.h"

namespace quenova
{
namespace
{
constexpr int maxInstrumentLengthSync = 30;
constexpr int maxSampleLengthSync = 2147483645;

// The lower end is -1 for both kinds of track; replaceIn takes that value as no sync to store.
bool isLengthSyncInRange (int sync, bool sampleTrack) noexcept
{
    return sync >= -1 && sync <= (sampleTrack ? maxSampleLengthSync : maxInstrumentLengthSync);
}
} // namespace

StepOverrideEntry StepOverrideEntry::read (const StepSettingsModel& model, int step, bool sampleTrack) noexcept
{
    StepOverrideEntry entry;
    entry.note = model.getStepNoteOverride (step);
    entry.lengthBasisPoints = model.getStepLengthOverrideBasisPoints (step);

    // A basis point is 100 millionths, so the remainder is the part that basis points cannot hold:
    // 123456 millionths leave 56 here.
    if (const auto millionths = model.getStepLengthOverrideMillionths (step))
        entry.lengthSubBasisPoints = static_cast<std::uint8_t> (*millionths % 100);

    entry.lengthSync = model.getStepLengthSyncOverride (step);
    entry.velocity = model.getStepVelocityOverride (step);
    entry.probability = model.getStepProbabilityOverride (step);
    entry.lowCutHz = model.getStepToneOverride (StepToneKind::lowCut, step);
    entry.highCutHz = model.getStepToneOverride (StepToneKind::highCut, step);

    // For other tracks these stay absent, so the entry carries nothing that isValidFor would
    // refuse as sample-only.
    if (sampleTrack)
    {
        entry.startMillionths = model.getStepStartOverrideMillionths (step);
        entry.startSync = model.getStepStartSyncOverride (step);
        entry.fadeInBasisPoints = model.getStepFadeOverrideBasisPoints (step, StepParameterKind::fadeIn);
        entry.fadeOutBasisPoints = model.getStepFadeOverrideBasisPoints (step, StepParameterKind::fadeOut);

        if (const auto mode = model.getStepSamplePlaybackModeOverride (step))
            entry.samplePlaybackMode = static_cast<std::uint8_t> (*mode);
    }

    return entry;
}

bool StepOverrideEntry::isValidFor (bool sampleTrack) const noexcept
{
    using Model = StepSettingsModel;

    if (startMillionths.has_value() && ! Model::isValidStartMillionths (*startMillionths))
        return false;

    // A start sync needs a sample track and a start value beside it.
    if (startSync.has_value() && (! sampleTrack || ! startMillionths.has_value() || *startSync < -1))
        return false;

    if (samplePlaybackMode.has_value() && (! sampleTrack || *samplePlaybackMode > 3))
        return false;

    if (note.has_value() && ! Model::isValidNote (*note))
        return false;

    if (lengthBasisPoints.has_value())
    {
        // A sample track's length stops at 10000 basis points, one whole; other tracks have only
        // the model's own limit.
        if (! Model::isValidLengthBasisPoints (*lengthBasisPoints) || (sampleTrack && *lengthBasisPoints > 10000))
            return false;

        // Hundredths run from 0 to 99, and only a sample track may have any; the model then judges
        // both parts together.
        if (lengthSubBasisPoints >= 100 || (lengthSubBasisPoints != 0 && ! sampleTrack)
            || ! Model::isValidLengthParts (*lengthBasisPoints, lengthSubBasisPoints))
            return false;
    }
    else if (lengthSubBasisPoints != 0)
    {
        // Hundredths without a length have nothing to refine.
        return false;
    }

    if (lengthSync.has_value() && (! lengthBasisPoints.has_value() || ! isLengthSyncInRange (*lengthSync, sampleTrack)))
        return false;

    if (velocity.has_value() && ! Model::isValidVelocity (*velocity))
        return false;

    if (probability.has_value() && ! Model::isValidProbability (*probability))
        return false;

    if ((lowCutHz.has_value() && ! Model::isValidCutoffHz (*lowCutHz))
        || (highCutHz.has_value() && ! Model::isValidCutoffHz (*highCutHz)))
        return false;

    for (const auto& fade : { fadeInBasisPoints, fadeOutBasisPoints })
        if (fade.has_value() && (! sampleTrack || ! Model::isValidFadeBasisPoints (*fade)))
            return false;

    return true;
}

// Clearing first means an absent value ends up as no override instead of keeping the old one. Here
// sampleTrack only picks the length sync limit; whether a start sync, fade or playback mode
// belongs on the track is judged by isValidFor.
bool StepOverrideEntry::replaceIn (StepSettingsModel& model, int step, bool sampleTrack) const noexcept
{
    model.clearStepOverrides (step);

    if (note.has_value() && ! model.setStepNoteOverride (step, *note))
        return false;

    if (lengthBasisPoints.has_value())
    {
        // Checked before the length is written, so a bad sync stores neither. The sync limit
        // depends on the kind of track, which the model's setter is not told.
        if (lengthSubBasisPoints > 99 || (lengthSync.has_value() && ! isLengthSyncInRange (*lengthSync, sampleTrack)))
            return false;

        if (! model.setStepLengthOverrideParts (step, *lengthBasisPoints, lengthSubBasisPoints))
            return false;

        // A sync of -1 is accepted but not written, leaving the step as the clear above left it.
        if (lengthSync.has_value() && *lengthSync != -1 && ! model.setStepLengthSyncOverride (step, *lengthSync))
            return false;
    }
    else if (lengthSync.has_value() || lengthSubBasisPoints != 0)
    {
        return false;
    }

    if (velocity.has_value() && ! model.setStepVelocityOverride (step, *velocity))
        return false;

    if (probability.has_value() && ! model.setStepProbabilityOverride (step, *probability))
        return false;

    // Same pattern as the length: the start goes in before its sync, and a sync with no start is
    // refused.
    if (startMillionths.has_value())
    {
        if (startSync.has_value() && *startSync < -1)
            return false;

        if (! model.setStepStartOverrideMillionths (step, *startMillionths))
            return false;

        if (startSync.has_value() && *startSync != -1 && ! model.setStepStartSyncOverride (step, *startSync))
            return false;
    }
    else if (startSync.has_value())
    {
        return false;
    }

    if (fadeInBasisPoints.has_value() && ! model.setStepFadeOverrideBasisPoints (step, StepParameterKind::fadeIn, *fadeInBasisPoints))
        return false;

    if (fadeOutBasisPoints.has_value() && ! model.setStepFadeOverrideBasisPoints (step, StepParameterKind::fadeOut, *fadeOutBasisPoints))
        return false;

    if (lowCutHz.has_value() && ! model.setStepToneOverride (StepToneKind::lowCut, step, *lowCutHz))
        return false;

    if (highCutHz.has_value() && ! model.setStepToneOverride (StepToneKind::highCut, step, *highCutHz))
        return false;

    // The range test runs first, so a number above 3 is never cast to the enum.
    if (samplePlaybackMode.has_value()
        && (*samplePlaybackMode > 3
            || ! model.setStepSamplePlaybackModeOverride (step, static_cast<SamplePlaybackMode> (*samplePlaybackMode))))
        return false;

    return true;
}
} // namespace quenova
