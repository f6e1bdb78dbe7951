#include "engine/TrackEngine.h"

#include "engine/TrackEngineEditObservation.h"
#include "engine/TrackEngineTestAccess.h"
#include "support/ParameterDcInstrument.h"
#include "support/StepMaskBuilders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
using test::occupyEveryStepSettingsSlot;
using test::releaseSlots;
using FailurePoint = Access::PayloadFailurePoint;

void installChild (TrackEngine& engine)
{
    ASSERT_TRUE (engine.getHostedRuntime()
                     .installChildPairForTesting (std::make_unique<test::ParameterDcInstrument> (2),
                                                  std::make_unique<test::ParameterDcInstrument> (2),
                                                  test::ParameterDcInstrument::describe())
                     .succeeded);
}

/** Steps 1, 4 and 9 on, overrides on steps 4 and 200, locks on steps 4 and 9. */
void fillTrack (TrackEngine& engine)
{
    engine.setEnabledSteps (maskOf ({ 1, 4, 9 }));
    EXPECT_TRUE (engine.setStepMidiNoteOverride (4, 72));
    EXPECT_TRUE (engine.setStepVelocityOverride (200, 30));
    EXPECT_TRUE (engine.setStepToneOverride (StepToneKind::highCut, 4, 5000));
    Access::lockParameters (engine, { { "p0", 0, 0.2f, { { 4, 0.8f }, { 9, 0.6f } } },
                                      { "p1", 1, 0.5f, { { 4, 0.1f } } } });
    // The child shows the baselines, as after a load: moving the edit target rebinds from it.
    EXPECT_TRUE (engine.getHostedRuntime().applyParameterValues ({ { 0, 0.2f }, { 1, 0.5f } }, true));
}

TEST (TrackMutationPayload, ClearEachScopeRemovesOnlyItsPart)
{
    const juce::CriticalSection callerLock;

    for (const auto scope : { 0, 1, 2 })
    {
        SCOPED_TRACE (scope);
        auto engine = makeEngine();
        fillTrack (*engine);
        Access::requestEditTarget (*engine, 4);

        EXPECT_TRUE (engine->clearTrackPayload (scope, callerLock));

        const auto overridesKept = scope == 2, locksKept = scope == 1, stepsKept = scope != 0;
        EXPECT_EQ (engine->getEnabledSteps() == maskOf ({ 1, 4, 9 }), stepsKept);
        EXPECT_EQ (engine->getTrackMidiNote() == 60, true);
        const auto settings = Access::stepSettings (*engine);
        EXPECT_EQ (settings.hasStepNoteOverride (4), overridesKept);
        EXPECT_EQ (settings.hasStepVelocityOverride (200), overridesKept);
        EXPECT_EQ (Access::stepsWithLocks (*engine) == maskOf ({ 4, 9 }), locksKept);
        EXPECT_EQ (Access::publishedLockedSteps (*engine) == maskOf ({ 4, 9 }), locksKept);
        const auto published = observe (*engine).steps;
        EXPECT_EQ (published.enabledSteps == maskOf ({ 1, 4, 9 }), stepsKept);
        EXPECT_EQ (published.noteOverrideMask.test (4), overridesKept);
        // Clearing everything drops the edit target; the other scopes keep it where it was.
        EXPECT_EQ (Access::editTarget (*engine), scope == 0 ? -1 : 4);
        EXPECT_EQ (Access::structuralEditFlag (*engine).load(), 0);
        EXPECT_EQ (Access::captureSuspendedFlag (*engine).load(), 0);

        // Nothing left to clear.
        const auto before = observe (*engine);
        EXPECT_FALSE (engine->clearTrackPayload (scope, callerLock));
        EXPECT_EQ (observe (*engine), before);
    }
}

TEST (TrackMutationPayload, RefusalsChangeNothing)
{
    const juce::CriticalSection callerLock;

    struct Case
    {
        const char* name;
        std::function<bool (TrackEngine&)> call;
        std::function<void (TrackEngine&, bool)> hold = [] (TrackEngine&, bool) {};
    };

    const auto withLocks = [] (TrackEngine& engine, std::function<void (TrackStepMutationPayload&)> edit)
    {
        auto payload = Access::copyMutationPayload (engine, 2);
        edit (payload);
        return payload;
    };

    const std::vector<Case> cases {
        { "scope above 2", [&] (TrackEngine& e) { return e.clearTrackPayload (3, callerLock); } },
        { "negative scope", [&] (TrackEngine& e) { return e.clearTrackPayload (-1, callerLock); } },
        { "child operation running", [&] (TrackEngine& e) { return e.clearTrackPayload (0, callerLock); },
          [] (TrackEngine& e, bool on) { Access::setChildOperation (e, on); } },
        { "structural edit running", [&] (TrackEngine& e) { return e.clearTrackPayload (1, callerLock); },
          [] (TrackEngine& e, bool on) { Access::structuralEditFlag (e).store (on ? 1 : 0); } },
        { "other track kind", [&] (TrackEngine& e)
          {
              auto payload = Access::copyMutationPayload (e, 1);
              payload.trackKind = 1;
              payload.stepNote[4] = 50;
              return e.applyTrackMutationPayloadImpl (payload, callerLock, true);
          } },
        { "invalid override", [&] (TrackEngine& e)
          {
              auto payload = Access::copyMutationPayload (e, 1);
              payload.stepNote[4] = 128;
              return e.applyTrackMutationPayloadImpl (payload, callerLock, true);
          } },
        { "lock value NaN", [&] (TrackEngine& e)
          {
              return e.applyTrackMutationPayloadImpl (withLocks (e, [] (auto& p)
                  { p.stepParameterLocks[4][0].normalizedValue = std::numeric_limits<float>::quiet_NaN(); }), callerLock, true);
          } },
        { "lock of an unbound parameter", [&] (TrackEngine& e)
          {
              return e.applyTrackMutationPayloadImpl (withLocks (e, [] (auto& p)
                  { p.stepParameterLocks[7] = { { "p9", 0.3f } }; p.parameterStableIds.push_back ("p9"); }), callerLock, true);
          } },
        { "locks for another child", [&] (TrackEngine& e)
          {
              return e.applyTrackMutationPayloadImpl (withLocks (e, [] (auto& p)
                  { p.stepParameterLocks[7] = { { "p0", 0.3f } }; p.pluginDescription->fileOrIdentifier = "/other.vst3"; }),
                                                      callerLock, true);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto engine = makeEngine();
        installChild (*engine);
        fillTrack (*engine);
        const auto before = observe (*engine);
        c.hold (*engine, true);
        EXPECT_FALSE (c.call (*engine));
        c.hold (*engine, false);
        EXPECT_EQ (observe (*engine), before);
    }
}

TEST (TrackMutationPayload, BlockedWhileAnotherEditOrChildOperationRuns)
{
    auto engine = makeEngine();

    for (const auto scope : { 0, 1, 2 })
        EXPECT_FALSE (engine->isTrackPayloadMutationBlocked (scope));

    EXPECT_TRUE (engine->isTrackPayloadMutationBlocked (3));
    Access::structuralEditFlag (*engine).store (1);
    EXPECT_TRUE (engine->isTrackPayloadMutationBlocked (1));
    Access::structuralEditFlag (*engine).store (0);
    Access::setChildOperation (*engine, true);
    EXPECT_TRUE (engine->isTrackPayloadMutationBlocked (2));
}

TEST (TrackMutationPayload, FailureAtEachPointRollsBack)
{
    const juce::CriticalSection callerLock;

    for (const auto point : { FailurePoint::replace, FailurePoint::prepareSnapshots, FailurePoint::recheck,
                              FailurePoint::publish })
    {
        for (const auto scope : { 0, 1, 2 })
        {
            // Scope 1 carries no locks: it has no lock checks to fail at publication.
            if (scope == 1 && point == FailurePoint::publish)
                continue;

            SCOPED_TRACE (testing::Message() << "point " << static_cast<int> (point) << ", scope " << scope);
            auto engine = makeEngine();
            installChild (*engine);
            fillTrack (*engine);
            Access::requestEditTarget (*engine, 9);
            const auto before = observe (*engine);
            auto reached = false;
            Access::forcePayloadFailure (*engine, [&] (FailurePoint at) { return reached = reached || at == point; });

            EXPECT_FALSE (engine->clearTrackPayload (scope, callerLock));
            EXPECT_TRUE (reached);
            auto after = observe (*engine);
            // Moving the edit target away and back binds the child's parameters again, which
            // publishes the same locks once more.
            after.lockPublications = before.lockPublications;
            EXPECT_EQ (after, before);
            EXPECT_EQ (Access::editTarget (*engine), 9);
            EXPECT_EQ (Access::structuralEditFlag (*engine).load(), 0);
            EXPECT_EQ (Access::captureSuspendedFlag (*engine).load(), 0);

            Access::forcePayloadFailure (*engine, {});
            EXPECT_TRUE (engine->clearTrackPayload (scope, callerLock));
        }
    }
}

TEST (TrackMutationPayload, NoFreeSlotEvenUnderTheCallersLockRollsBack)
{
    const juce::CriticalSection callerLock;
    auto engine = makeEngine();
    fillTrack (*engine);
    const auto pinned = occupyEveryStepSettingsSlot (*engine);
    const auto before = observe (*engine);

    EXPECT_FALSE (engine->clearTrackPayload (1, callerLock));
    EXPECT_EQ (observe (*engine), before);

    releaseSlots (*engine, pinned);
    EXPECT_TRUE (engine->clearTrackPayload (1, callerLock));
}

TEST (TrackMutationPayload, CopyThenApplyOntoAFreshTrackGivesTheSameWrittenState)
{
    const juce::CriticalSection callerLock;

    for (const auto sampleTrack : { false, true })
    {
        SCOPED_TRACE (sampleTrack);
        auto source = makeEngine (sampleTrack);
        source->setEnabledSteps (maskOf ({ 0, 7, 255 }));
        EXPECT_TRUE (source->setStepMidiNoteOverride (7, 40));
        EXPECT_TRUE (source->setStepToneOverride (StepToneKind::lowCut, 255, 300));

        if (sampleTrack)
        {
            EXPECT_TRUE (source->setStepSamplePlaybackModeOverride (0, SamplePlaybackMode { 2 }));
        }

        auto destination = makeEngine (sampleTrack);
        EXPECT_TRUE (destination->applyTrackMutationPayloadImpl (Access::copyMutationPayload (*source, 0), callerLock, false));
        EXPECT_EQ (observe (*destination).written, observe (*source).written);
        EXPECT_EQ (observe (*destination).steps, observe (*source).steps);
    }

    // With locks: both tracks host the same child with the same parameters bound.
    auto source = makeEngine();
    installChild (*source);
    fillTrack (*source);
    auto destination = makeEngine();
    installChild (*destination);
    Access::lockParameters (*destination, { { "p0", 0, 0.2f, {} }, { "p1", 1, 0.5f, {} } });
    EXPECT_TRUE (destination->getHostedRuntime().applyParameterValues ({ { 0, 0.2f }, { 1, 0.5f } }, true));

    const auto payload = Access::copyMutationPayload (*source, 0);
    EXPECT_EQ (payload.parameterStableIds, (std::vector<juce::String> { "p0", "p1" }));
    EXPECT_TRUE (destination->applyTrackMutationPayloadImpl (payload, callerLock, false));
    EXPECT_EQ (observe (*destination).written, observe (*source).written);
    EXPECT_EQ (Access::publishedLockedSteps (*destination), maskOf ({ 4, 9 }));
}

TEST (TrackMutationPayload, ShapeRulesForLocks)
{
    auto engine = makeEngine();
    fillTrack (*engine);
    const auto valid = Access::copyMutationPayload (*engine, 2);
    EXPECT_TRUE (Access::isMutationPayloadShapeValid (*engine, valid));

    const std::vector<std::pair<const char*, std::function<void (TrackStepMutationPayload&)>>> faults {
        { "lock id not listed", [] (auto& p) { p.stepParameterLocks[3] = { { "p7", 0.5f } }; } },
        { "listed id unused", [] (auto& p) { p.parameterStableIds.push_back ("p7"); } },
        { "empty listed id", [] (auto& p) { p.parameterStableIds.insert (p.parameterStableIds.begin(), ""); } },
        { "id listed twice", [] (auto& p) { p.parameterStableIds.push_back ("p0"); } },
        { "value 1.5", [] (auto& p) { p.stepParameterLocks[4][0].normalizedValue = 1.5f; } },
        { "value NaN", [] (auto& p) { p.stepParameterLocks[4][0].normalizedValue = std::nanf (""); } },
        { "same id twice in a step", [] (auto& p) { p.stepParameterLocks[9].push_back ({ "p0", 0.1f }); } },
        { "scope above 2", [] (auto& p) { p.scope = 3; } },
    };

    for (const auto& [name, fault] : faults)
    {
        SCOPED_TRACE (name);
        auto payload = valid;
        fault (payload);
        EXPECT_FALSE (Access::isMutationPayloadShapeValid (*engine, payload));
    }
}

TEST (TrackMutationPayload, LockListsInAnotherOrderMatch)
{
    auto engine = makeEngine();
    fillTrack (*engine);
    auto payload = Access::copyMutationPayload (*engine, 2);
    ASSERT_EQ (payload.stepParameterLocks[4].size(), 2u);
    std::swap (payload.stepParameterLocks[4][0], payload.stepParameterLocks[4][1]);
    EXPECT_TRUE (Access::mutationPayloadMatches (*engine, payload));

    payload.stepParameterLocks[4][0].normalizedValue = std::nextafter (payload.stepParameterLocks[4][0].normalizedValue, 1.0f);
    EXPECT_FALSE (Access::mutationPayloadMatches (*engine, payload));
}
} // namespace
} // namespace quenova
