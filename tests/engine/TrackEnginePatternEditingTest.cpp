#include "engine/PatternMasks.h"
#include "engine/TrackEngine.h"

#include "engine/TrackEngineEditObservation.h"
#include "engine/TrackEngineTestAccess.h"
#include "support/StepMaskBuilders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

namespace quenova
{
namespace
{
using test::audible;
using test::maskOf;
using test::maskOfRange;
using test::stepsOf;

using Access = TrackEngineTestAccess;

constexpr auto shiftLeft = PatternShiftDirection::left;
constexpr auto shiftRight = PatternShiftDirection::right;

std::unique_ptr<TrackEngine> makePatternEngine()
{
    return std::make_unique<TrackEngine> (std::function<void()> {}, 1u, std::function<void (bool, std::uint64_t)> {},
                                          std::function<void (bool, bool)> {});
}

/** Reader pins held the way several audio-side readers would hold them. */
class ReaderPins
{
public:
    explicit ReaderPins (const TrackEngine& engineToRead) : engine (engineToRead) {}
    ~ReaderPins() { releaseAll(); }

    void pinCurrent() { slots.push_back (engine.acquireStepSettingsPlaybackSnapshot()); }

    void releaseAll()
    {
        for (const auto slot : slots)
            engine.releaseStepSettingsPlaybackSnapshot (slot);
        slots.clear();
    }

private:
    const TrackEngine& engine;
    std::vector<int> slots;
};

/** Pins three published slots in turn, so that every slot but the current one is read:
    the next publication finds no free slot. Republishing the track velocity changes nothing.
*/
void occupyEveryFreeRingSlot (TrackEngine& engine, ReaderPins& pins)
{
    for (int i = 0; i < 3; ++i)
    {
        pins.pinCurrent();
        ASSERT_TRUE (engine.setTrackVelocity (engine.getTrackVelocity()));
    }

    ASSERT_FALSE (engine.isStepSettingsPublicationPending());
}

/** The parts of an engine that a refused structural edit must leave as they were. */
struct PatternState
{
    std::vector<int> enabled, audibleEnabled, audibleNoteOverrides, lockedSteps, publishedLockedSteps;
    int editTarget = -1;

    explicit PatternState (TrackEngine& engine)
        : enabled (stepsOf (engine.getEnabledSteps())),
          audibleEnabled (stepsOf (audible (engine).enabledSteps)),
          audibleNoteOverrides (stepsOf (audible (engine).noteOverrideMask)),
          lockedSteps (stepsOf (Access::stepsWithLocks (engine))),
          publishedLockedSteps (stepsOf (Access::publishedLockedSteps (engine))),
          editTarget (Access::editTarget (engine))
    {
    }

    bool operator== (const PatternState&) const = default;
};

/** A pattern with steps on, a note override and parameter locks on some of them, and an
    edit target: length 40, so the span is 64.
*/
std::unique_ptr<TrackEngine> makeBusyPattern()
{
    auto engine = makePatternEngine();
    engine->setPatternLength (40);
    engine->setEnabledSteps (maskOf ({ 0, 5, 70 }));
    engine->setStepMidiNoteOverride (0, 72);
    engine->setStepMidiNoteOverride (70, 50);
    Access::lockParameterOnSteps (*engine, { 0, 70 });
    Access::requestEditTarget (*engine, 0);
    return engine;
}

void expectStructuralFlagsReleased (TrackEngine& engine)
{
    EXPECT_EQ (Access::structuralEditFlag (engine).load(), 0);
    EXPECT_EQ (Access::captureSuspendedFlag (engine).load(), 0);
}
} // namespace

//==============================================================================
TEST (TrackEnginePatternEditing, StepsOutsideThePatternAreNeverEnabled)
{
    auto engine = makePatternEngine();
    const auto counter = Access::stepSettingsPublicationCounter (*engine);

    engine->setStepEnabled (300, true);
    engine->setStepEnabled (-1, true);
    engine->setStepEnabled (256, true);

    EXPECT_TRUE (engine->getEnabledSteps().isEmpty());
    EXPECT_EQ (Access::stepSettingsPublicationCounter (*engine), counter);
    EXPECT_FALSE (engine->isStepEnabled (-1));
    EXPECT_FALSE (engine->isStepEnabled (256));

    engine->setStepEnabled (255, true);
    EXPECT_TRUE (engine->isStepEnabled (255));
    engine->setStepEnabled (255, false);
    EXPECT_FALSE (engine->isStepEnabled (255));
}

TEST (TrackEnginePatternEditing, TheAudioThreadSeesEveryEnabledMaskEdit)
{
    const struct { const char* why; std::function<void (TrackEngine&)> edit; StepMask expected; } rows[] = {
        { "one step on", [] (TrackEngine& e) { e.setStepEnabled (17, true); }, maskOf ({ 17 }) },
        { "a step on, then off", [] (TrackEngine& e) { e.setStepEnabled (3, true); e.setStepEnabled (3, false); }, StepMask {} },
        { "a whole mask", [] (TrackEngine& e) { e.setEnabledSteps (maskOf ({ 0, 128, 255 })); }, maskOf ({ 0, 128, 255 }) },
        { "a fill", [] (TrackEngine& e) { e.fillPattern (2, {}); }, maskOf ({ 0, 8, 16, 24 }) },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto engine = makePatternEngine();
        row.edit (*engine);
        EXPECT_EQ (stepsOf (engine->getEnabledSteps()), stepsOf (row.expected));
        EXPECT_EQ (stepsOf (audible (*engine).enabledSteps), stepsOf (row.expected));
    }
}

TEST (TrackEnginePatternEditing, AnUnchangedMaskPublishesNothing)
{
    auto engine = makePatternEngine();
    engine->setEnabledSteps (maskOf ({ 4, 9 }));
    const auto counter = Access::stepSettingsPublicationCounter (*engine);

    engine->setEnabledSteps (maskOf ({ 4, 9 }));
    engine->setStepEnabled (4, true);
    engine->setStepEnabled (5, false);

    EXPECT_EQ (Access::stepSettingsPublicationCounter (*engine), counter);
}

TEST (TrackEnginePatternEditing, AFillReplacesTheWholeMaskWithinTheSpan)
{
    const struct { const char* why; int length; int preset; StepMask given; StepMask expected; } rows[] = {
        { "length 20, every 4th: steps from 33 on go off", 20, 1, {}, maskOfRange (0, 32, 4) },
        { "length 1 fills a whole page", 1, 5, {}, maskOfRange (0, 32) },
        { "length 40 fills two pages", 40, 5, {}, maskOfRange (0, 64) },
        { "random drops the given steps beyond the span", 32, 6, maskOf ({ 2, 31, 32, 200 }), maskOf ({ 2, 31 }) },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto engine = makePatternEngine();
        engine->setPatternLength (row.length);
        engine->setEnabledSteps (maskOf ({ 1, 40, 100 }));

        EXPECT_TRUE (engine->fillPattern (row.preset, row.given));
        EXPECT_EQ (stepsOf (engine->getEnabledSteps()), stepsOf (row.expected));
        EXPECT_EQ (stepsOf (audible (*engine).enabledSteps), stepsOf (row.expected));
    }
}

TEST (TrackEnginePatternEditing, AFillWithoutAPresetIsRefusedAndKeepsTheMask)
{
    for (const auto preset : { 0, 7, -1 })
    {
        auto engine = makePatternEngine();
        engine->setEnabledSteps (maskOf ({ 1, 40 }));
        const auto counter = Access::stepSettingsPublicationCounter (*engine);

        EXPECT_FALSE (engine->fillPattern (preset, StepMask::full())) << preset;
        EXPECT_EQ (stepsOf (engine->getEnabledSteps()), (std::vector<int> { 1, 40 }));
        EXPECT_EQ (Access::stepSettingsPublicationCounter (*engine), counter);
    }
}

//==============================================================================
TEST (TrackEnginePatternEditing, AnEditWithoutAFreeSlotIsKeptAndTheNextEditPublishesIt)
{
    const struct { const char* why; std::function<void (TrackEngine&)> nextEdit; } rows[] = {
        { "the same mask again", [] (TrackEngine& e) { e.setEnabledSteps (e.getEnabledSteps()); } },
        { "a step already on", [] (TrackEngine& e) { e.setStepEnabled (3, true); } },
        { "a track value", [] (TrackEngine& e) { e.setTrackVelocity (90); } },
        { "a fill giving the same mask", [] (TrackEngine& e) { e.fillPattern (6, maskOf ({ 3 })); } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto engine = makePatternEngine();
        ReaderPins pins (*engine);
        occupyEveryFreeRingSlot (*engine, pins);
        const auto counter = Access::stepSettingsPublicationCounter (*engine);

        engine->setStepEnabled (3, true);

        EXPECT_TRUE (engine->isStepEnabled (3));
        EXPECT_TRUE (engine->isStepSettingsPublicationPending());
        EXPECT_EQ (Access::stepSettingsPublicationCounter (*engine), counter);
        EXPECT_FALSE (audible (*engine).enabledSteps.test (3));

        // Still no slot: the next edit keeps the flag instead of losing the change.
        row.nextEdit (*engine);
        EXPECT_TRUE (engine->isStepSettingsPublicationPending());

        pins.releaseAll();
        row.nextEdit (*engine);

        EXPECT_FALSE (engine->isStepSettingsPublicationPending());
        EXPECT_EQ (stepsOf (audible (*engine).enabledSteps), (std::vector<int> { 3 }));
    }
}

//==============================================================================
TEST (TrackEnginePatternEditing, AShiftMovesStepsOverridesLocksAndTheEditTargetWithinTheSpan)
{
    auto engine = makeBusyPattern();
    const juce::CriticalSection callerLock;
    const auto before = PatternState (*engine);
    auto changed = false;

    ASSERT_TRUE (engine->shiftPattern (shiftLeft, callerLock, &changed));
    EXPECT_TRUE (changed);

    // Span 64: step 0 wraps to 63, not to 39; step 70 lies beyond the span and stays.
    EXPECT_EQ (stepsOf (engine->getEnabledSteps()), (std::vector<int> { 4, 63, 70 }));
    const auto heard = audible (*engine);
    EXPECT_EQ (stepsOf (heard.enabledSteps), (std::vector<int> { 4, 63, 70 }));
    EXPECT_EQ (stepsOf (heard.noteOverrideMask), (std::vector<int> { 63, 70 }));
    EXPECT_EQ (heard.stepNotes[63], 72);
    EXPECT_EQ (heard.stepNotes[70], 50);
    EXPECT_EQ (stepsOf (Access::stepsWithLocks (*engine)), (std::vector<int> { 63, 70 }));
    EXPECT_EQ (stepsOf (Access::publishedLockedSteps (*engine)), (std::vector<int> { 63, 70 }));
    EXPECT_EQ (Access::editTarget (*engine), 63);
    expectStructuralFlagsReleased (*engine);

    ASSERT_TRUE (engine->shiftPattern (shiftRight, callerLock, nullptr));
    EXPECT_TRUE (PatternState (*engine) == before);
}

TEST (TrackEnginePatternEditing, AShiftWithNothingToMoveIsAppliedButChangesNothing)
{
    const struct { const char* why; StepMask enabled; } rows[] = {
        { "every step off", {} },
        { "every step of the span on", maskOfRange (0, 32) },
        { "only steps beyond the span on", maskOf ({ 32, 200 }) },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto engine = makePatternEngine();
        const juce::CriticalSection callerLock;
        engine->setEnabledSteps (row.enabled);
        auto changed = true;

        EXPECT_TRUE (engine->shiftPattern (shiftRight, callerLock, &changed));
        EXPECT_FALSE (changed);
        EXPECT_EQ (engine->getEnabledSteps(), row.enabled);
    }
}

TEST (TrackEnginePatternEditing, ShiftingTheLastStepOfAFullLengthPatternWrapsItToTheFirst)
{
    auto engine = makePatternEngine();
    const juce::CriticalSection callerLock;
    engine->setPatternLength (256);
    engine->setEnabledSteps (maskOf ({ 255 }));

    EXPECT_TRUE (engine->shiftPattern (shiftRight, callerLock, nullptr));
    EXPECT_EQ (stepsOf (audible (*engine).enabledSteps), (std::vector<int> { 0 }));
}

TEST (TrackEnginePatternEditing, ARefusedStructuralEditChangesNothing)
{
    const struct { const char* why; std::function<void (TrackEngine&)> arrange; std::function<bool (TrackEngine&, const juce::CriticalSection&)> edit; } rows[] = {
        { "shift in an invalid direction", [] (TrackEngine&) {},
          [] (TrackEngine& e, const juce::CriticalSection& l) { return e.shiftPattern (static_cast<PatternShiftDirection> (2), l, nullptr); } },
        { "shift while a child operation runs", [] (TrackEngine& e) { Access::childOperationFlag (e).store (1); },
          [] (TrackEngine& e, const juce::CriticalSection& l) { return e.shiftPattern (shiftLeft, l, nullptr); } },
        { "clear while a child operation runs", [] (TrackEngine& e) { Access::childOperationFlag (e).store (1); },
          [] (TrackEngine& e, const juce::CriticalSection& l) { return e.clearPattern (l); } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto engine = makeBusyPattern();
        const juce::CriticalSection callerLock;
        row.arrange (*engine);
        const auto before = PatternState (*engine);

        EXPECT_FALSE (row.edit (*engine, callerLock));
        EXPECT_TRUE (PatternState (*engine) == before);
        expectStructuralFlagsReleased (*engine);
    }
}

TEST (TrackEnginePatternEditing, AStructuralEditIsRefusedAtOnceWhileAnotherHoldsTheFlag)
{
    auto engine = makeBusyPattern();
    const juce::CriticalSection callerLock;
    const auto before = PatternState (*engine);

    // Held as by a structural edit running on another thread: the refusal must not wait for it
    // nor release a flag it does not own.
    Access::structuralEditFlag (*engine).store (1);
    auto changed = true;

    EXPECT_FALSE (engine->shiftPattern (shiftLeft, callerLock, &changed));
    EXPECT_FALSE (changed);
    EXPECT_FALSE (engine->clearPattern (callerLock));
    EXPECT_TRUE (PatternState (*engine) == before);
    EXPECT_EQ (Access::structuralEditFlag (*engine).load(), 1);
    EXPECT_EQ (Access::captureSuspendedFlag (*engine).load(), 0);

    Access::structuralEditFlag (*engine).store (0);
    EXPECT_TRUE (engine->shiftPattern (shiftLeft, callerLock, &changed));
    EXPECT_TRUE (changed);
}

TEST (TrackEnginePatternEditing, AShiftWithoutAFreeSlotIsUndone)
{
    auto engine = makeBusyPattern();
    const juce::CriticalSection callerLock;
    ReaderPins pins (*engine);
    occupyEveryFreeRingSlot (*engine, pins);
    const auto before = PatternState (*engine);
    const auto lockCounter = Access::parameterLockPublicationCounter (*engine);
    auto changed = true;

    EXPECT_FALSE (engine->shiftPattern (shiftLeft, callerLock, &changed));
    EXPECT_FALSE (changed);
    EXPECT_TRUE (PatternState (*engine) == before);
    EXPECT_EQ (Access::parameterLockPublicationCounter (*engine), lockCounter);
    expectStructuralFlagsReleased (*engine);

    pins.releaseAll();
    EXPECT_TRUE (engine->shiftPattern (shiftLeft, callerLock, &changed));
    EXPECT_TRUE (changed);
}

//==============================================================================
TEST (TrackEnginePatternEditing, AClearRemovesStepsOverridesLocksAndTheEditTargetButKeepsTrackSettings)
{
    auto engine = makeBusyPattern();
    const juce::CriticalSection callerLock;
    engine->setTrackVelocity (90);

    ASSERT_TRUE (engine->clearPattern (callerLock));

    EXPECT_TRUE (engine->getEnabledSteps().isEmpty());
    const auto heard = audible (*engine);
    EXPECT_TRUE (heard.enabledSteps.isEmpty());
    EXPECT_TRUE (heard.noteOverrideMask.isEmpty());
    EXPECT_EQ (heard.trackVelocity, 90);
    EXPECT_TRUE (Access::stepsWithLocks (*engine).isEmpty());
    EXPECT_TRUE (Access::publishedLockedSteps (*engine).isEmpty());
    EXPECT_EQ (Access::editTarget (*engine), -1);
    EXPECT_EQ (engine->getPatternLength(), 40);
    expectStructuralFlagsReleased (*engine);
}

TEST (TrackEnginePatternEditing, AClearWithoutAFreeSlotPutsEverythingBackButTheEditTarget)
{
    auto engine = makeBusyPattern();
    const juce::CriticalSection callerLock;
    ReaderPins pins (*engine);
    occupyEveryFreeRingSlot (*engine, pins);
    auto expected = PatternState (*engine);
    expected.editTarget = -1;

    EXPECT_FALSE (engine->clearPattern (callerLock));
    EXPECT_TRUE (PatternState (*engine) == expected);
    expectStructuralFlagsReleased (*engine);
}

//==============================================================================
TEST (TrackEngineParameterLockPublication, OnlyTheCurrentAndPinnedSnapshotsKeepTheirLanes)
{
    auto engine = makePatternEngine();
    Access::lockParameterOnSteps (*engine, { 3, 9 });
    const auto first = Access::currentParameterLockSlot (*engine);
    const auto firstSerial = Access::parameterLockSlot (*engine, first).serial;

    EXPECT_GT (firstSerial, 0u);
    EXPECT_EQ (Access::parameterLockSlot (*engine, first).lanes.size(), 1u);
    EXPECT_EQ (stepsOf (Access::parameterLockSlot (*engine, first).lockedSteps), (std::vector<int> { 3, 9 }));

    // A reader keeps the first snapshot while two more are published: it must stay whole.
    const auto pinned = Access::acquireParameterLocks (*engine);
    ASSERT_EQ (pinned, first);
    Access::publishParameterLocks (*engine);
    Access::publishParameterLocks (*engine);
    const auto current = Access::currentParameterLockSlot (*engine);

    EXPECT_EQ (Access::parameterLockSlot (*engine, current).serial, firstSerial + 2);
    EXPECT_EQ (Access::parameterLockSlot (*engine, pinned).serial, firstSerial);
    EXPECT_EQ (Access::parameterLockSlot (*engine, pinned).lanes.size(), 1u);

    for (int slot = 0; slot < 3; ++slot)
    {
        if (slot != pinned && slot != current)
        {
            EXPECT_TRUE (Access::parameterLockSlot (*engine, slot).lanes.empty());
            EXPECT_EQ (Access::parameterLockSlot (*engine, slot).serial, 0u);
        }
    }

    // Once let go, the next publication reclaims it.
    Access::releaseParameterLocks (*engine, pinned);
    Access::publishParameterLocks (*engine);
    const auto latest = Access::currentParameterLockSlot (*engine);

    for (int slot = 0; slot < 3; ++slot)
    {
        if (slot == latest)
            continue;

        EXPECT_TRUE (Access::parameterLockSlot (*engine, slot).lanes.empty()) << slot;
    }
}

//==============================================================================
TEST (TrackEnginePatternEditingStorm, AReaderOnlyEverSeesWholePublishedMasks)
{
    // Every mask written repeats one word over all eight, so a torn copy mixing two
    // publications shows up as unequal words. Step 255 (bit 31 of the last word) is
    // toggled on its own between fills and ignored by the check.
    constexpr int iterations = 3000;
    std::vector<StepMask> written;

    for (std::uint32_t word : { 0x00000000u, 0x5555AAAAu, 0x0F0F0F0Fu, 0x7FFFFFFFu, 0x12345678u, 0x40000001u })
    {
        StepMask mask;
        mask.words.fill (word & 0x7FFFFFFFu);
        written.push_back (mask);
    }

    auto engine = makePatternEngine();
    engine->setPatternLength (256);

    std::atomic<bool> writerDone { false };
    std::atomic<int> tornReads { 0 };
    std::atomic<int> reads { 0 };

    std::thread reader ([&]
    {
        do
        {
            const auto slot = engine->acquireStepSettingsPlaybackSnapshot();
            auto seen = Access::stepSettingsSlot (*engine, slot).enabledSteps;
            engine->releaseStepSettingsPlaybackSnapshot (slot);

            seen.clear (255);

            if (std::find (written.begin(), written.end(), seen) == written.end())
                tornReads.fetch_add (1);

            reads.fetch_add (1);
        }
        while (! writerDone.load());
    });

    for (int i = 0; i < iterations; ++i)
    {
        engine->fillPattern (6, written[static_cast<std::size_t> (i) % written.size()]);
        engine->setStepEnabled (255, i % 2 == 0);
    }

    writerDone.store (true);
    reader.join();

    EXPECT_EQ (tornReads.load(), 0);
    EXPECT_GT (reads.load(), 0);
    EXPECT_FALSE (engine->isStepSettingsPublicationPending());
}
} // namespace quenova
