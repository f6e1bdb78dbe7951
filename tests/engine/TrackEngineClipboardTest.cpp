/*
 * Copies a track's settings into a payload, pastes them onto an engine and compares what a save
 * would write, what the audio thread would read and how often the step settings were published.
 * The payload's scope, 0 or 1, decides whether the paste also replaces the step pattern. A paste
 * returns false both for a payload that changes nothing and for one it refuses, so the refusal
 * tests also ask canPasteTrackPayload or try again under better conditions. State taken before a
 * refused paste must equal the state after it, which would expose a partial write.
 */
#include "engine/TrackEngine.h"

#include "engine/TrackEngineEditObservation.h"
#include "engine/TrackEngineTestAccess.h"
#include "support/StepMaskBuilders.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quenova
{
namespace
{
using test::maskOf;
using Access = TrackEngineTestAccess;
using test::makeEngine;
using test::writtenState;
using test::audible;
using test::occupyEveryStepSettingsSlot;
using test::releaseSlots;

/** A sample track with every kind of track value and override set away from its default. */
void fillSampleTrack (TrackEngine& engine)
{
    // The step overrides below sit on these same three steps, so the state to be copied holds
    // enabled steps together with values of their own. Step 250 is there for its high index: a
    // copy that stopped early would lose it.
    engine.setEnabledSteps (maskOf ({ 2, 40, 250 }));
    EXPECT_TRUE (engine.setTrackMidiNote (64));
    EXPECT_TRUE (engine.setTrackVelocity (90));
    EXPECT_TRUE (engine.setTrackToneHz (StepToneKind::lowCut, 80));
    EXPECT_TRUE (engine.setTrackStartMillionths (250000));
    EXPECT_TRUE (engine.setTrackFadeBasisPoints (StepParameterKind::fadeOut, 1200));
    EXPECT_TRUE (engine.setTrackSamplePlaybackMode (SamplePlaybackMode { 1 }));
    EXPECT_TRUE (engine.setNotePlaybackMode (NotePlaybackMode::tie));
    EXPECT_TRUE (engine.setStepMidiNoteOverride (40, 70));
    EXPECT_TRUE (engine.setStepToneOverride (StepToneKind::highCut, 250, 9000));
    EXPECT_TRUE (engine.setStepSamplePlaybackModeOverride (2, SamplePlaybackMode { 3 }));
}

TEST (TrackClipboard, CopyThenPasteOntoAFreshTrackGivesTheSameWrittenState)
{
    const juce::CriticalSection callerLock;
    auto source = makeEngine (true);
    fillSampleTrack (*source);
    auto model = Access::stepSettings (*source);
    // One basis point is 100 millionths, so 500037 splits into 5000 basis points and a remainder
    // of 37. The payload carries the two parts in separate arrays, and a round value such as
    // 500000 would not show whether the second array is filled.
    ASSERT_TRUE (model.setStepLengthOverrideMillionths (40, 500037));
    Access::setStepSettings (*source, model, source->getEnabledSteps());

    const auto payload = source->copyTrackPayload (1);
    ASSERT_TRUE (payload.has_value());
    EXPECT_EQ (payload->stepLengthBasisPoints[40], 5000);
    EXPECT_EQ (payload->stepLengthSubBasisPoints[40], 37);

    auto destination = makeEngine (true);
    EXPECT_TRUE (destination->canPasteTrackPayload (*payload));
    EXPECT_TRUE (destination->pasteTrackPayload (*payload, callerLock, true));
    // The saved form and the audio thread's form are compared separately, because a paste that
    // updated the track but did not publish it would pass the first check alone.
    EXPECT_EQ (writtenState (*destination), writtenState (*source));
    EXPECT_EQ (audible (*destination), audible (*source));

    // The same payload again changes nothing, so it reports false and publishes nothing.
    const auto publications = Access::stepSettingsPublicationCounter (*destination);
    EXPECT_FALSE (destination->pasteTrackPayload (*payload, callerLock, true));
    EXPECT_EQ (Access::stepSettingsPublicationCounter (*destination), publications);
}

TEST (TrackClipboard, ScopeZeroKeepsThePatternScopeOneReplacesIt)
{
    const juce::CriticalSection callerLock;
    auto source = makeEngine();
    EXPECT_TRUE (source->setTrackMidiNote (48));
    source->setEnabledSteps (maskOf ({ 0 }));

    for (const auto scope : { 0, 1 })
    {
        SCOPED_TRACE (scope);
        auto destination = makeEngine();
        destination->setEnabledSteps (maskOf ({ 5, 100 }));
        // The source has no override on step 200, so this one tells the scopes apart: scope 0
        // leaves it alone, scope 1 replaces it with the source's empty entry. The track note 48
        // arrives under both.
        EXPECT_TRUE (destination->setStepMidiNoteOverride (200, 30));   // beyond the pattern length

        EXPECT_TRUE (destination->pasteTrackPayload (*source->copyTrackPayload (scope), callerLock, true));
        EXPECT_EQ (destination->getTrackMidiNote(), 48);
        EXPECT_EQ (destination->getEnabledSteps(), scope == 0 ? maskOf ({ 5, 100 }) : maskOf ({ 0 }));
        EXPECT_EQ (Access::stepSettings (*destination).hasStepNoteOverride (200), scope == 0);
        EXPECT_EQ (audible (*destination).enabledSteps, destination->getEnabledSteps());
    }
}

TEST (TrackClipboard, RefusedPayloadsChangeNothing)
{
    const juce::CriticalSection callerLock;
    auto instrument = makeEngine();
    auto sample = makeEngine (true);
    fillSampleTrack (*sample);

    EXPECT_FALSE (instrument->copyTrackPayload (2).has_value());
    EXPECT_FALSE (instrument->copyTrackPayload (-1).has_value());

    // Both payloads are valid as taken. Each case below either offers one to the other kind of
    // track or spoils a single field of a new copy, so a refusal has one possible reason.
    const auto fromInstrument = *instrument->copyTrackPayload (1);
    const auto fromSample = *sample->copyTrackPayload (1);

    const std::vector<std::tuple<const char*, TrackEngine*, TrackClipboardPayload>> cases = [&]
    {
        std::vector<std::tuple<const char*, TrackEngine*, TrackClipboardPayload>> list;
        list.emplace_back ("sample payload on an instrument track", instrument.get(), fromSample);
        list.emplace_back ("instrument payload on a sample track", sample.get(), fromInstrument);
        auto p = fromInstrument;
        p.trackStartSync = 0;
        list.emplace_back ("instrument start sync", instrument.get(), p);
        p = fromInstrument;
        p.scope = 2;
        list.emplace_back ("scope 2", instrument.get(), p);
        p = fromSample;
        p.notePlaybackMode = 2;
        list.emplace_back ("slide on a sample track", sample.get(), p);
        p = fromSample;
        // No length was set on step 9, so this is a remainder with no basis points to belong to.
        // The next case leaves a start sync without its start in the same way.
        p.stepLengthSubBasisPoints[9] = 5;
        list.emplace_back ("hundredths without a length", sample.get(), p);
        p = fromSample;
        p.stepStartSync[9] = 3;
        list.emplace_back ("start sync without a start", sample.get(), p);
        p = fromInstrument;
        p.stepFadeInBasisPoints[9] = 10;
        list.emplace_back ("fade on an instrument track", instrument.get(), p);
        p = fromInstrument;
        p.trackLengthSync = 31;
        list.emplace_back ("length sync 31 on an instrument track", instrument.get(), p);
        return list;
    }();

    for (const auto& [name, engine, payload] : cases)
    {
        SCOPED_TRACE (name);
        // Taken anew for each case because the cases share two engines: a change let through by
        // one case would otherwise be blamed on those after it.
        const auto before = writtenState (*engine);
        const auto publications = Access::stepSettingsPublicationCounter (*engine);
        EXPECT_FALSE (engine->canPasteTrackPayload (payload));
        EXPECT_FALSE (engine->pasteTrackPayload (payload, callerLock, true));
        EXPECT_EQ (writtenState (*engine), before);
        EXPECT_EQ (Access::stepSettingsPublicationCounter (*engine), publications);
    }
}

TEST (TrackClipboard, SlideTravelsBetweenInstrumentTracksOnly)
{
    const juce::CriticalSection callerLock;
    auto source = makeEngine();
    EXPECT_TRUE (source->setNotePlaybackMode (NotePlaybackMode::slide));
    auto destination = makeEngine();
    EXPECT_TRUE (destination->pasteTrackPayload (*source->copyTrackPayload (0), callerLock, false));
    EXPECT_EQ (destination->getNotePlaybackMode(), NotePlaybackMode::slide);

    // A stored mode a sample track cannot play is copied as retrig.
    auto sample = makeEngine (true);
    // Stored directly, so that the sample track holds mode 2, the slide value that a sample track
    // refuses in a payload. If the copy passed it on unchanged, the track could not paste its own
    // payload.
    Access::storeRawTrackValues (*sample, 0, 2, 18, 32);
    EXPECT_EQ (sample->copyTrackPayload (0)->notePlaybackMode, 0);
}

TEST (TrackClipboard, OneDifferingStepPastesAndThenMatches)
{
    const juce::CriticalSection callerLock;
    auto engine = makeEngine();
    auto payload = *engine->copyTrackPayload (1);
    payload.stepLowCutHz[17] = 440;
    EXPECT_TRUE (engine->pasteTrackPayload (payload, callerLock, false));
    EXPECT_EQ (*engine->copyTrackPayload (1), payload);
    EXPECT_EQ (audible (*engine).lowCutOverrideMask, maskOf ({ 17 }));
}

TEST (TrackClipboard, NoFreeSlotRefusesThePaste)
{
    const juce::CriticalSection callerLock;
    auto engine = makeEngine();
    // With each slot of the ring busy there is nowhere to prepare new step settings, so the paste
    // has to give up before it touches the track note. The copy below still works, since it
    // publishes nothing.
    const auto pinned = occupyEveryStepSettingsSlot (*engine);
    const auto before = writtenState (*engine);

    auto payload = *engine->copyTrackPayload (1);
    payload.trackNote = 20;
    EXPECT_FALSE (engine->pasteTrackPayload (payload, callerLock, true));
    EXPECT_EQ (writtenState (*engine), before);

    // The same payload goes through once the pins are gone, which shows that the busy ring caused
    // the refusal and not the payload.
    releaseSlots (*engine, pinned);
    EXPECT_TRUE (engine->pasteTrackPayload (payload, callerLock, true));
    EXPECT_EQ (engine->getTrackMidiNote(), 20);
}
} // namespace
} // namespace quenova
