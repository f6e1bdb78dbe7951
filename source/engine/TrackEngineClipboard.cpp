/*
 * Captures a track's settings as a payload value, checks whether a payload suits a track, and
 * applies it. The public copy, can-paste and paste calls take the edit lock and then the
 * step-settings lock; the helpers ending in Unlocked take neither and rely on their caller. A
 * paste runs in a fixed order: shape check, comparison with the live track, edits on a working
 * model, snapshot slot, then commit under the caller's lock. The comparison reuses the copy
 * helper, so both sides pass through the same normalisation.
 */
#include "engine/TrackEngine.h"

/*  Implementation notes

    The track clipboard: a track's settings, and with scope 1 its enabled steps and every step
    override, copied out as a value and pasted back by copy-and-swap. All changes are made on a
    copy of the step-settings model, which replaces the live one only once a snapshot slot is
    secured, so a refused paste leaves the track exactly as it was. Parameter locks, playback
    mode, step speed, pattern length and seed are never part of it.
*/

namespace quenova
{
namespace
{
// The lower bound is -1 for both kinds, but the upper one depends on the kind: 31 passes for a
// sample track and fails for an instrument track.
bool isTrackLengthSyncInRange (int sync, bool sampleTrack) noexcept
{
    return sync >= -1 && sync <= (sampleTrack ? 2147483645 : 30);
}
} // namespace

// Needs both locks held and a scope of 0 or 1. The sample-only fields are filled only on a sample
// track; otherwise they keep the payload's defaults.
TrackClipboardPayload TrackEngine::copyTrackClipboardPayloadUnlocked (int scope) const
{
    const auto sample = isSampleTrack();
    TrackClipboardPayload payload;
    payload.scope = static_cast<std::uint8_t> (scope);
    payload.trackKind = sample ? 1 : 0;
    payload.trackNote = stepSettings.getTrackNote();
    payload.trackLengthBasisPoints = stepSettings.getTrackLengthBasisPoints();
    // Holds the part of the length finer than a basis point. The shape check joins the two again,
    // so 1234 basis points with 56 here stand for 123456 millionths.
    payload.trackLengthSubBasisPoints = static_cast<std::uint8_t> (stepSettings.getTrackLengthMillionths() % 100);
    payload.trackLengthSync = stepSettings.getTrackLengthSync();
    payload.trackVelocity = stepSettings.getTrackVelocity();
    payload.trackProbability = stepSettings.getTrackProbability();
    payload.trackLowCutHz = stepSettings.getTrackLowCutHz();
    payload.trackHighCutHz = stepSettings.getTrackHighCutHz();

    if (sample)
    {
        payload.trackStartMillionths = stepSettings.getTrackStartMillionths();
        payload.trackStartSync = stepSettings.getTrackStartSync();
        payload.trackFadeInBasisPoints = stepSettings.getTrackFadeBasisPoints (StepParameterKind::fadeIn);
        payload.trackFadeOutBasisPoints = stepSettings.getTrackFadeBasisPoints (StepParameterKind::fadeOut);
        payload.samplePlaybackMode = static_cast<std::uint8_t> (stepSettings.getTrackSamplePlaybackMode());
    }

    // A stored mode the track cannot play is copied as retrig.
    const auto noteMode = notePlaybackMode.load (std::memory_order_acquire);
    const auto slide = static_cast<std::uint8_t> (NotePlaybackMode::slide);
    payload.notePlaybackMode = (noteMode <= 1 || (noteMode == slide && ! sample)) ? noteMode : std::uint8_t { 0 };

    if (scope == 1)
    {
        payload.enabledSteps = enabledSteps;

        for (int step = 0; step < StepMask::stepCount; ++step)
            payload.setEntry (step, StepOverrideEntry::read (stepSettings, step, sample));
    }

    return payload;
}

// Judges the payload against this track, not on its own: one copied from a sample track is refused
// by an instrument track, and the reverse.
bool TrackEngine::isTrackClipboardPayloadShapeValidUnlocked (const TrackClipboardPayload& payload) const
{
    using Model = StepSettingsModel;
    const auto sample = isSampleTrack();

    if (payload.scope > 1 || payload.trackKind != (sample ? 1 : 0))
        return false;

    if (! Model::isValidNote (payload.trackNote) || ! Model::isValidLengthBasisPoints (payload.trackLengthBasisPoints))
        return false;

    if (sample)
    {
        // Both limits are tested before the multiplication, so the joined length cannot exceed
        // 10000 * 100 + 99 = 1000099 and cannot overflow.
        if (payload.trackLengthBasisPoints > 10000 || payload.trackLengthSubBasisPoints >= 100
            || ! Model::isValidLengthMillionths (payload.trackLengthBasisPoints * 100 + payload.trackLengthSubBasisPoints))
            return false;
    }
    else if (payload.trackLengthSubBasisPoints != 0)
    {
        return false;
    }

    if (! isTrackLengthSyncInRange (payload.trackLengthSync, sample)
        || ! Model::isValidVelocity (payload.trackVelocity) || ! Model::isValidProbability (payload.trackProbability)
        || ! Model::isValidStartMillionths (payload.trackStartMillionths))
        return false;

    if (sample)
    {
        if (payload.trackStartSync < -1 || ! Model::isValidFadeBasisPoints (payload.trackFadeInBasisPoints)
            || ! Model::isValidFadeBasisPoints (payload.trackFadeOutBasisPoints))
            return false;
    }
    else if (payload.trackStartSync != -1 || payload.trackFadeInBasisPoints != 0 || payload.trackFadeOutBasisPoints != 0)
    {
        // An instrument payload must hold exactly -1 for the start sync and 0 for both fades.
        return false;
    }

    if (! Model::isValidCutoffHz (payload.trackLowCutHz) || ! Model::isValidCutoffHz (payload.trackHighCutHz))
        return false;

    if (! (payload.notePlaybackMode <= 1 || (payload.notePlaybackMode == 2 && ! sample)))
        return false;

    if (sample && payload.samplePlaybackMode > 3)
        return false;

    // Step entries are checked only with scope 1, because a paste with scope 0 never reads them.
    if (payload.scope == 1)
        for (int step = 0; step < StepMask::stepCount; ++step)
            if (! payload.entryAt (step).isValidFor (sample))
                return false;

    return true;
}

// Copies the live track at the payload's scope and compares field by field. A stored mode the
// track cannot play therefore counts as 0 here, just as it would in a copied payload.
bool TrackEngine::trackClipboardPayloadMatchesUnlocked (const TrackClipboardPayload& payload) const
{
    const auto current = copyTrackClipboardPayloadUnlocked (payload.scope);

    const auto settingsMatch = current.trackKind == payload.trackKind && current.trackNote == payload.trackNote
        && current.trackLengthBasisPoints == payload.trackLengthBasisPoints
        && current.trackLengthSubBasisPoints == payload.trackLengthSubBasisPoints
        && current.trackLengthSync == payload.trackLengthSync && current.trackVelocity == payload.trackVelocity
        && current.trackProbability == payload.trackProbability
        && current.trackStartMillionths == payload.trackStartMillionths
        && current.trackStartSync == payload.trackStartSync
        && current.trackFadeInBasisPoints == payload.trackFadeInBasisPoints
        && current.trackFadeOutBasisPoints == payload.trackFadeOutBasisPoints
        && current.trackLowCutHz == payload.trackLowCutHz && current.trackHighCutHz == payload.trackHighCutHz
        && current.notePlaybackMode == payload.notePlaybackMode
        && current.samplePlaybackMode == payload.samplePlaybackMode;

    if (! settingsMatch)
        return false;

    if (payload.scope != 1)
        return true;

    // The casts limit this comparison to the override arrays; the other fields were compared
    // above.
    return current.enabledSteps == payload.enabledSteps
        && static_cast<const StepOverrideArrays&> (current) == static_cast<const StepOverrideArrays&> (payload);
}

// The range test comes before the narrowing to eight bits in the helper, where 256 would turn into
// 0 and pass for a valid scope.
std::optional<TrackClipboardPayload> TrackEngine::copyTrackPayload (int scope)
{
    if (scope < 0 || scope > 1)
        return std::nullopt;

    const juce::ScopedLock editScope (editLock);
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    return copyTrackClipboardPayloadUnlocked (scope);
}

// Tests the shape only. A paste can still return false after this returns true: when the payload
// equals the track, a setter refuses a value or no snapshot slot is free.
bool TrackEngine::canPasteTrackPayload (const TrackClipboardPayload& payload)
{
    const juce::ScopedLock editScope (editLock);
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    return isTrackClipboardPayloadShapeValidUnlocked (payload);
}

// False means nothing was changed, which includes a payload identical to the track. The caller's
// lock is taken last and covers only the second slot attempt and the commit.
bool TrackEngine::pasteTrackPayload (const TrackClipboardPayload& payload, const juce::CriticalSection& callerLock,
                                     bool resetScheduler)
{
    if (payload.scope > 1)
        return false;

    const juce::ScopedLock editScope (editLock);
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);

    if (! isTrackClipboardPayloadShapeValidUnlocked (payload) || trackClipboardPayloadMatchesUnlocked (payload))
        return false;

    const auto sample = isSampleTrack();
    auto working = stepSettings;

    // Instrument payloads carry the sample fields' defaults, which the model accepts.
    const auto settingsTaken = working.setTrackNote (payload.trackNote)
        && working.setTrackLengthParts (payload.trackLengthBasisPoints, payload.trackLengthSubBasisPoints)
        && working.setTrackLengthSync (payload.trackLengthSync)
        && working.setTrackVelocity (payload.trackVelocity)
        && working.setTrackProbability (payload.trackProbability)
        && working.setTrackSamplePlaybackMode (static_cast<SamplePlaybackMode> (payload.samplePlaybackMode))
        && working.setTrackStartMillionths (payload.trackStartMillionths)
        && working.setTrackStartSync (payload.trackStartSync)
        && working.setTrackFadeBasisPoints (StepParameterKind::fadeIn, payload.trackFadeInBasisPoints)
        && working.setTrackFadeBasisPoints (StepParameterKind::fadeOut, payload.trackFadeOutBasisPoints)
        && working.setTrackToneHz (StepToneKind::lowCut, payload.trackLowCutHz)
        && working.setTrackToneHz (StepToneKind::highCut, payload.trackHighCutHz);

    // The chain stops at the first refusal and may leave the working model half edited, which is
    // harmless because it is dropped here.
    if (! settingsTaken)
        return false;

    if (payload.scope == 1)
    {
        // Clearing first removes the track's old overrides, so they cannot mix with the payload's
        // entries.
        working.clearAllStepOverrides();

        for (int step = 0; step < StepMask::stepCount; ++step)
            if (! payload.entryAt (step).replaceIn (working, step, sample))
                return false;
    }

    // Tried before taking the caller's lock, so that lock is normally not held while the snapshot
    // is prepared. A negative result means no slot was obtained.
    auto slot = prepareStepSettingsPlaybackSnapshotUnlocked (working);
    const juce::ScopedLock callerScope (callerLock);

    // Under the caller's lock the audio callback pins nothing: a slot busy a moment ago may be free.
    if (slot < 0)
        slot = prepareStepSettingsPlaybackSnapshotUnlocked (working);

    if (slot < 0)
        return false;

    // The commit starts here, and no later step can refuse the paste.
    stepSettings = working;

    // The steps must be stamped into the slot before it is published below. With scope 0 the track
    // keeps its own enabled steps.
    if (payload.scope == 1)
        stampEnabledStepsUnlocked (slot, payload.enabledSteps);

    stepSettingsRing.publish (slot);
    // The published snapshot was built from the whole model, earlier edits included, so no older
    // publication is still owed.
    stepSettingsPublicationPending = false;
    notePlaybackMode.store (payload.notePlaybackMode, std::memory_order_release);

    // The scheduler is reset only if the enabled steps were replaced and the caller asked for it.
    if (payload.scope == 1 && resetScheduler)
        scheduler.reset();

    return true;
}
} // namespace quenova
