/*
 * Writes one track's live settings into an XML element supplied by the caller. Pending edits of
 * the hosted plug-in are flushed first, then the model is copied piece by piece under short locks
 * and the copies are turned into attributes and child elements. One playback snapshot of the step
 * settings feeds both the track-wide attributes and the per-step overrides, so the two agree. The
 * child plug-in's state goes out as base64 text, cached next to the bytes it was made from so that
 * an unchanged child is not encoded again.
 */
#include "engine/TrackEngine.h"

#include <string>

/*  Implementation notes

    appendStateToXml may run on any thread the host saves from. It holds the restore mutex and
    the edit lock throughout and takes the step-settings lock, the sample mutex, the
    child-snapshot lock and the parameter-lock lock one at a time. It never waits for the audio
    thread: it reads the engine's own model, not what the audio thread plays.

    The writer's attribute and child order is part of the saved-state format: saving an
    unchanged engine twice must give identical text, and a validated and restored element must
    write back identically.
*/

namespace quenova
{
namespace
{
    juce::String serialiseUnsigned64 (std::uint64_t value)
    {
        // Written as decimal text because a 64-bit seed or revision need not fit the int or double
        // that an XML attribute would otherwise take.
        return juce::String (std::to_string (value));
    }

    juce::String serialiseWord (std::uint32_t value)
    {
        // Keeps the top bit of a mask word positive: 0x80000000 becomes "2147483648", not a
        // negative int.
        return juce::String (std::to_string (value));
    }

    juce::String lengthSyncToken (int syncIndex, bool sampleTrack)
    {
        // The two track kinds have separate token functions, so an index can only be turned into
        // text together with the kind it belongs to.
        return juce::String (sampleTrack ? sampleLengthSyncToken (syncIndex) : instrumentLengthSyncToken (syncIndex));
    }

    juce::String toText (std::string_view token)
    {
        // A string_view need not end in a null character; going through std::string keeps the copy
        // to the view's own length.
        return juce::String (std::string (token));
    }

    std::unique_ptr<juce::XmlElement> createStepOverridesXml (const StepSettingsPlaybackSnapshot& settings, bool sampleTrack)
    {
        // The element is returned even when no step has an override, so STEP_OVERRIDES is always
        // present in the saved track.
        auto overrides = std::make_unique<juce::XmlElement> ("STEP_OVERRIDES");
        auto any = settings.noteOverrideMask;

        for (const auto& mask : { settings.lengthOverrideMask, settings.velocityOverrideMask, settings.probabilityOverrideMask,
                                  settings.startOverrideMask, settings.fadeInOverrideMask, settings.fadeOutOverrideMask,
                                  settings.lowCutOverrideMask, settings.highCutOverrideMask,
                                  settings.samplePlaybackModeOverrideMask })
            any |= mask;

        for (int s = 0; s < StepMask::stepCount; ++s)
        {
            // The union of the masks decides which steps appear at all. If only step 5 overrides
            // its velocity, the result is a single STEP with index 5 and a velocity. Values
            // without a mask bit are left out, which keeps "not overridden" distinct from
            // "overridden with the track's value".
            if (! any.test (s))
                continue;

            const auto i = static_cast<std::size_t> (s);
            auto* step = overrides->createNewChildElement ("STEP");
            step->setAttribute ("index", s);

            if (sampleTrack && settings.startOverrideMask.test (s))
            {
                // One mask bit covers both the free position and its sync choice, so the two are
                // written together.
                step->setAttribute ("startMillionths", settings.stepStartMillionths[i]);
                step->setAttribute ("startSync", juce::String (sampleStartSyncToken (settings.stepStartSyncs[i])));
            }

            if (sampleTrack && settings.fadeInOverrideMask.test (s))
                step->setAttribute ("fadeInBasisPoints", settings.stepFadeInBasisPoints[i]);

            if (sampleTrack && settings.fadeOutOverrideMask.test (s))
                step->setAttribute ("fadeOutBasisPoints", settings.stepFadeOutBasisPoints[i]);

            if (sampleTrack && settings.samplePlaybackModeOverrideMask.test (s))
                step->setAttribute ("samplePlaybackMode", toText (samplePlaybackModeToken (settings.stepSamplePlaybackModes[i])));

            if (settings.noteOverrideMask.test (s))
                step->setAttribute ("note", settings.stepNotes[i]);

            if (settings.lengthOverrideMask.test (s))
            {
                step->setAttribute ("lengthBasisPoints", settings.stepLengthBasisPoints[i]);

                if (sampleTrack)
                    step->setAttribute ("lengthSubBasisPoints", settings.stepLengthSubBasisPoints[i]);

                step->setAttribute ("lengthSync", lengthSyncToken (settings.stepLengthSyncs[i], sampleTrack));
            }

            if (settings.velocityOverrideMask.test (s))
                step->setAttribute ("velocity", settings.stepVelocities[i]);

            if (settings.probabilityOverrideMask.test (s))
                step->setAttribute ("probability", settings.stepProbabilities[i]);

            if (settings.lowCutOverrideMask.test (s))
                step->setAttribute ("lowCutHz", settings.stepLowCutHz[i]);

            if (settings.highCutOverrideMask.test (s))
                step->setAttribute ("highCutHz", settings.stepHighCutHz[i]);
        }

        return overrides;
    }
} // namespace

void TrackEngine::appendStateToXml (juce::XmlElement& trackElement, std::vector<DeferredChildStateText>* deferredTexts)
{
    // Runs before the locks below are taken and before anything is read, so whatever it changes in
    // the model is part of this save.
    flushHostedParameterChanges();

    // Must not create the message manager: JUCE treats the creating thread as the message thread,
    // and here that could be a host's save thread.
    const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();

    // With a message manager present, other threads skip this step and save the child snapshot as
    // it was last stored.
    if (messageManager == nullptr || messageManager->isThisTheMessageThread())
        servicePendingOpaqueStateSync (true);

    const std::scoped_lock restoreScope (restoreMutex);
    const juce::ScopedLock editScope (editLock);

    if (hostedRuntime.hasPlugin())
        refreshGlobalParameterBaselinesIfStable();

    StepMask enabled;

    {
        const juce::ScopedLock stepSettingsScope (stepSettingsLock);
        enabled = enabledSteps;
    }

    trackElement.setAttribute ("enabledSteps", serialiseWord (enabled.words[0]));

    // The first word is written even when it is 0, later words only when they have a step set.
    // Page numbers count from 1: words[0] = 5 and words[1] = 8 give enabledSteps "5" and
    // enabledStepsPage2 "8"; with words[1] = 0 the second attribute is absent.
    for (int page = 2; page <= StepMask::wordCount; ++page)
        if (const auto word = enabled.words[static_cast<std::size_t> (page - 1)]; word != 0)
            trackElement.setAttribute ("enabledStepsPage" + juce::String (page), serialiseWord (word));

    const auto sample = isSampleTrack();

    trackElement.setAttribute ("playbackMode", toText (playbackModeToken (static_cast<PlaybackMode> (playbackMode.load()))));
    trackElement.setAttribute ("notePlaybackMode",
                               toText (notePlaybackModeToken (static_cast<NotePlaybackMode> (notePlaybackMode.load()), ! sample)));
    trackElement.setAttribute ("stepSpeed", toText (getStepSpeedDefinition (stepSpeed.load()).label));
    // Clamped so that a stored length of 0 is saved as 1 and no length exceeds the step count.
    trackElement.setAttribute ("patternLength", juce::jlimit (1, StepMask::stepCount, static_cast<int> (patternLength.load())));
    trackElement.setAttribute ("randomSeed", serialiseUnsigned64 (orderSeed.load()));

    StepSettingsPlaybackSnapshot settings;

    {
        const juce::ScopedLock stepSettingsScope (stepSettingsLock);
        settings = stepSettings.createPlaybackSnapshot();
    }

    trackElement.setAttribute ("trackNote", settings.trackNote);
    trackElement.setAttribute ("trackKind", sample ? "SAMPLE" : "INSTRUMENT");
    trackElement.setAttribute ("trackLengthSync", lengthSyncToken (settings.trackLengthSync, sample));

    if (sample)
    {
        trackElement.setAttribute ("trackLengthSubBasisPoints", settings.trackLengthSubBasisPoints);
        trackElement.setAttribute ("trackStartSync", juce::String (sampleStartSyncToken (settings.trackStartSync)));
        trackElement.setAttribute ("samplePlaybackMode", toText (samplePlaybackModeToken (settings.samplePlaybackMode)));

        const auto asset = getSampleAsset();
        // A sample track without an asset still gets the attribute, with an empty id.
        trackElement.setAttribute ("sampleAsset", asset != nullptr ? asset->getId() : juce::String());

        juce::String name, sourcePath;

        {
            // Name and path are copied under one lock so that they describe the same sample.
            const std::scoped_lock sampleScope (sampleMutex);
            name = sampleName;
            sourcePath = sampleSourcePath;
        }

        trackElement.setAttribute ("sampleName", name);
        trackElement.setAttribute ("sampleSourcePath", sourcePath);
        trackElement.setAttribute ("trackStartMillionths", settings.trackStartMillionths);
        trackElement.setAttribute ("trackFadeInBasisPoints", settings.trackFadeInBasisPoints);
        trackElement.setAttribute ("trackFadeOutBasisPoints", settings.trackFadeOutBasisPoints);
    }

    trackElement.setAttribute ("trackLengthBasisPoints", settings.trackLengthBasisPoints);
    trackElement.setAttribute ("trackVelocity", settings.trackVelocity);
    trackElement.setAttribute ("trackProbability", settings.trackProbability);
    trackElement.setAttribute ("trackLowCutHz", settings.trackLowCutHz);
    trackElement.setAttribute ("trackHighCutHz", settings.trackHighCutHz);

    // Built here from the snapshot but attached last, to keep the child order.
    auto stepOverrides = createStepOverridesXml (settings, sample);

    std::optional<juce::PluginDescription> description;
    std::optional<juce::MemoryBlock> stateToEncode;
    juce::String encodedState;
    juce::String lineage;
    std::uint64_t revision = 0;

    {
        const juce::ScopedLock childSnapshotScope (childSnapshotLock);

        if (savedChildSnapshot.has_value())
        {
            description.emplace (savedChildSnapshot->description);

            // Compared by content, so no path that replaces the snapshot can leave a stale text.
            // Copy-construct: JUCE's copy assignment hands memcpy a null pointer for an empty state.
            if (! encodedChildStateText.isEmpty() && savedChildSnapshot->state == encodedChildStateSource)
                encodedState = encodedChildStateText;
            else
                stateToEncode.emplace (savedChildSnapshot->state);

            // A snapshot without identity gets one now, and keeps it until the child changes.
            if (lastSavedChildStateLineage.isEmpty() || lastSavedChildStateRevision == 0)
            {
                // An empty lineage or a revision of 0 means "no identity". The live pair is used
                // if there is one; otherwise a new lineage starts at revision 1.
                // restoreStateInPlace compares this pair to see whether the child already holds
                // the saved state, so it has to stay the same between saves.
                if (childStateLineage.isEmpty() || childStateRevision == 0)
                {
                    childStateLineage = juce::Uuid().toString();
                    childStateRevision = 1;
                }

                lastSavedChildStateLineage = childStateLineage;
                lastSavedChildStateRevision = childStateRevision;
            }

            lineage = lastSavedChildStateLineage;
            revision = lastSavedChildStateRevision;
        }
    }

    // Without a saved child these are written as an empty lineage and revision "0".
    trackElement.setAttribute ("childStateLineage", lineage);
    trackElement.setAttribute ("childStateRevision", serialiseUnsigned64 (revision));

    if (stateToEncode.has_value())
    {
        // Encoded outside the lock; the pair stored back is consistent whatever changed since.
        encodedState = stateToEncode->toBase64Encoding();
        const juce::ScopedLock childSnapshotScope (childSnapshotLock);
        // Bytes and text must change within one lock scope, because the cache test above trusts
        // the text whenever the bytes match. Swapping avoids another copy of what can be a large
        // block.
        encodedChildStateSource.swapWith (*stateToEncode);
        encodedChildStateText = encodedState;
    }

    if (description.has_value())
    {
        trackElement.addChildElement (description->createXml().release());
        auto* childState = trackElement.createNewChildElement ("CHILD_STATE");

        if (deferredTexts != nullptr)
        {
            // Leaves an empty text node in place and hands its address and the text to the caller,
            // who has to fill it in. The node belongs to trackElement, so the address is good only
            // while that element and its CHILD_STATE child exist.
            childState->addTextElement ({});
            deferredTexts->push_back ({ childState->getFirstChildElement(), std::move (encodedState) });
        }
        else
        {
            childState->addTextElement (encodedState);
        }
    }

    {
        const juce::ScopedLock parameterLockScope (parameterLockLock);
        trackElement.addChildElement (parameterLocks.createXml().release());
    }

    // Completes the child order: plug-in description and CHILD_STATE if there is a child, then the
    // parameter locks, then STEP_OVERRIDES.
    trackElement.addChildElement (stepOverrides.release());
}
} // namespace quenova
