/*
 * Exercises copying, pasting and clearing one step's payload through the engine's public calls,
 * and checks what each of three scopes carries. Tests build a fresh engine, give step 4 settings
 * and a lock, then compare the editable state and, where playback matters, the published
 * snapshots. Refused edits are judged by comparing an observation taken before the call with one
 * taken after it. The test seam supplies what the public calls cannot: parameter locks, raised
 * busy flags, a changed load generation and pinned snapshot slots.
 */
#include "engine/TrackEngine.h"

#include "engine/TrackEngineEditObservation.h"
#include "engine/TrackEngineTestAccess.h"
#include "support/StepMaskBuilders.h"

#include <gtest/gtest.h>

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
using test::Observed;
using test::observe;

/** Step 4 on, with a note override and a lock; step 9 with a lock only. */
void fillClipboardTrack (TrackEngine& engine)
{
    engine.setEnabledSteps (maskOf ({ 4 }));
    EXPECT_TRUE (engine.setStepMidiNoteOverride (4, 72));
    EXPECT_TRUE (engine.setStepToneOverride (StepToneKind::lowCut, 4, 200));
    // The helper also installs a test child when the track has none, since locks play through a
    // child. It binds p0 at index 0 with baseline 0.2, so both locked values differ from the
    // baseline.
    Access::lockParameters (engine, { { "p0", 0, 0.2f, { { 4, 0.8f }, { 9, 0.6f } } } });
}

TEST (StepClipboard, CopyAndPasteEachScope)
{
    const juce::CriticalSection callerLock;

    // Scope 0 carries the on state, the settings and the locks; scope 1 the settings alone; scope
    // 2 the locks alone. The expectations below encode this: an enabled target only for 0,
    // overrides except for 2, locks except for 1.
    for (const auto scope : { 0, 1, 2 })
    {
        SCOPED_TRACE (scope);
        auto engine = makeEngine();
        fillClipboardTrack (*engine);
        const auto payload = engine->copyStepPayload (4, scope);
        ASSERT_TRUE (payload.has_value());
        EXPECT_TRUE (engine->isStepPayloadCompatible (*payload));
        EXPECT_TRUE (engine->pasteStepPayload (20, *payload, callerLock));

        const auto settings = Access::stepSettings (*engine);
        EXPECT_EQ (engine->isStepEnabled (20), scope == 0);
        EXPECT_EQ (settings.getStepNoteOverride (20), scope == 2 ? std::nullopt : std::optional<int> (72));
        EXPECT_EQ (settings.getStepToneOverride (StepToneKind::lowCut, 20), scope == 2 ? std::nullopt : std::optional<int> (200));
        EXPECT_EQ (Access::hasLocks (*engine, 20), scope != 1);
        // The line above reads the editable lock model, this one the snapshot used for playback. A
        // paste that changed the model without publishing would pass the first check and fail
        // here.
        EXPECT_EQ (Access::publishedLockedSteps (*engine).test (20), scope != 1);
        EXPECT_EQ (observe (*engine).steps.enabledSteps.test (20), scope == 0);

        // The copy of the pasted step equals the original copy.
        EXPECT_EQ (*engine->copyStepPayload (20, scope), *payload);
    }
}

TEST (StepClipboard, ClearEachScope)
{
    const juce::CriticalSection callerLock;

    for (const auto scope : { 0, 1, 2 })
    {
        SCOPED_TRACE (scope);
        auto engine = makeEngine();
        fillClipboardTrack (*engine);
        // Makes the cleared step the current edit target, so the checks below can show that
        // clearing it neither moves the target nor leaves the structural-edit flag raised.
        Access::requestEditTarget (*engine, 4);
        EXPECT_TRUE (engine->clearStepPayload (4, scope, callerLock));
        EXPECT_EQ (engine->isStepEnabled (4), scope != 0);
        EXPECT_EQ (Access::stepSettings (*engine).hasStepNoteOverride (4), scope == 2);
        EXPECT_EQ (Access::hasLocks (*engine, 4), scope == 1);
        // The lock on step 9 belongs to the same parameter, so this catches a clear that drops the
        // parameter's locks on other steps.
        EXPECT_TRUE (Access::hasLocks (*engine, 9));
        EXPECT_EQ (Access::editTarget (*engine), 4);
        EXPECT_EQ (Access::structuralEditFlag (*engine).load(), 0);
    }

    // A step without locks still clears.
    auto engine = makeEngine();
    EXPECT_TRUE (engine->clearStepPayload (30, 2, callerLock));
}

TEST (StepClipboard, LengthHundredthsSurviveTheRoundTrip)
{
    const juce::CriticalSection callerLock;
    auto engine = makeEngine (true);
    auto model = Access::stepSettings (*engine);
    // The payload splits this length in two: 500037 / 100 gives 5000 basis points with a remainder
    // of 37. Dropping the remainder would paste 500000.
    ASSERT_TRUE (model.setStepLengthOverrideMillionths (3, 500037));
    Access::setStepSettings (*engine, model, {});

    const auto payload = *engine->copyStepPayload (3, 1);
    EXPECT_EQ (payload.lengthBasisPoints, 5000);
    EXPECT_EQ (payload.lengthSubBasisPoints, 37);
    EXPECT_TRUE (engine->pasteStepPayload (8, payload, callerLock));
    EXPECT_EQ (Access::stepSettings (*engine).getStepLengthOverrideMillionths (8), 500037);
}

TEST (StepClipboard, Compatibility)
{
    auto instrument = makeEngine();
    auto sample = makeEngine (true);

    const auto fromSample = *sample->copyStepPayload (0, 1);
    EXPECT_FALSE (instrument->isStepPayloadCompatible (fromSample));
    EXPECT_TRUE (sample->isStepPayloadCompatible (fromSample));

    // Scope 2 ignores the kind but follows the child's generations.
    auto locksOnly = *sample->copyStepPayload (0, 2);
    EXPECT_TRUE (instrument->isStepPayloadCompatible (locksOnly));
    const auto scopeOne = *instrument->copyStepPayload (0, 1);
    // Both payloads were copied before this change. Only the one with locks is tied to the child's
    // generation, so the settings payload stays compatible.
    Access::setLoadGeneration (*instrument, 7);
    EXPECT_FALSE (instrument->isStepPayloadCompatible (locksOnly));
    EXPECT_TRUE (instrument->isStepPayloadCompatible (scopeOne));

    auto p = fromSample;
    p.lengthSubBasisPoints = 5;
    EXPECT_FALSE (sample->isStepPayloadCompatible (p));
    // Starts again from the valid copy, so the earlier bad field cannot cause the next refusal.
    p = fromSample;
    p.startSync = 3;
    EXPECT_FALSE (sample->isStepPayloadCompatible (p));
    // With startSync still 3, supplying a start value is enough to make the payload valid: the
    // sync setting is refused only without one.
    p.startMillionths = 0;
    EXPECT_TRUE (sample->isStepPayloadCompatible (p));
    p.scope = 3;
    EXPECT_FALSE (sample->isStepPayloadCompatible (p));
}

TEST (StepClipboard, RefusalsChangeNothing)
{
    const juce::CriticalSection callerLock;

    struct Case
    {
        const char* name;
        std::function<bool (TrackEngine&)> call;
        // Raises or releases a blocking condition around the call; cases that need none keep this
        // empty default.
        std::function<void (TrackEngine&, bool)> hold = [] (TrackEngine&, bool) {};
    };

    const std::vector<Case> cases {
        { "step 256", [&] (TrackEngine& e) { return e.clearStepPayload (256, 0, callerLock); } },
        { "step -1", [&] (TrackEngine& e) { return e.pasteStepPayload (-1, *e.copyStepPayload (4, 0), callerLock); } },
        { "scope 3", [&] (TrackEngine& e) { return e.clearStepPayload (4, 3, callerLock); } },
        { "child operation running", [&] (TrackEngine& e) { return e.clearStepPayload (4, 1, callerLock); },
          [] (TrackEngine& e, bool on) { Access::setChildOperation (e, on); } },
        { "structural edit running", [&] (TrackEngine& e) { return e.clearStepPayload (4, 2, callerLock); },
          [] (TrackEngine& e, bool on) { Access::structuralEditFlag (e).store (on ? 1 : 0); } },
        { "invalid note", [&] (TrackEngine& e)
          {
              auto payload = *e.copyStepPayload (4, 0);
              // MIDI notes run from 0 to 127, so this is the first value past the top.
              payload.note = 128;
              return e.pasteStepPayload (5, payload, callerLock);
          } },
        { "lock of an unbound parameter", [&] (TrackEngine& e)
          {
              auto payload = *e.copyStepPayload (4, 2);
              // The copied p0 lock is still valid, so this also shows that one unknown parameter
              // refuses the whole payload, not just its own entry.
              payload.parameterLocks.push_back ({ "p9", 0.5f });
              return e.pasteStepPayload (5, payload, callerLock);
          } },
        { "child reloaded since the copy", [&] (TrackEngine& e)
          {
              const auto payload = *e.copyStepPayload (4, 0);
              Access::setLoadGeneration (e, 3);
              const auto result = e.pasteStepPayload (5, payload, callerLock);
              Access::setLoadGeneration (e, 0);
              return result;
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto engine = makeEngine();
        fillClipboardTrack (*engine);
        const auto before = observe (*engine);
        c.hold (*engine, true);
        EXPECT_FALSE (c.call (*engine));
        // Released before observing, so the comparison sees the engine in the same unblocked
        // condition as the first observation.
        c.hold (*engine, false);
        EXPECT_EQ (observe (*engine), before);
    }

    auto engine = makeEngine();
    EXPECT_FALSE (engine->copyStepPayload (256, 0).has_value());
    EXPECT_FALSE (engine->copyStepPayload (0, 3).has_value());
    Access::setChildOperation (*engine, true);
    EXPECT_FALSE (engine->copyStepPayload (0, 1).has_value());
}

TEST (StepClipboard, NoFreeSlotRestoresTheStep)
{
    const juce::CriticalSection callerLock;

    for (const auto scope : { 0, 1 })
    {
        SCOPED_TRACE (scope);
        auto engine = makeEngine();
        fillClipboardTrack (*engine);
        const auto payload = *engine->copyStepPayload (4, scope);
        std::vector<int> pinned;

        // Each pass pins the current settings slot, then sets the velocity to its present value to
        // publish into another slot. After three passes, three pinned slots and the current one
        // leave the paste nowhere to write.
        for (int i = 0; i < 3; ++i)
        {
            pinned.push_back (Access::pinCurrentStepSettings (*engine));
            EXPECT_TRUE (engine->setTrackVelocity (engine->getTrackVelocity()));
        }

        const auto before = observe (*engine);
        EXPECT_FALSE (engine->pasteStepPayload (11, payload, callerLock));
        EXPECT_EQ (observe (*engine), before);

        for (const auto slot : pinned)
            Access::unpinStepSettings (*engine, slot);

        // The same payload now succeeds, so the earlier refusal came from the pinned slots and
        // left nothing behind that blocks a retry.
        EXPECT_TRUE (engine->pasteStepPayload (11, payload, callerLock));
    }
}
} // namespace
} // namespace quenova
