/*
 * Checks what the engine's setters report and publish when an edit is refused, changes nothing or
 * finds no free slot. Each test builds an instrument or sample track and compares the return value
 * with the model and with what was published for the audio thread. Slots are pinned through the
 * test access to leave a publication no place to go. Clearing a parameter lock then keeps the edit
 * and publishes it later, while an operation on a mask of steps changes nothing at all.
 */
#include "engine/TrackEngine.h"

#include "engine/TrackEngineEditObservation.h"
#include "engine/TrackEngineTestAccess.h"
#include "support/StepMaskBuilders.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace quenova
{
namespace
{
using test::maskOf;
using Access = TrackEngineTestAccess;
using test::makeEngine;

// The return value speaks about the published locks, not about the model. A false can therefore
// mean that there was nothing to clear or that the removal is still waiting.
TEST (SettingsOperations, ClearingAStepsLocksReportsSuccessOnlyOncePublished)
{
    auto engine = makeEngine();
    Access::lockParameterOnSteps (*engine, { 3, 7 });
    // Step 5 has no lock, and 256 lies one past the last step index, 255. Both are refused without
    // touching steps 3 and 7.
    EXPECT_FALSE (engine->clearParameterOverridesForStep (5));
    EXPECT_FALSE (engine->clearParameterOverridesForStep (256));

    EXPECT_TRUE (engine->clearParameterOverridesForStep (3));
    EXPECT_EQ (Access::publishedLockedSteps (*engine), maskOf ({ 7 }));

    // Every lock slot pinned by readers: the removal stays in the model, waiting.
    std::vector<int> pinned { Access::acquireParameterLocks (*engine) };

    for (int i = 0; i < 2; ++i)
    {
        Access::publishParameterLocks (*engine);
        pinned.push_back (Access::acquireParameterLocks (*engine));
    }

    // The lock is gone from the model, yet the audio thread still reads it, so success cannot be
    // reported. The pending flag tells the two states apart.
    EXPECT_FALSE (engine->clearParameterOverridesForStep (7));
    EXPECT_FALSE (Access::hasLocks (*engine, 7));
    EXPECT_TRUE (engine->isParameterLockPublicationPending());
    EXPECT_EQ (Access::publishedLockedSteps (*engine), maskOf ({ 7 }));

    // Slots must be free before the retry, otherwise it would find no place again.
    for (const auto slot : pinned)
        Access::releaseParameterLocks (*engine, slot);

    // Publishes the removal that waited. The step is not cleared a second time.
    engine->servicePendingParameterLockPublication();
    EXPECT_EQ (Access::publishedLockedSteps (*engine), StepMask {});
}

// Runs every row on both kinds of track, since the same value can be right for one and wrong for
// the other.
TEST (SettingsOperations, TrackKindLimits)
{
    // One edit with the result expected on each kind of track.
    struct Case
    {
        const char* name;
        std::function<bool (TrackEngine&)> call;
        bool onInstrument, onSample;
    };

    // A length of 12500 basis points is 1.25 steps, which an instrument track accepts and a sample
    // track does not. Lengths in millionths, starts, fades and sample modes are for sample tracks.
    // A sync value of -2 and an empty mask are refused on both. The note row differs from the
    // rest: this setter brings 300 down to 127 instead of refusing it.
    const std::vector<Case> cases {
        { "step length 12500", [] (TrackEngine& e) { return e.setStepLengthOverrideBasisPoints (1, 12500); }, true, false },
        { "step length millionths", [] (TrackEngine& e) { return e.setStepLengthOverrideMillionths (1, 500037); }, false, true },
        { "step length sync 31", [] (TrackEngine& e) { return e.setStepLengthSyncOverride (1, 31); }, false, true },
        { "step length sync -2", [] (TrackEngine& e) { return e.setStepLengthSyncOverride (1, -2); }, false, false },
        { "step start", [] (TrackEngine& e) { return e.setStepStartOverrideMillionths (1, 10); }, false, true },
        { "step start sync", [] (TrackEngine& e) { return e.setStepStartSyncOverride (1, 2); }, false, true },
        { "step fade", [] (TrackEngine& e) { return e.setStepFadeOverrideBasisPoints (1, StepParameterKind::fadeIn, 5); }, false, true },
        { "step probability", [] (TrackEngine& e) { return e.setStepProbabilityOverride (1, 40); }, true, true },
        { "track length millionths", [] (TrackEngine& e) { return e.setTrackLengthMillionths (700001); }, false, true },
        { "note clamped", [] (TrackEngine& e) { return e.setMidiNote (300) && e.getTrackMidiNote() == 127; }, true, true },
        { "sync mask -2", [] (TrackEngine& e) { return e.setStepsLengthSyncOverrides (maskOf ({ 1 }), -2); }, false, false },
        { "mask millionths", [] (TrackEngine& e) { return e.setStepsLengthOverrideMillionths (maskOf ({ 1 }), 9); }, false, true },
        { "mask start sync", [] (TrackEngine& e) { return e.setStepsStartSyncOverrides (maskOf ({ 1 }), 4); }, false, true },
        { "mask sample mode", [] (TrackEngine& e) { return e.setStepSamplePlaybackModeOverrides (maskOf ({ 1 }), SamplePlaybackMode { 2 }); }, false, true },
        { "empty mask", [] (TrackEngine& e) { return e.setStepToneOverrides (StepToneKind::lowCut, {}, 100); }, false, false },
        { "clear fade on a mask", [] (TrackEngine& e)
          {
              // Sets a fade first so that there is something to clear. An instrument track refuses
              // the fade, so the clear finds nothing and returns false as well.
              e.setStepFadeOverrideBasisPoints (1, StepParameterKind::fadeIn, 5);
              return e.clearStepParameterOverrides (StepParameterKind::fadeIn, maskOf ({ 1 }));
          }, false, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        for (const auto sample : { false, true })
        {
            // A new engine for each run, so an edit accepted in one row cannot make the next one
            // look unchanged.
            auto engine = makeEngine (sample);
            const auto publications = Access::stepSettingsPublicationCounter (*engine);
            const auto accepted = c.call (*engine);
            EXPECT_EQ (accepted, sample ? c.onSample : c.onInstrument) << "sample " << sample;

            if (! accepted)
            {
                // A refused edit must not publish even an identical snapshot, so the counter is
                // compared and not just the values.
                EXPECT_EQ (Access::stepSettingsPublicationCounter (*engine), publications);
            }
        }
    }
}

TEST (SettingsOperations, MaskOperationsChangeAllOrNothing)
{
    // Handed to the operations that take the caller's lock as an argument.
    const juce::CriticalSection callerLock;
    auto engine = makeEngine();

    EXPECT_TRUE (engine->setStepsLengthSyncOverrides (maskOf ({ 2, 3 }), 5));
    auto publications = Access::stepSettingsPublicationCounter (*engine);
    // The same values again change nothing, so the operation returns false and does not publish.
    // The setters for a whole track behave differently and publish an unchanged value too, which
    // the pinning loop below makes use of.
    EXPECT_FALSE (engine->setStepsLengthSyncOverrides (maskOf ({ 2, 3 }), 5));
    EXPECT_EQ (Access::stepSettingsPublicationCounter (*engine), publications);

    // Indexed by step, not by position in the mask. The entries of steps outside the mask have no
    // effect.
    std::array<int, StepMask::stepCount> values {};
    values.fill (64);
    // One above the highest note, 127. Steps 8 and 10 hold a valid 64, so a partial write would
    // show up in the mask of overrides.
    values[9] = 128;
    EXPECT_FALSE (engine->setStepParameterOverrides (StepParameterKind::note, maskOf ({ 8, 9, 10 }), values, callerLock));
    EXPECT_EQ (engine->getStepsWithInternalOverridesMask(), maskOf ({ 2, 3 }));

    // Differs from its neighbours, so reading back 65 on step 9 shows that each step took its own
    // entry.
    values[9] = 65;
    EXPECT_TRUE (engine->setStepParameterOverrides (StepParameterKind::note, maskOf ({ 8, 9 }), values, callerLock));
    EXPECT_EQ (engine->getEffectiveStepMidiNote (9), 65);
    EXPECT_FALSE (engine->setStepParameterOverrides (StepParameterKind::note, maskOf ({ 8, 9 }), values, callerLock));
    // A start override is refused on this instrument track through the mask operation too.
    EXPECT_FALSE (engine->setStepParameterOverrides (StepParameterKind::start, maskOf ({ 8 }), values, callerLock));

    EXPECT_TRUE (engine->setStepToneOverrides (StepToneKind::highCut, maskOf ({ 1, 2 }), 4000));
    EXPECT_FALSE (engine->setStepToneOverrides (StepToneKind::highCut, maskOf ({ 1, 2 }), 4000));
    // Clearing takes a mask as well, so step 1 can lose its value without step 2 being named.
    EXPECT_TRUE (engine->clearStepToneOverrides (StepToneKind::highCut, maskOf ({ 1 })));
    EXPECT_FALSE (engine->hasStepToneOverride (StepToneKind::highCut, 1));

    // No slot even under the caller's lock: nothing changes.
    std::vector<int> pinned;

    // Each round pins the current slot and then sets the velocity to the value it already has.
    // That still publishes, so the next round finds another slot to pin.
    for (int i = 0; i < 3; ++i)
    {
        pinned.push_back (Access::pinCurrentStepSettings (*engine));
        EXPECT_TRUE (engine->setTrackVelocity (engine->getTrackVelocity()));
    }

    // Taken after the pinning loop, whose own publications would otherwise count as changes made
    // by the refused call.
    const auto before = engine->getStepSettings();
    publications = Access::stepSettingsPublicationCounter (*engine);
    values.fill (30);
    // The velocity of 30 is in range, so the lack of a slot is the reason for the refusal. The
    // model must stay as it was too, unlike the parameter lock that waits for a later retry.
    EXPECT_FALSE (engine->setStepParameterOverrides (StepParameterKind::velocity, maskOf ({ 4 }), values, callerLock));
    EXPECT_TRUE (engine->getStepSettings() == before);
    EXPECT_EQ (Access::stepSettingsPublicationCounter (*engine), publications);

    for (const auto slot : pinned)
        Access::unpinStepSettings (*engine, slot);
}

// The cycle starts at retrig. An instrument track goes through tie and slide, while a sample track
// skips slide and returns to retrig after tie.
TEST (SettingsOperations, CycleNotePlaybackModeFollowsTheTrackKind)
{
    auto instrument = makeEngine();
    EXPECT_EQ (instrument->cycleNotePlaybackMode(), NotePlaybackMode::tie);
    EXPECT_EQ (instrument->cycleNotePlaybackMode(), NotePlaybackMode::slide);
    EXPECT_EQ (instrument->cycleNotePlaybackMode(), NotePlaybackMode::retrig);

    auto sample = makeEngine (true);
    EXPECT_EQ (sample->cycleNotePlaybackMode(), NotePlaybackMode::tie);
    EXPECT_EQ (sample->cycleNotePlaybackMode(), NotePlaybackMode::retrig);
    // Writes past the setters, as the second number here and below is not a mode that a sample
    // track can be given. From 2 and from 9 the cycle goes on to tie, just as it does from retrig,
    // so an odd stored value cannot trap it.
    Access::storeRawTrackValues (*sample, 0, 2, 18, 32);
    EXPECT_EQ (sample->cycleNotePlaybackMode(), NotePlaybackMode::tie);
    Access::storeRawTrackValues (*sample, 0, 9, 18, 32);
    EXPECT_EQ (sample->cycleNotePlaybackMode(), NotePlaybackMode::tie);
}

// Covers the static helper, which works on a bare model and needs no engine.
TEST (SettingsOperations, SetStartOverrideForTheStateReader)
{
    StepSettingsModel model;
    // Having neither value is valid and leaves the step without an override.
    EXPECT_TRUE (TrackEngine::setStartOverride (model, 1, std::nullopt, std::nullopt));
    // A sync value needs a start to go with it. On the next line the start of 100 is fine but -2
    // is out of range, and the check after it shows that the start was not written alone.
    EXPECT_FALSE (TrackEngine::setStartOverride (model, 1, std::nullopt, 3));
    EXPECT_FALSE (TrackEngine::setStartOverride (model, 1, 100, -2));
    EXPECT_FALSE (model.hasStepStartOverride (1));
    EXPECT_TRUE (TrackEngine::setStartOverride (model, 1, 100, 3));
    EXPECT_EQ (model.getStepStartSyncOverride (1), 3);
    // The lowest sync value accepted is -1, one above the -2 refused earlier. It is stored and
    // read back as it is.
    EXPECT_TRUE (TrackEngine::setStartOverride (model, 2, 100, -1));
    EXPECT_EQ (model.getStepStartSyncOverride (2), -1);
}
} // namespace
} // namespace quenova
