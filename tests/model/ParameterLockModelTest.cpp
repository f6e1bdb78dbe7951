/*
 * Exercises ParameterLockModel, which holds a baseline per parameter and locks that override it on
 * single steps from 0 to 255. A parameter is first bound by ID, index and value; capture then
 * writes a lock to a step, or moves the baseline when the step is -1. Reads go back through step
 * copies, the saved XML, transition lists and playback snapshots. Tests of refused calls copy the
 * model beforehand and compare it with == afterwards, so they depend on that equality seeing small
 * changes, which has a test of its own.
 */
#include "model/ParameterLockModel.h"
#include "support/AllocationCounter.h"
#include "support/StepMaskBuilders.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <type_traits>

namespace quenova
{
namespace
{
using test::maskOf;

// NaN compares unequal even to itself, so a model that had stored one could not be expected to
// equal its own copy.
constexpr float floatNan = std::numeric_limits<float>::quiet_NaN();
constexpr float floatInfinity = std::numeric_limits<float>::infinity();

/** Binds parameters with their current values, then locks steps through capture, as the
    track engine does when the user turns a control on the child's own editor.
*/
class ModelBuilder
{
public:
    // Records the binding without checking it; a bad ID, index or value shows up when build()
    // calls bind. The value becomes the parameter's baseline.
    ModelBuilder& bound (const juce::String& id, int parameterIndex, float value)
    {
        bindings.push_back ({ id, parameterIndex, value });
        return *this;
    }

    // Records a lock for build() to capture later, so locks and bindings may be listed in either
    // order. A value within 1e-6 of the bound one leaves no lock, because capture skips values at
    // the baseline.
    ModelBuilder& locked (const juce::String& id, int step, float value)
    {
        locks.emplace_back (id, step, value);
        return *this;
    }

    ModelBuilder& unboundAfterwards()
    {
        unbind = true;
        return *this;
    }

    // Binds first and captures second, because capture refuses an ID that is not bound. The EXPECT
    // checks don't stop the function, so a failed step is reported and the model is still
    // returned. The recorded lists stay untouched.
    ParameterLockModel build() const
    {
        ParameterLockModel model;
        EXPECT_TRUE (model.bind (bindings, false, false));

        for (const auto& [id, step, value] : locks)
            EXPECT_TRUE (model.capture (id, indexOf (id), step, value));

        if (unbind)
            model.unbind();

        return model;
    }

private:
    // Looks up the index given to bound(), since capture needs the ID and the index to match the
    // same binding.
    int indexOf (const juce::String& id) const
    {
        for (const auto& binding : bindings)
            if (binding.stableId == id)
                return binding.parameterIndex;

        // ADD_FAILURE records the failure without leaving the function, so an index still has to
        // be returned. The capture that follows is then refused as well, because the ID is not
        // bound.
        ADD_FAILURE() << "lock for an unbound parameter " << id;
        return 0;
    }

    std::vector<ParameterBinding> bindings;
    std::vector<std::tuple<juce::String, int, float>> locks;
    bool unbind = false;
};

/** cutoff 0.5 locked on steps 3 and 4; resonance 0.2 without locks; both bound. */
ParameterLockModel twoParameterModel()
{
    return ModelBuilder()
        .bound ("cutoff", 0, 0.5f)
        .bound ("resonance", 1, 0.2f)
        .locked ("cutoff", 3, 0.25f)
        .locked ("cutoff", 4, 0.8f)
        .build();
}

// Reads a lock through copyStepOverrides, so an unlocked step gives nullopt and not the baseline.
// The step must lie in 0 to 255: outside that range the copy is nullopt and value() throws.
std::optional<float> lockedValue (const ParameterLockModel& model, const juce::String& id, int step)
{
    const auto overrides = model.copyStepOverrides (step);

    for (const auto& entry : overrides.value())
        if (entry.parameterStableId == id)
            return entry.normalizedValue;

    return std::nullopt;
}

/** Lane IDs with their baselines, bound or not, as the saved element shows them. */
std::vector<std::pair<juce::String, juce::String>> lanesOf (const ParameterLockModel& model)
{
    std::vector<std::pair<juce::String, juce::String>> result;

    // Kept in a local because the children visited below belong to this element and must outlive
    // the loop.
    const auto element = model.createXml();

    for (const auto* parameter : element->getChildIterator())
        result.emplace_back (parameter->getStringAttribute ("id"), parameter->getStringAttribute ("baseline"));

    return result;
}

// The comparison alone would also accept -0.0f, since the two zeros compare equal; the sign bit
// tells them apart.
bool isPositiveZero (float value)
{
    return value == 0.0f && ! std::signbit (value);
}

using Overrides = std::vector<ParameterLockStepOverride>;
} // namespace

//==============================================================================
TEST (ParameterLockValues, ValidityAndEqualityFollowTheirBounds)
{
    const auto justAboveTolerance = std::nextafter (1.0e-6f, 1.0f);   // 1.00000011e-6

    // The tolerance includes its limit: a difference of exactly 1.0e-6f is equal, and the next
    // float up is not. The swapped row checks that the sign of the difference doesn't matter.
    const struct { const char* why; float a; float b; bool equal; } pairs[] = {
        { "identical", 0.5f, 0.5f, true },
        { "negative zero equals zero", -0.0f, 0.0f, true },
        { "1e-6 apart at most", 0.0f, 1.0e-6f, true },
        { "just over 1e-6 apart", 0.0f, justAboveTolerance, false },
        { "either way round", justAboveTolerance, 0.0f, false },
        { "nan equals nothing", floatNan, floatNan, false },
    };

    for (const auto& row : pairs)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (ParameterLockModel::approximatelyEqual (row.a, row.b), row.equal);
    }

    // The range is exact at both ends and has no tolerance: the next float above 1 is refused
    // although it lies well within 1e-6 of it. Negative zero passes because it compares equal to
    // 0.
    const struct { const char* why; float value; bool valid; } values[] = {
        { "zero", 0.0f, true },
        { "negative zero", -0.0f, true },
        { "one", 1.0f, true },
        { "smallest subnormal", std::numeric_limits<float>::denorm_min(), true },
        { "just above one", std::nextafter (1.0f, 2.0f), false },
        { "just below zero", -std::numeric_limits<float>::denorm_min(), false },
        { "nan", floatNan, false },
        { "infinity", floatInfinity, false },
    };

    for (const auto& row : values)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (ParameterLockModel::isValidNormalized (row.value), row.valid);
    }

    // Target -1 stands for the baseline, 0 to 255 for the steps, so there are 257 valid targets.
    for (const auto step : { -1, 0, 255 })
        EXPECT_TRUE (ParameterLockModel::isValidTarget (step)) << step;

    for (const auto step : { -2, 256 })
        EXPECT_FALSE (ParameterLockModel::isValidTarget (step)) << step;
}

// Model equality compares stored values exactly, unlike approximatelyEqual. The tests that expect
// an unchanged model depend on this, because a tolerant comparison would hide small edits.
TEST (ParameterLockModel, ACopyEqualsItsSourceAndEveryChangeIsSeen)
{
    const auto model = twoParameterModel();
    auto copy = model;
    EXPECT_EQ (copy, model);

    ParameterLockModel assigned;
    assigned = model;
    EXPECT_EQ (assigned, model);

    // 0.8000001f rounds to the float next to 0.8f, about 6e-8 away. That is far from the 0.5
    // baseline, so the value is stored as a lock and differs from the original by one float step.
    EXPECT_TRUE (copy.capture ("cutoff", 0, 4, 0.8000001f));
    EXPECT_NE (copy, model) << "a locked value changed within the 1e-6 tolerance is still a change";

    // Starts again from an equal copy, so that the missing bindings are the one difference left.
    copy = model;
    copy.unbind();
    EXPECT_NE (copy, model);
}

//==============================================================================
TEST (ParameterLockBind, RefusedBindingsChangeNothing)
{
    // Every row is refused as a whole. In the last one two valid entries come before the empty ID,
    // so a bind that applied entries while still checking them would leave drive bound and
    // cutoff's baseline at 0.3.
    const struct { const char* why; std::vector<ParameterBinding> bindings; } rows[] = {
        { "empty ID", { { "", 3, 0.5f } } },
        { "negative index", { { "cutoff", -1, 0.5f } } },
        { "nan value", { { "cutoff", 0, floatNan } } },
        { "infinite value", { { "cutoff", 0, floatInfinity } } },
        { "value above one", { { "cutoff", 0, 1.5f } } },
        { "negative value", { { "cutoff", 0, -0.1f } } },
        { "same ID twice", { { "cutoff", 0, 0.5f }, { "cutoff", 1, 0.5f } } },
        { "same index twice", { { "cutoff", 0, 0.5f }, { "drive", 0, 0.5f } } },
        { "a bad entry after good ones", { { "drive", 7, 0.1f }, { "cutoff", 0, 0.3f }, { "", 9, 0.5f } } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);

        // The refusal must not depend on whether lane baselines are kept, so each row runs with
        // both settings on a fresh model.
        for (const auto keepLaneBaselines : { false, true })
        {
            auto model = twoParameterModel();
            const auto before = model;
            EXPECT_FALSE (model.bind (row.bindings, keepLaneBaselines, true));
            EXPECT_EQ (model, before);
        }
    }
}

TEST (ParameterLockBind, TakingTheChildsValueRemovesLocksEqualToIt)
{
    auto model = twoParameterModel();

    EXPECT_TRUE (model.bind ({ { "cutoff", 0, 0.25f }, { "resonance", 1, 0.2f } }, false, false));

    EXPECT_EQ (model.getBoundBaselineNormalized ("cutoff"), 0.25f);
    EXPECT_EQ (lockedValue (model, "cutoff", 3), std::nullopt);
    EXPECT_EQ (lockedValue (model, "cutoff", 4), 0.8f);
    EXPECT_EQ (model.stepsWithLocksMask(), maskOf ({ 4 }));
    EXPECT_EQ (model.baselineValues(), (std::vector<ParameterValue> { { 0, 0.25f } })) << "resonance has no lane";
}

// With the second argument true a lane's own baseline wins over the value passed in. The third
// argument decides whether lanes without locks are dropped when their baseline is within 1e-6 of
// that value.
TEST (ParameterLockBind, KeepingLaneBaselinesDropsOnlyUnlockedLanesAtTheChildsValue)
{
    // "resonance" and "drive" have lanes without locks; "cutoff" has locks.
    const auto makeModel = []
    {
        auto model = ModelBuilder()
                         .bound ("cutoff", 0, 0.5f)
                         .bound ("drive", 2, 0.7f)
                         .bound ("resonance", 1, 0.2f)
                         .locked ("cutoff", 3, 0.25f)
                         .build();
        // Capturing the current value at step -1 leaves the baseline as it is but creates a lane.
        // On a normal step the same value would create nothing.
        EXPECT_TRUE (model.capture ("drive", 2, -1, 0.7f));
        EXPECT_TRUE (model.capture ("resonance", 1, -1, 0.2f));
        return model;
    };

    const std::vector<ParameterBinding> childValues = {
        { "cutoff", 10, 0.5f },          // locked lane at the child's value: kept
        { "resonance", 11, 0.2000005f }, // unlocked lane within 1e-6 of the child's value: dropped
        { "drive", 12, 0.9f },           // unlocked lane away from the child's value: kept
    };

    {
        SCOPED_TRACE ("dropping unlocked lanes");
        auto model = makeModel();
        EXPECT_TRUE (model.bind (childValues, true, true));

        // The baselines are written with nine significant digits, enough to restore the same
        // float: 0.7f appears as 0.699999988.
        EXPECT_EQ (lanesOf (model), (std::vector<std::pair<juce::String, juce::String>> { { "cutoff", "0.5" }, { "drive", "0.699999988" } }));
        EXPECT_EQ (model.getBoundBaselineNormalized ("cutoff"), 0.5f);
        EXPECT_EQ (model.getBoundBaselineNormalized ("drive"), 0.7f) << "the lane's baseline, not the child's 0.9";
        EXPECT_EQ (model.getBoundBaselineNormalized ("resonance"), 0.2000005f) << "no lane left: the child's value";
        EXPECT_EQ (lockedValue (model, "cutoff", 3), 0.25f);
    }

    {
        SCOPED_TRACE ("keeping unlocked lanes");
        auto model = makeModel();
        EXPECT_TRUE (model.bind (childValues, true, false));

        EXPECT_EQ (lanesOf (model).size(), 3u);
        // The comparison is exact, so it tells the lane's 0.2 from the 0.2000005 that was passed
        // in, although the two are equal within the tolerance.
        EXPECT_EQ (model.getBoundBaselineNormalized ("resonance"), 0.2f);
    }
}

// Bindings and lanes have separate lifetimes. A bind replaces the whole set of bindings, while a
// lane whose ID is missing from the new set keeps its locks and still counts in the mask.
TEST (ParameterLockBind, ReplacesEveryBindingAndKeepsTheLanesOfDroppedOnes)
{
    auto model = twoParameterModel();

    // Index 0 belonged to cutoff until now. Drive may take it because duplicates are checked
    // within the new set, not against the bindings being replaced.
    EXPECT_TRUE (model.bind ({ { "drive", 0, -0.0f } }, false, false));

    EXPECT_EQ (model.getBoundParameterStableIds(), std::vector<juce::String> { "drive" });
    EXPECT_TRUE (isPositiveZero (model.getBoundBaselineNormalized ("drive").value()));
    EXPECT_EQ (model.getBoundBaselineNormalized ("cutoff"), std::nullopt);
    EXPECT_EQ (lockedValue (model, "cutoff", 3), 0.25f) << "locks outlive their binding";
    EXPECT_EQ (model.stepsWithLocksMask(), maskOf ({ 3, 4 }));

    // An empty list is a valid set and succeeds; it removes the remaining binding.
    EXPECT_TRUE (model.bind ({}, false, false));
    EXPECT_TRUE (model.getBoundParameterStableIds().empty());
}

//==============================================================================
TEST (ParameterLockCapture, RefusedCapturesChangeNothing)
{
    // The ID and the index must name the same binding. In the last row both are in use, but index
    // 1 belongs to resonance, so the capture is refused.
    const struct { const char* why; juce::String id; int index; int step; float value; } rows[] = {
        { "step below the baseline", "cutoff", 0, -2, 0.3f },
        { "step past the pattern", "cutoff", 0, 256, 0.3f },
        { "negative index", "cutoff", -1, 3, 0.3f },
        { "empty ID", "", 0, 3, 0.3f },
        { "nan value", "cutoff", 0, 3, floatNan },
        { "value above one", "cutoff", 0, 3, 1.01f },
        { "negative value", "cutoff", 0, 3, -0.01f },
        { "unbound ID", "drive", 0, 3, 0.3f },
        { "bound to another index", "cutoff", 1, 3, 0.3f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto model = twoParameterModel();
        const auto before = model;
        EXPECT_FALSE (model.capture (row.id, row.index, row.step, row.value));
        EXPECT_EQ (model, before);
    }
}

// A lock exists only where a value differs from the baseline by more than 1e-6. Capturing a value
// at the baseline therefore succeeds but removes the step's lock, or does nothing if there was
// none.
TEST (ParameterLockCapture, AValueAtTheBaselineRemovesOrSkipsTheLock)
{
    auto model = twoParameterModel();
    auto before = model;

    // About 9e-7 above the baseline of 0.2, so just inside the tolerance.
    EXPECT_TRUE (model.capture ("resonance", 1, 7, 0.2000009f));
    EXPECT_EQ (model, before) << "no lane is made for a value at the baseline";

    EXPECT_TRUE (model.capture ("cutoff", 0, 3, 0.5f));
    EXPECT_EQ (lockedValue (model, "cutoff", 3), std::nullopt);
    EXPECT_EQ (model.stepsWithLocksMask(), maskOf ({ 4 }));

    // Resonance had no lane until now; its first real lock creates one.
    EXPECT_TRUE (model.capture ("resonance", 1, 9, 0.6f));
    EXPECT_EQ (lockedValue (model, "resonance", 9), 0.6f);
    EXPECT_EQ (lanesOf (model).size(), 2u);

    EXPECT_TRUE (model.capture ("resonance", 1, 9, 0.7f));
    EXPECT_EQ (lockedValue (model, "resonance", 9), 0.7f) << "a new value replaces the lock";
    EXPECT_EQ (model.stepsWithLocksMask(), maskOf ({ 4, 9 }));
}

// Moving the baseline can make existing locks redundant, so they are checked against the new
// value. Setting cutoff to 0.8 removes the 0.8 lock on step 4 and keeps 0.25 on step 3.
TEST (ParameterLockCapture, TheBaselineStepMovesTheBaselineAndMakesALaneThatIsSaved)
{
    auto model = twoParameterModel();

    EXPECT_TRUE (model.capture ("resonance", 1, -1, 0.4f));
    EXPECT_EQ (model.getBoundBaselineNormalized ("resonance"), 0.4f);
    EXPECT_EQ (lanesOf (model), (std::vector<std::pair<juce::String, juce::String>> { { "cutoff", "0.5" }, { "resonance", "0.400000006" } }));

    EXPECT_TRUE (model.capture ("cutoff", 0, -1, 0.8f));
    EXPECT_EQ (model.getBoundBaselineNormalized ("cutoff"), 0.8f);
    EXPECT_EQ (lockedValue (model, "cutoff", 4), std::nullopt) << "the lock equal to the new baseline goes";
    EXPECT_EQ (lockedValue (model, "cutoff", 3), 0.25f);
    EXPECT_EQ (model.stepsWithLocksMask(), maskOf ({ 3 }));
}

// The sign is dropped for locks and baselines alike, and the snapshot for playback carries the
// positive zero too. Numeric comparison can't show this, hence the sign bit check.
TEST (ParameterLockCapture, NegativeZeroIsStoredAsZero)
{
    auto model = twoParameterModel();

    EXPECT_TRUE (model.capture ("cutoff", 0, 7, -0.0f));
    EXPECT_TRUE (isPositiveZero (lockedValue (model, "cutoff", 7).value()));
    // Entry 0 is cutoff: resonance has no lock and no modulation at this point, so it is not in
    // the snapshot.
    EXPECT_TRUE (isPositiveZero (model.createPlaybackSnapshot()[0].values[7]));

    EXPECT_TRUE (model.capture ("resonance", 1, -1, -0.0f));
    EXPECT_TRUE (isPositiveZero (model.getBoundBaselineNormalized ("resonance").value()));
}

//==============================================================================
TEST (ParameterLockClearing, ClearingRemovesLocksAndKeepsBaselines)
{
    auto model = twoParameterModel();
    const auto before = model;

    // Step -1 is valid for capture but not here: the baseline is not a lock and can't be cleared
    // this way.
    for (const auto step : { -1, 256 })
    {
        EXPECT_FALSE (model.clearStepOverrides (step)) << step;
        EXPECT_EQ (model, before);
    }

    // The result tells whether a lock was removed, so a valid step without locks also gives false.
    // The second clearAllStepOverrides below returns false for the same reason.
    EXPECT_FALSE (model.clearStepOverrides (5));
    EXPECT_TRUE (model.clearStepOverrides (3));
    EXPECT_FALSE (model.hasLocks (3));
    EXPECT_TRUE (model.hasLocks (4));

    EXPECT_TRUE (model.clearAllStepOverrides());
    EXPECT_FALSE (model.clearAllStepOverrides());
    EXPECT_TRUE (model.stepsWithLocksMask().isEmpty());
    EXPECT_EQ (lanesOf (model), (std::vector<std::pair<juce::String, juce::String>> { { "cutoff", "0.5" } }));
    EXPECT_EQ (model.getBoundParameterStableIds().size(), 2u);
}

// Unbinding removes the links to indices and leaves lanes and locks in place. Clearing removes
// both, which leaves a model equal to a newly constructed one.
TEST (ParameterLockClearing, ClearEmptiesEverythingAndUnbindKeepsTheLanes)
{
    auto model = twoParameterModel();
    model.unbind();
    EXPECT_TRUE (model.getBoundParameterStableIds().empty());
    EXPECT_EQ (lockedValue (model, "cutoff", 4), 0.8f);
    EXPECT_EQ (model.stepsWithLocksMask(), maskOf ({ 3, 4 }));

    model = twoParameterModel();
    model.clear();
    EXPECT_EQ (model, ParameterLockModel());
}

//==============================================================================
TEST (ParameterLockStepCopy, CopiesOneStepsLocksInIdOrder)
{
    auto model = ModelBuilder()
                     .bound ("b", 0, 0.5f)
                     .bound ("a", 1, 0.5f)
                     .bound ("Z", 2, 0.5f)   // upper case sorts before lower case
                     .locked ("b", 5, 0.1f)
                     .locked ("a", 5, 0.2f)
                     .locked ("Z", 5, 0.3f)
                     .build();

    // The parameters were bound and locked in the order b, a, Z, so the result is sorted by ID and
    // doesn't follow insertion.
    EXPECT_EQ (model.copyStepOverrides (5), (Overrides { { "Z", 0.3f }, { "a", 0.2f }, { "b", 0.1f } }));
    // A valid step without locks gives an empty list, while a step outside 0 to 255 gives nullopt,
    // so callers can tell the two apart.
    EXPECT_EQ (model.copyStepOverrides (6), Overrides {});
    EXPECT_EQ (model.copyStepOverrides (256), std::nullopt);
    EXPECT_EQ (model.copyStepOverrides (-1), std::nullopt);
    EXPECT_EQ (model.getBoundParameterStableIds(), (std::vector<juce::String> { "Z", "a", "b" }));
}

// The whole list is checked before the step is touched. A paste into one step needs a lane for
// each ID: resonance is bound but has none, so its row fails even though the cutoff entry beside
// it is valid.
TEST (ParameterLockStepPaste, RefusedPastesChangeNothing)
{
    const struct { const char* why; int step; Overrides overrides; } rows[] = {
        { "step past the pattern", 256, { { "cutoff", 0.3f } } },
        { "negative step", -1, { { "cutoff", 0.3f } } },
        { "empty ID", 5, { { "", 0.3f } } },
        { "nan value", 5, { { "cutoff", floatNan } } },
        { "value above one", 5, { { "cutoff", 1.5f } } },
        { "same ID twice", 5, { { "cutoff", 0.3f }, { "cutoff", 0.4f } } },
        { "bound but without a lane", 5, { { "cutoff", 0.3f }, { "resonance", 0.4f } } },
        { "neither bound nor with a lane", 5, { { "drive", 0.3f } } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto model = twoParameterModel();
        const auto before = model;
        EXPECT_FALSE (model.replaceStepOverrides (row.step, row.overrides));
        EXPECT_EQ (model, before);
    }
}

// The paste replaces the step and doesn't merge into it: locks of parameters missing from the list
// are removed. A value within 1e-6 of its baseline is accepted but leaves no lock.
TEST (ParameterLockStepPaste, ReplacesTheStepsLocksAndSkipsValuesAtTheBaseline)
{
    auto model = twoParameterModel();
    // Gives resonance a lane, which the pastes below need, and puts a second lock on step 3 beside
    // cutoff's 0.25.
    EXPECT_TRUE (model.capture ("resonance", 1, 3, 0.9f));

    EXPECT_TRUE (model.replaceStepOverrides (3, { { "cutoff", 0.5000004f } }));
    EXPECT_EQ (model.copyStepOverrides (3), Overrides {}) << "resonance's lock removed, cutoff's value is its baseline";
    EXPECT_FALSE (model.hasLocks (3));

    // Cutoff's lock of 0.8 on step 4 goes because the list doesn't name it.
    EXPECT_TRUE (model.replaceStepOverrides (4, { { "resonance", 0.6f } }));
    EXPECT_EQ (model.copyStepOverrides (4), (Overrides { { "resonance", 0.6f } }));

    // Unbound, the lane's own baseline is the reference.
    model.unbind();
    EXPECT_TRUE (model.replaceStepOverrides (8, { { "cutoff", 0.5f }, { "resonance", 0.2f } }));
    EXPECT_FALSE (model.hasLocks (8));
    EXPECT_TRUE (model.replaceStepOverrides (8, { { "cutoff", 0.2f }, { "resonance", 0.5f } }));
    EXPECT_EQ (model.copyStepOverrides (8), (Overrides { { "cutoff", 0.2f }, { "resonance", 0.5f } }));
}

// Replacing all steps asks for a binding, where pasting one step asks for a lane. Here cutoff has
// a lane but no binding and is refused, while resonance has a binding but no lane and is accepted.
TEST (ParameterLockStepPaste, ReplacingAllStepsIsAllOrNothing)
{
    using AllSteps = std::array<Overrides, 256>;
    // Takes the whole array by value, so each row gets its own changed copy and the acceptable one
    // stays as it was.
    const auto withStep = [] (int step, Overrides overrides, AllSteps all)
    {
        all[static_cast<std::size_t> (step)] = std::move (overrides);
        return all;
    };

    // cutoff keeps its locked lane without a binding; resonance is bound without a lane.
    auto model = twoParameterModel();
    EXPECT_TRUE (model.bind ({ { "resonance", 1, 0.2f } }, true, false));
    const auto acceptable = withStep (2, { { "resonance", 0.4f } }, {});

    // Each row differs from the acceptable set in one step, so that step must be the cause of the
    // refusal. The bad entry may come before or after the good one on step 2, up to step 255, and
    // two equal entries for one ID still count as a duplicate.
    const struct { const char* why; AllSteps overrides; } rows[] = {
        { "empty ID", withStep (9, { { "", 0.3f } }, acceptable) },
        { "invalid value on the last step", withStep (255, { { "resonance", -0.5f } }, acceptable) },
        { "same ID twice in one step", withStep (0, { { "resonance", 0.3f }, { "resonance", 0.3f } }, acceptable) },
        { "a lane without a binding", withStep (9, { { "cutoff", 0.3f } }, acceptable) },
        { "neither a lane nor a binding", withStep (9, { { "drive", 0.3f } }, acceptable) },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto candidate = model;
        EXPECT_FALSE (candidate.replaceAllStepOverrides (row.overrides));
        EXPECT_EQ (candidate, model);
    }

    // Shows that the base set passes by itself; without this the refusals above could have come
    // from its entry on step 2.
    EXPECT_TRUE (model.replaceAllStepOverrides (acceptable));
}

TEST (ParameterLockStepPaste, ReplacingAllStepsRebuildsEveryLane)
{
    auto model = twoParameterModel();
    EXPECT_TRUE (model.bind ({ { "cutoff", 0, 0.5f }, { "resonance", 1, 0.2f }, { "drive", 2, 0.6f } }, true, false));

    std::array<Overrides, 256> overrides;
    overrides[0] = { { "resonance", 0.9f }, { "drive", 0.6f } };   // drive at its baseline: no lock
    overrides[255] = { { "resonance", 0.1f } };

    EXPECT_TRUE (model.replaceAllStepOverrides (overrides));

    EXPECT_EQ (model.stepsWithLocksMask(), maskOf ({ 0, 255 }));
    EXPECT_EQ (model.copyStepOverrides (0), (Overrides { { "resonance", 0.9f } }));
    EXPECT_EQ (model.copyStepOverrides (255), (Overrides { { "resonance", 0.1f } }));
    EXPECT_EQ (lanesOf (model),
               (std::vector<std::pair<juce::String, juce::String>> { { "cutoff", "0.5" }, { "drive", "0.600000024" }, { "resonance", "0.200000003" } }))
        << "cutoff keeps its lane without locks; drive gets a lane at its binding's baseline";
}

//==============================================================================
TEST (ParameterLockShift, LocksRotateInsideTheSpanOnly)
{
    // The span is the length limited to 1 to 256, and a lock rotates only if its step lies inside
    // it. With length 32, right takes step 31 to 0 and leaves step 40 alone; lengths 300 and 1000
    // both act as 256.
    const struct { const char* why; PatternShiftDirection direction; int length; int from; int to; } rows[] = {
        { "right wraps the span's last step to 0", PatternShiftDirection::right, 32, 31, 0 },
        { "right moves a step up", PatternShiftDirection::right, 32, 5, 6 },
        { "right leaves steps past the span", PatternShiftDirection::right, 32, 40, 40 },
        { "left wraps step 0 to the span's end", PatternShiftDirection::left, 32, 0, 31 },
        { "left moves a step down", PatternShiftDirection::left, 64, 40, 39 },
        { "length 0 is length 1: nothing moves", PatternShiftDirection::right, 0, 0, 0 },
        { "a span beyond the pattern wraps at 256", PatternShiftDirection::right, 1000, 255, 0 },
        { "a span beyond the pattern wraps at 256, left", PatternShiftDirection::left, 300, 0, 255 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        auto model = ModelBuilder().bound ("cutoff", 0, 0.5f).locked ("cutoff", row.from, 0.75f).build();

        // The shift itself returns true even if nothing moves, so the prediction, not the result,
        // tells whether the model will change.
        EXPECT_EQ (model.wouldShiftStepOverridesChange (row.direction, row.length), row.from != row.to);
        EXPECT_TRUE (model.shiftStepOverrides (row.direction, row.length));
        EXPECT_EQ (lockedValue (model, "cutoff", row.to), 0.75f);
        EXPECT_EQ (model.stepsWithLocksMask(), maskOf ({ row.to }));
    }
}

// As a valid shift returns true even without a change, false here means that the direction was
// refused.
TEST (ParameterLockShift, AnUnknownDirectionIsRefused)
{
    auto model = twoParameterModel();
    const auto before = model;
    const auto up = static_cast<PatternShiftDirection> (2);

    EXPECT_FALSE (model.shiftStepOverrides (up, 32));
    EXPECT_FALSE (model.wouldShiftStepOverridesChange (up, 32));
    EXPECT_EQ (model, before);
}

TEST (ParameterLockShift, WouldChangeAgreesWithTheShiftItself)
{
    // Runs of equal locks, values a hair apart and stale values under unlocked steps are
    // where a shortcut would go wrong.
    std::mt19937 random (20240611);
    // Kinds 3 to 5 all give 0.5, the baseline, so about half of the steps stay unlocked. Kinds 0
    // and 1 are neighbouring floats near 0.1, which differ for == but not within the tolerance.
    std::uniform_int_distribution<int> kind (0, 5);

    for (int trial = 0; trial < 300; ++trial)
    {
        SCOPED_TRACE (trial);
        auto model = ModelBuilder().bound ("cutoff", 0, 0.5f).bound ("drive", 1, 0.5f).build();

        for (const auto* id : { "cutoff", "drive" })
        {
            // Fills 40 steps although the longest span below is 32, so steps 32 to 39 must stay
            // where they are.
            for (int step = 0; step < 40; ++step)
            {
                const auto k = kind (random);
                const auto value = k == 0 ? 0.1f : k == 1 ? std::nextafter (0.1f, 1.0f) : k == 2 ? 0.9f : 0.5f;
                EXPECT_TRUE (model.capture (id, juce::String (id) == "cutoff" ? 0 : 1, step, value));
            }
        }

        for (const auto direction : { PatternShiftDirection::left, PatternShiftDirection::right })
        {
            for (const auto length : { 1, 2, 3, 32 })
            {
                auto shifted = model;
                EXPECT_TRUE (shifted.shiftStepOverrides (direction, length));
                // The shifted copy is the reference: the prediction must be true exactly when ==
                // sees a difference, even one of a single float step.
                EXPECT_EQ (model.wouldShiftStepOverridesChange (direction, length), ! (shifted == model))
                    << "direction " << static_cast<int> (direction) << ", length " << length;
            }
        }
    }
}

//==============================================================================
TEST (ParameterLockTransition, ListsOnlyParametersWhoseValueChanges)
{
    auto model = ModelBuilder()
                     .bound ("cutoff", 4, 0.5f)
                     .bound ("drive", 7, 0.3f)
                     .bound ("resonance", 2, 0.2f)
                     .locked ("cutoff", 3, 0.25f)
                     .locked ("cutoff", 5, 0.25f)
                     .locked ("resonance", 5, 0.9f)
                     .build();
    EXPECT_TRUE (model.capture ("drive", 7, -1, 0.3f));   // a lane without locks

    // Results pair a parameter index with its value at the target step. From 3 to 5 cutoff stays
    // at 0.25 and is left out, while resonance goes from 0.2 to 0.9 and is listed. A target
    // outside -1 to 255 gives an empty list, not a return to the baseline. Cutoff, index 4, comes
    // before resonance, index 2, so the order isn't by index.
    const struct { const char* why; int from; int to; std::vector<ParameterValue> expected; } rows[] = {
        { "baseline to baseline", -1, -1, {} },
        { "a step past the pattern", 3, 300, {} },
        { "a step below the baseline", -2, 3, {} },
        { "baseline to a locked step", -1, 5, { { 4, 0.25f }, { 2, 0.9f } } },
        { "the same lock on both steps is not listed", 3, 5, { { 2, 0.9f } } },
        { "back to the baseline", 5, -1, { { 4, 0.5f }, { 2, 0.2f } } },
        { "unlocked to unlocked", 0, 255, {} },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (model.valuesForTransition (row.from, row.to), row.expected);
    }

    model.unbind();
    EXPECT_TRUE (model.valuesForTransition (-1, 5).empty()) << "lanes without binding are not listed";
}

// An entry needs both a lane and a binding. The index comes from the current binding, so cutoff is
// listed under 3 here although it was first bound at 0.
TEST (ParameterLockTransition, BaselineValuesListBoundLanesOnly)
{
    auto model = twoParameterModel();
    EXPECT_TRUE (model.bind ({ { "cutoff", 3, 0.5f }, { "drive", 9, 0.1f }, { "resonance", 1, 0.2f } }, true, false));
    // Creates drive's lane by moving its baseline from 0.1 to 0.4; until then drive is only bound.
    EXPECT_TRUE (model.capture ("drive", 9, -1, 0.4f));

    // resonance is bound without a lane: not listed.
    EXPECT_EQ (model.baselineValues(), (std::vector<ParameterValue> { { 3, 0.5f }, { 9, 0.4f } }));

    EXPECT_TRUE (model.bind ({ { "drive", 9, 0.4f } }, true, false));
    EXPECT_EQ (model.baselineValues(), (std::vector<ParameterValue> { { 9, 0.4f } })) << "cutoff's lane is no longer bound";
}

//==============================================================================
static_assert (std::is_trivially_copyable_v<ParameterLockPlaybackLane>, "the audio thread copies lanes as flat values");

// A bound parameter is included if it has locks or modulation amounts. Resonance has a lock but no
// binding, and "unknown" has an amount but no binding, so neither appears.
TEST (ParameterLockPlayback, TheSnapshotFlattensBoundParametersWithLocksOrModulation)
{
    auto model = ModelBuilder()
                     .bound ("cutoff", 4, 0.5f)
                     .bound ("drive", 7, 0.3f)
                     .bound ("resonance", 2, 0.2f)
                     .locked ("cutoff", 3, 0.25f)
                     .locked ("cutoff", 255, 1.0f)
                     .build();
    EXPECT_TRUE (model.capture ("resonance", 2, 10, 0.6f));
    EXPECT_TRUE (model.bind ({ { "cutoff", 4, 0.5f }, { "drive", 7, 0.3f } }, true, false));   // resonance keeps a lane, unbound

    ParameterLockModel::ModulationAmountsById amounts;
    amounts["drive"] = { 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, -1.0f };
    amounts["unknown"] = { 1.0f };

    const auto lanes = model.createPlaybackSnapshot (amounts);
    ASSERT_EQ (lanes.size(), 2u);

    ParameterLockPlaybackLane cutoff;
    cutoff.parameterIndex = 4;
    cutoff.baseline = 0.5f;
    cutoff.lockedSteps = maskOf ({ 3, 255 });
    // Unlocked steps hold the baseline, so a reader can take the value of a step directly without
    // testing the locked mask first.
    cutoff.values.fill (0.5f);
    cutoff.values[3] = 0.25f;
    cutoff.values[255] = 1.0f;
    EXPECT_EQ (lanes[0], cutoff);

    ParameterLockPlaybackLane drive;
    drive.parameterIndex = 7;
    // Drive has no lane, so its baseline and all 256 step values come from the binding.
    drive.baseline = 0.3f;
    drive.values.fill (0.3f);
    drive.modulationAmounts = amounts["drive"];
    EXPECT_EQ (lanes[1], drive);

    const auto withoutModulation = model.createPlaybackSnapshot();
    ASSERT_EQ (withoutModulation.size(), 1u) << "drive has neither a lane nor modulation";
    EXPECT_EQ (withoutModulation[0], cutoff);
}

TEST (ParameterLockPlayback, ReadingASnapshotLaneDoesNotAllocate)
{
    const auto lanes = twoParameterModel().createPlaybackSnapshot();
    ASSERT_EQ (lanes.size(), 1u);

    // Counting starts after the snapshot is built, since its vector has to allocate; what follows
    // is the copy of one lane and a read from it.
    const test::ScopedAllocationCount allocations;
    const auto copy = lanes[0];
    EXPECT_EQ (copy.values[4], 0.8f);
    EXPECT_EQ (allocations.count(), 0u);
}

//==============================================================================
TEST (ParameterLockQueries, BoundBaselinesAndLockedStepsAreReported)
{
    const auto model = twoParameterModel();

    EXPECT_EQ (model.getBoundBaselineNormalized ("resonance"), 0.2f);
    EXPECT_EQ (model.getBoundBaselineNormalized ("drive"), std::nullopt);
    EXPECT_EQ (model.stepsWithLocksMask(), maskOf ({ 3, 4 }));
    EXPECT_EQ (ParameterLockModel::calculateStepsWithLocksMask ({}), StepMask());

    // Steps outside 0 to 255 are answered with false, so callers may pass -1 for the baseline
    // without checking first.
    for (const auto step : { -1, 0, 3, 4, 255, 256 })
        EXPECT_EQ (model.hasLocks (step), step == 3 || step == 4) << step;
}

// Calls the static helpers on a hand-made lane, which allows states that are awkward to reach
// through capture, such as a stored value under an unlocked step or a lane baseline that differs
// from the binding's.
TEST (ParameterLockQueries, EffectiveValueFallsBackToTheBaseline)
{
    ParameterLockModel::Lane lane;
    lane.baseline = 0.9f;   // the binding's baseline is what counts
    lane.steps[2] = { 0.4f, true };
    lane.steps[3] = { 0.6f, false };
    const ParameterLockModel::RuntimeBinding binding { 0, 0.1f };

    EXPECT_EQ (ParameterLockModel::effectiveValue (binding, &lane, 2), 0.4f);
    EXPECT_EQ (ParameterLockModel::effectiveValue (binding, &lane, 3), 0.1f) << "a stale value is no lock";
    EXPECT_EQ (ParameterLockModel::effectiveValue (binding, &lane, -1), 0.1f);
    EXPECT_EQ (ParameterLockModel::effectiveValue (binding, &lane, 256), 0.1f);
    // A null lane is allowed and means a bound parameter without a lane, so the binding's baseline
    // is the answer.
    EXPECT_EQ (ParameterLockModel::effectiveValue (binding, nullptr, 2), 0.1f);

    // This check uses the lane's own baseline of 0.9, not the binding's 0.1. 0.9000005 lies within
    // 1e-6 of it and loses its lock, while 0.4 on step 2 keeps its own.
    lane.steps[4] = { 0.9000005f, true };
    ParameterLockModel::removeRedundantLocks (lane);
    EXPECT_TRUE (lane.steps[2].locked);
    EXPECT_FALSE (lane.steps[4].locked);
}
} // namespace quenova
