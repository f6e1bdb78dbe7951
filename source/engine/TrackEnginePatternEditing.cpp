#include "engine/PatternMasks.h"
#include "engine/TrackEngine.h"

/*  Implementation notes

    Pattern edits of a track, message thread only. Lock order as everywhere in the engine:
    edit lock, parameter-lock lock, step-settings lock, and the caller's lock (the audio
    callback's) last, held only around the final publication, so that the audio thread sees
    the enabled mask, the step settings and the parameter locks of one structural edit from
    the same block on.

    A structural edit (shift, clear) holds the structural-edit flag, taken by an atomic
    exchange: a second one on the same track fails at once instead of waiting. The flag and
    the capture-suspended flag are cleared on every path before the edit returns.

    Moving the edit target goes through flushHostedParameterChanges, which captures the
    child's pending edits first and moves the runtime's edit target to the requested step; the
    runtime may refuse (a gesture still open), so every edit reads the target back.
*/

namespace quenova
{
namespace
{
    /** Where a step lands after a one-step shift inside the span; steps beyond it stay. */
    int shiftedStepPlace (int step, PatternShiftDirection direction, int span) noexcept
    {
        if (step < 0 || step >= span)
            return step;

        const auto offset = direction == PatternShiftDirection::left ? span - 1 : 1;
        return (step + offset) % span;
    }

    PatternShiftDirection oppositeDirection (PatternShiftDirection direction) noexcept
    {
        return direction == PatternShiftDirection::left ? PatternShiftDirection::right
                                                        : PatternShiftDirection::left;
    }
} // namespace

//==============================================================================
// Enabled steps: direct edits

bool TrackEngine::isStepEnabled (int step) const
{
    if (! StepMask::isStepInRange (step))
        return false;

    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    return enabledSteps.test (step);
}

StepMask TrackEngine::getEnabledSteps() const
{
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    return enabledSteps;
}

void TrackEngine::setStepEnabled (int step, bool on)
{
    if (! StepMask::isStepInRange (step))
        return;

    const juce::ScopedLock editScope (editLock);
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    auto mask = enabledSteps;
    mask.setTo (step, on);
    setEnabledStepsUnlocked (mask);
}

void TrackEngine::setEnabledSteps (StepMask mask)
{
    const juce::ScopedLock editScope (editLock);
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    setEnabledStepsUnlocked (mask);
}

bool TrackEngine::fillPattern (int preset, StepMask randomMask)
{
    if (! isValidPatternFillPreset (preset))
        return false;

    const juce::ScopedLock editScope (editLock);
    const juce::ScopedLock stepSettingsScope (stepSettingsLock);
    const auto span = patternSpanSteps (patternLength.load (std::memory_order_acquire));
    // The fill replaces the whole mask: steps from the span on are switched off.
    setEnabledStepsUnlocked (makePatternFillMask (preset, randomMask, span));
    return true;
}

//==============================================================================
// Structural edits

bool TrackEngine::shiftPattern (PatternShiftDirection direction, const juce::CriticalSection& callerLock, bool* changed)
{
    if (changed != nullptr)
        *changed = false;

    if (! isValidPatternShiftDirection (direction) || childOperation.load (std::memory_order_acquire) != 0)
        return false;

    const auto length = static_cast<int> (patternLength.load (std::memory_order_acquire));

    if (structuralEdit.exchange (1) != 0)
        return false;

    if (! flushHostedParameterChanges())
    {
        structuralEdit.store (0);
        return false;
    }

    const auto span = patternSpanSteps (length);
    captureSuspended.store (1);
    const juce::ScopedLock editScope (editLock);

    const auto requestEditTarget = [this] (int step)
    {
        requestedEditTargetStep.store (step);
        flushHostedParameterChanges();
    };

    // The edit target travels with its step.
    const auto editTarget = getHostedParameterEditTarget();
    const auto hadEditTarget = StepMask::isStepInRange (editTarget);

    if (hadEditTarget)
    {
        const auto movedTarget = shiftedStepPlace (editTarget, direction, span);
        requestEditTarget (movedTarget);

        if (getHostedParameterEditTarget() != movedTarget)
        {
            requestEditTarget (editTarget);
            captureSuspended.store (0);
            flushHostedParameterChanges();
            structuralEdit.store (0);
            return false;
        }
    }

    auto applied = false;
    auto anythingMoved = false;

    {
        const juce::ScopedLock parameterLockScope (parameterLockLock);
        const juce::ScopedLock stepSettingsScope (stepSettingsLock);

        const auto shiftedMask = shiftStepMask (enabledSteps, direction, span);
        anythingMoved = shiftedMask != enabledSteps
                     || parameterLocks.wouldShiftStepOverridesChange (direction, span)
                     || stepSettings.wouldShiftChange (direction, span);

        parameterLocks.shiftStepOverrides (direction, span);
        stepSettings.shiftSteps (direction, span);

        // No retry under the caller's lock: a shift that finds no slot is undone and may be repeated.
        const auto lockSlot = prepareParameterLockPlaybackSnapshotUnlocked();
        const auto stepSlot = prepareStepSettingsPlaybackSnapshotUnlocked();

        if (lockSlot < 0 || stepSlot < 0)
        {
            parameterLocks.shiftStepOverrides (oppositeDirection (direction), span);
            stepSettings.shiftSteps (oppositeDirection (direction), span);
        }
        else
        {
            const juce::ScopedLock callerScope (callerLock);
            enabledSteps = shiftedMask;
            stepSettingsRing.writable (stepSlot).enabledSteps = shiftedMask;
            parameterLockPlayback.publish (lockSlot);
            parameterLockPublicationPending = false;
            stepSettingsRing.publish (stepSlot);
            stepSettingsPublicationPending = false;
            applied = true;
        }

        reclaimUnusedParameterLockPlaybackSnapshotsUnlocked();
    }

    if (hadEditTarget)
    {
        if (! applied)
            requestEditTarget (editTarget);

        restoreHostedParameterEditTargetPreview();
    }

    captureSuspended.store (0);
    flushHostedParameterChanges();
    structuralEdit.store (0);
    releaseRetiredParameterLockPlaybackNodes();

    if (! applied)
        return false;

    notifyTopologyIfLatencyChanged();

    if (changed != nullptr)
        *changed = anythingMoved;

    return true;
}

bool TrackEngine::clearPattern (const juce::CriticalSection& callerLock)
{
    if (childOperation.load (std::memory_order_acquire) != 0 || isEditorMountQuarantining())
        return false;

    if (structuralEdit.exchange (1) != 0)
        return false;

    if (! flushHostedParameterChanges() || isEditorMountQuarantining())
    {
        structuralEdit.store (0);
        return false;
    }

    const juce::ScopedLock editScope (editLock);

    const auto requestEditTarget = [this] (int step)
    {
        requestedEditTargetStep.store (step);
        flushHostedParameterChanges();
    };

    // The edit target is cleared for good: the step it showed loses its locks.
    const auto editTarget = getHostedParameterEditTarget();
    requestEditTarget (-1);

    if (getHostedParameterEditTarget() != -1)
    {
        requestEditTarget (StepMask::isStepInRange (editTarget) ? editTarget : -1);
        structuralEdit.store (0);
        return false;
    }

    captureSuspended.store (1);
    auto applied = false;

    {
        const juce::ScopedLock parameterLockScope (parameterLockLock);
        const juce::ScopedLock stepSettingsScope (stepSettingsLock);

        const auto parameterLocksBefore = parameterLocks;
        const auto stepSettingsBefore = stepSettings;
        parameterLocks.clearAllStepOverrides();
        stepSettings.clearAllStepOverrides();

        auto lockSlot = prepareParameterLockPlaybackSnapshotUnlocked();
        auto stepSlot = prepareStepSettingsPlaybackSnapshotUnlocked();

        {
            // While the caller's lock is held the audio callback is between blocks and pins
            // nothing, so a slot that was busy a moment ago may be free now.
            const juce::ScopedLock callerScope (callerLock);

            if (lockSlot < 0)
                lockSlot = prepareParameterLockPlaybackSnapshotUnlocked();

            if (stepSlot < 0)
                stepSlot = prepareStepSettingsPlaybackSnapshotUnlocked();

            if (lockSlot >= 0 && stepSlot >= 0)
            {
                enabledSteps = {};
                stepSettingsRing.writable (stepSlot).enabledSteps = {};
                parameterLockPlayback.publish (lockSlot);
                parameterLockPublicationPending = false;
                stepSettingsRing.publish (stepSlot);
                stepSettingsPublicationPending = false;
                scheduler.reset();
                applied = true;
            }
        }

        if (! applied)
        {
            parameterLocks = parameterLocksBefore;
            stepSettings = stepSettingsBefore;
        }

        reclaimUnusedParameterLockPlaybackSnapshotsUnlocked();
    }

    captureSuspended.store (0);
    flushHostedParameterChanges();
    structuralEdit.store (0);
    releaseRetiredParameterLockPlaybackNodes();
    notifyTopologyIfLatencyChanged();
    return applied;
}

//==============================================================================
// Edit-target preview

void TrackEngine::restoreHostedParameterEditTargetPreview()
{
    if (! hostedRuntime.hasPlugin())
        return;

    const auto editTarget = getHostedParameterEditTarget();
    juce::MemoryBlock authoringState;

    {
        const juce::ScopedLock childSnapshotScope (childSnapshotLock);

        // Copy-construct: JUCE's copy assignment hands memcpy a null pointer for an empty state.
        if (savedChildSnapshot.has_value() && ! savedChildSnapshot->state.isEmpty())
            authoringState = juce::MemoryBlock (savedChildSnapshot->state);
    }

    if (! authoringState.isEmpty())
        hostedRuntime.applyAuthoringState (authoringState);

    std::vector<ParameterValue> baselines, stepValues;

    {
        const juce::ScopedLock parameterLockScope (parameterLockLock);
        baselines = parameterLocks.baselineValues();

        if (editTarget != ParameterLockModel::baselineTarget)
            stepValues = parameterLocks.valuesForTransition (ParameterLockModel::baselineTarget, editTarget);
    }

    applyHostedParameterValues (baselines);
    applyHostedParameterValues (stepValues);
}

//==============================================================================
bool TrackEngine::isEditorMountQuarantining() const
{
    return hostedRuntime.isEditorMountQuarantining();
}
} // namespace quenova
