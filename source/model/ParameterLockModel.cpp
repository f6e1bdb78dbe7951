/*
 * Keeps per-parameter lanes of step locks over a baseline, plus a separate table that ties
 * parameter IDs to the indices of the loaded child. Edits check their arguments, take the lock,
 * change lanes or bindings, and finally rebuild the mask of locked steps where locks may have
 * changed. A lock exists only as a flag on a step, and a value close enough to the baseline is
 * stored as no lock, so edits, paste and loading all pass through the same tolerance test.
 * Playback and transitions read the binding's baseline with the lane's locks on top, while XML
 * holds just the lanes. Bindings therefore have to be supplied through bind() before capture or
 * playback can do anything.
 */
#include "model/ParameterLockModel.h"
#include <algorithm>
#include <charconv>
#include <cmath>
#include <locale>
#include <set>
#include <sstream>
#include <string>
#include <utility>

/*  Implementation notes

    Each mutating operation checks everything that can refuse it before it changes anything,
    and does what may allocate (new maps, new lanes) before it touches the model, so a refused
    call and a failed allocation both leave the model as it was.

    The saved numbers must not depend on the user's locale: writing uses std::to_chars, which
    never consults one; reading uses a stream imbued with the classic locale, whose number
    parser reads with the "C" rules whatever the process locale is.
*/

namespace quenova
{
namespace
{
constexpr int stepCount = StepMask::stepCount;
// The bound is inclusive and measured from one pair only, so closeness does not chain: 0 matches
// 0.0000008 and that matches 0.0000016, yet 0 does not match 0.0000016.
constexpr double equalityToleranceNormalized = 1.0e-6;

// Does no range check: a step of −1 would become a huge index, so callers must validate the step
// or loop within stepCount first.
constexpr std::size_t slot (int step) noexcept
{
    return static_cast<std::size_t> (step);
}

// Keeps "-0" out of the saved text and out of stored values; a NaN passes through unchanged, so
// validity has to be tested separately.
float withoutNegativeZero (float value) noexcept
{
    // -0 == 0, so this replaces -0 by +0 and leaves every other value alone.
    return value == 0.0f ? 0.0f : value;
}

/** Where the entry of `step` goes when steps 0..span−1 rotate by one; steps from span on stay. */
int lockShiftDestination (int step, PatternShiftDirection direction, int span) noexcept
{
    if (step >= span)
        return step;

    // With span 16, left sends step 5 to 4 and step 0 round to 15; right sends step 15 round to 0.
    // With span 1 both directions send step 0 to itself.
    if (direction == PatternShiftDirection::left)
        return step == 0 ? span - 1 : step - 1;

    return step + 1 >= span ? 0 : step + 1;
}

int shiftSpan (int length) noexcept
{
    // A length of 0 or less becomes 1, which makes the rotation a no-op instead of an error, and a
    // length above the step count is cut to it.
    return std::min (std::max (length, 1), stepCount);
}

// An ID may appear once per list, because two values for the same parameter on one step would make
// the result depend on list order. An empty list is valid and means the step gets no locks.
bool areValidStepOverrides (const std::vector<ParameterLockStepOverride>& overrides)
{
    std::set<juce::String> seen;

    for (const auto& entry : overrides)
        if (entry.parameterStableId.isEmpty()
            || ! ParameterLockModel::isValidNormalized (entry.normalizedValue)
            || ! seen.insert (entry.parameterStableId).second)
            return false;

    return true;
}

bool laneHasLock (const ParameterLockModel::Lane& lane) noexcept
{
    return std::any_of (lane.steps.begin(), lane.steps.end(), [] (const auto& entry) { return entry.locked; });
}

// Only the flags change; the old values stay behind as stale data. The result tells whether at
// least one lock was there.
bool removeAllLocks (ParameterLockModel::Lane& lane) noexcept
{
    bool removed = false;

    for (auto& entry : lane.steps)
    {
        removed = removed || entry.locked;
        entry.locked = false;
    }

    return removed;
}

void lockStep (ParameterLockModel::Lane& lane, int step, float value) noexcept
{
    lane.steps[slot (step)] = { value, true };
}

bool tagMatches (const juce::XmlElement& element, const char* tagName)
{
    // Compared here rather than with hasTagName, which asserts on a case difference.
    return element.getTagName().equalsIgnoreCase (tagName);
}

/** The whole text as an optionally negative decimal integer, below `limit` as unsigned. */
std::optional<int> parseStepIndex (const juce::String& text, int limit)
{
    const auto chars = text.toStdString();
    int value = 0;
    const auto* end = chars.data() + chars.size();
    // from_chars takes no leading blank or plus sign and fails on empty text; comparing `last`
    // with the end also refuses trailing characters, as in "12x".
    const auto [last, error] = std::from_chars (chars.data(), end, value);

    if (error != std::errc() || last != end)
        return std::nullopt;

    // One unsigned comparison covers both ends of the range: −1 turns into 4294967295 with a
    // 32-bit int and fails against a limit of 256, just as 256 itself does.
    if (static_cast<unsigned int> (value) >= static_cast<unsigned int> (limit))
        return std::nullopt;

    return value;
}

// Reads one PARAMETER element into a lane. A single bad attribute or child refuses the whole lane,
// which in turn makes parsePersistentLanesFromXml refuse the whole document.
std::optional<ParameterLockModel::Lane> parseLane (const juce::XmlElement& element, int stepLimit)
{
    if (! tagMatches (element, "PARAMETER") || ! element.hasAttribute ("id") || ! element.hasAttribute ("baseline"))
        return std::nullopt;

    const auto baseline = ParameterLockModel::parseNormalized (element.getStringAttribute ("baseline"));

    if (element.getStringAttribute ("id").isEmpty() || ! baseline.has_value())
        return std::nullopt;

    ParameterLockModel::Lane lane;
    lane.baseline = *baseline;
    // Tracks step numbers rather than their text, so "7" and "07" count as the same step and the
    // second one is refused.
    StepMask seenSteps;

    for (const auto* lockElement : element.getChildIterator())
    {
        if (! tagMatches (*lockElement, "LOCK") || ! lockElement->hasAttribute ("step") || ! lockElement->hasAttribute ("value"))
            return std::nullopt;

        const auto step = parseStepIndex (lockElement->getStringAttribute ("step"), stepLimit);
        const auto value = ParameterLockModel::parseNormalized (lockElement->getStringAttribute ("value"));

        // The order matters: the mask is tested only once the step is known to have parsed and to
        // lie below the limit.
        if (! step.has_value() || ! value.has_value() || seenSteps.test (*step))
            return std::nullopt;

        seenSteps.set (*step);

        // A lock at the baseline is no lock; the step still counts as seen.
        if (! ParameterLockModel::approximatelyEqual (*value, lane.baseline))
            lockStep (lane, *step, *value);
    }

    return lane;
}
} // namespace

//==============================================================================
bool operator== (const ParameterLockModel::Lane& a, const ParameterLockModel::Lane& b) noexcept
{
    // The tolerance is deliberately not used here, so lanes with baselines 0.5 and 0.5000005 are
    // different although approximatelyEqual accepts them.
    if (a.baseline != b.baseline)
        return false;

    for (std::size_t s = 0; s < a.steps.size(); ++s)
    {
        const auto& x = a.steps[s];
        const auto& y = b.steps[s];

        if (x.locked != y.locked || (x.locked && x.value != y.value))
            return false;
    }

    return true;
}

ParameterLockModel::ParameterLockModel (const ParameterLockModel& other)
{
    // The members are assigned in the body and not in an initialiser list, because the other model
    // must be locked before its maps are read. The lock itself is not copied; each model has its
    // own.
    const juce::ScopedLock otherLock (other.lock);
    lanes = other.lanes;
    bindings = other.bindings;
    stepsWithLocks = other.stepsWithLocks;
}

ParameterLockModel& ParameterLockModel::operator= (const ParameterLockModel& other)
{
    if (this != &other)
    {
        // Copy under the other's lock, swap in under ours: never both locks at once.
        ParameterLockModel copy (other);
        // Declared after `copy`, so it is released first: the old maps, now held by `copy`, are
        // freed after the lock is gone.
        const juce::ScopedLock scopedLock (lock);
        lanes.swap (copy.lanes);
        bindings.swap (copy.bindings);
        stepsWithLocks = copy.stepsWithLocks;
    }

    return *this;
}

bool operator== (const ParameterLockModel& a, const ParameterLockModel& b)
{
    if (&a == &b)
        return true;

    // Copying b first means its lock is released before a's is taken, so two comparisons in
    // opposite order cannot deadlock. The price is a full copy of b for each comparison.
    const ParameterLockModel copyOfB (b);
    const juce::ScopedLock scopedLock (a.lock);
    return a.lanes == copyOfB.lanes && a.bindings == copyOfB.bindings && a.stepsWithLocks == copyOfB.stepsWithLocks;
}

//==============================================================================
void ParameterLockModel::clear()
{
    const juce::ScopedLock scopedLock (lock);
    lanes.clear();
    bindings.clear();
    stepsWithLocks = {};
}

// The mask needs no update, since it depends on the lanes alone and these stay.
void ParameterLockModel::unbind()
{
    const juce::ScopedLock scopedLock (lock);
    bindings.clear();
}

bool ParameterLockModel::bind (const std::vector<ParameterBinding>& newBindings, bool keepLaneBaselines, bool dropUnlockedLanesAtValue)
{
    // Both directions must be unique: one ID with two indices or one index with two IDs would make
    // the table ambiguous. The check runs before the lock and before any change.
    std::set<juce::String> ids;
    std::set<int> indices;

    for (const auto& entry : newBindings)
        if (entry.stableId.isEmpty() || entry.parameterIndex < 0 || ! isValidNormalized (entry.normalizedValue)
            || ! ids.insert (entry.stableId).second || ! indices.insert (entry.parameterIndex).second)
            return false;

    const juce::ScopedLock scopedLock (lock);

    // Built in full before any lane changes, so an allocation failure leaves the model intact.
    Bindings built;

    for (const auto& entry : newBindings)
        built[entry.stableId] = { entry.parameterIndex, 0.0f };

    // Settles the baseline of each binding against its lane, if there is one. Lanes whose ID is
    // not in the new list are left as they are, so their locks wait for a later bind.
    for (const auto& entry : newBindings)
    {
        const auto value = withoutNegativeZero (entry.normalizedValue);
        auto& binding = built.at (entry.stableId);
        const auto lane = lanes.find (entry.stableId);

        if (lane == lanes.end())
        {
            // No lane is created here; one appears when a capture or a full replacement needs it.
            binding.baseline = value;
        }
        else if (! keepLaneBaselines)
        {
            lane->second.baseline = value;
            // Moving the baseline can make locks pointless: with a lock at 0.7 and a child value
            // of 0.7, the new baseline is 0.7 and that lock goes.
            removeRedundantLocks (lane->second);
            binding.baseline = value;
        }
        else if (! laneHasLock (lane->second) && dropUnlockedLanesAtValue && approximatelyEqual (lane->second.baseline, value))
        {
            // Removes a lane that carries no information beyond the child's own value. If it held
            // a lock or a different baseline, the next branch would keep it.
            lanes.erase (lane);
            binding.baseline = value;
        }
        else
        {
            // The kept baseline may differ from what the child shows now; captures and playback
            // then measure against the lane's baseline, not the child's value.
            binding.baseline = lane->second.baseline;
        }
    }

    bindings.swap (built);
    updateDerivedMaskUnlocked();
    return true;
}

bool ParameterLockModel::capture (const juce::String& stableId, int parameterIndex, int step, float value)
{
    if (! isValidTarget (step) || parameterIndex < 0 || stableId.isEmpty() || ! isValidNormalized (value))
        return false;

    const juce::ScopedLock scopedLock (lock);
    const auto binding = bindings.find (stableId);

    // The index must match too, so a change reported under an old index for this ID is refused
    // instead of being recorded.
    if (binding == bindings.end() || binding->second.parameterIndex != parameterIndex)
        return false;

    const auto v = withoutNegativeZero (value);
    auto& boundBaseline = binding->second.baseline;
    auto lane = lanes.find (stableId);

    if (step == baselineTarget)
    {
        if (lane == lanes.end())
        {
            // Inserting the lane may throw, so it comes before the binding's baseline is changed;
            // otherwise the two could end up different.
            lanes[stableId].baseline = v;
        }
        else
        {
            lane->second.baseline = v;
            // Locks are compared with the new baseline, so moving the baseline onto a step's
            // locked value unlocks that step.
            removeRedundantLocks (lane->second);
        }

        boundBaseline = v;
    }
    else if (lane == lanes.end())
    {
        // Setting a step to the baseline needs no lane. The call still counts as accepted, and as
        // nothing changed the mask is left alone.
        if (approximatelyEqual (v, boundBaseline))
            return true;

        Lane created;
        // The new lane starts from the bound baseline, so the lane and its binding agree from the
        // start.
        created.baseline = boundBaseline;
        lockStep (created, step, v);
        lanes.emplace (stableId, created);
    }
    else if (! approximatelyEqual (v, boundBaseline))
    {
        lockStep (lane->second, step, v);
    }
    else
    {
        // Returning a step to the baseline removes its lock: with baseline 0.5, capturing
        // 0.5000004 unlocks the step. The lane remains even if this was its last lock.
        lane->second.steps[slot (step)].locked = false;
    }

    updateDerivedMaskUnlocked();
    return true;
}

bool ParameterLockModel::clearStepOverrides (int step)
{
    if (! StepMask::isStepInRange (step))
        return false;

    const juce::ScopedLock scopedLock (lock);
    bool removed = false;

    // Lanes that lose their last lock are kept, because their baseline is still saved.
    for (auto& [id, lane] : lanes)
    {
        auto& entry = lane.steps[slot (step)];
        removed = removed || entry.locked;
        entry.locked = false;
    }

    updateDerivedMaskUnlocked();
    return removed;
}

bool ParameterLockModel::clearAllStepOverrides()
{
    const juce::ScopedLock scopedLock (lock);
    bool removed = false;

    for (auto& [id, lane] : lanes)
        removed = removeAllLocks (lane) || removed;

    updateDerivedMaskUnlocked();
    return removed;
}

std::optional<std::vector<ParameterLockStepOverride>> ParameterLockModel::copyStepOverrides (int step) const
{
    // None means the step is invalid, whereas a valid step without locks gives an empty list,
    // which can be pasted to clear another step.
    if (! StepMask::isStepInRange (step))
        return std::nullopt;

    const juce::ScopedLock scopedLock (lock);
    std::vector<ParameterLockStepOverride> result;

    for (const auto& [id, lane] : lanes)
        if (const auto& entry = lane.steps[slot (step)]; entry.locked)
            result.push_back ({ id, entry.value });

    return result;
}

bool ParameterLockModel::replaceStepOverrides (int step, const std::vector<ParameterLockStepOverride>& overrides)
{
    if (! StepMask::isStepInRange (step) || ! areValidStepOverrides (overrides))
        return false;

    const juce::ScopedLock scopedLock (lock);

    // All IDs are looked up before the first lock is cleared, so an unknown ID cannot leave the
    // step half replaced.
    for (const auto& entry : overrides)
        if (! lanes.contains (entry.parameterStableId))
            return false;

    // Clears the step in every lane, also in those the list does not name: a paste replaces the
    // step and does not merge into it.
    for (auto& [id, lane] : lanes)
        lane.steps[slot (step)].locked = false;

    for (const auto& entry : overrides)
    {
        auto& lane = lanes.at (entry.parameterStableId);
        const auto binding = bindings.find (entry.parameterStableId);
        // Unlike replaceAllStepOverrides, this also works for lanes that are not bound and then
        // falls back to the lane's own baseline.
        const auto referenceBaseline = binding != bindings.end() ? binding->second.baseline : lane.baseline;
        const auto value = withoutNegativeZero (entry.normalizedValue);

        if (! approximatelyEqual (value, referenceBaseline))
            lockStep (lane, step, value);
    }

    updateDerivedMaskUnlocked();
    return true;
}

bool ParameterLockModel::replaceAllStepOverrides (const std::array<std::vector<ParameterLockStepOverride>, StepMask::stepCount>& overrides)
{
    // Duplicates are checked within each step only; the same ID may of course appear on several
    // steps.
    for (const auto& stepOverrides : overrides)
        if (! areValidStepOverrides (stepOverrides))
            return false;

    const juce::ScopedLock scopedLock (lock);
    // All work is done on a copy, so a refusal or a failed allocation further down discards the
    // copy and leaves the model untouched.
    auto replaced = lanes;

    for (const auto& stepOverrides : overrides)
    {
        for (const auto& entry : stepOverrides)
        {
            const auto binding = bindings.find (entry.parameterStableId);

            if (binding == bindings.end())
                return false;

            // A bound parameter without a lane gets one here, even if its values later prove to
            // equal the baseline and leave it without locks.
            if (! replaced.contains (entry.parameterStableId))
                replaced[entry.parameterStableId].baseline = binding->second.baseline;
        }
    }

    // Lanes of unbound parameters lose their locks as well, since the given lists describe the
    // locks of the whole track.
    for (auto& [id, lane] : replaced)
        removeAllLocks (lane);

    for (int step = 0; step < stepCount; ++step)
    {
        for (const auto& entry : overrides[slot (step)])
        {
            const auto value = withoutNegativeZero (entry.normalizedValue);

            if (! approximatelyEqual (value, bindings.at (entry.parameterStableId).baseline))
                lockStep (replaced.at (entry.parameterStableId), step, value);
        }
    }

    lanes.swap (replaced);
    updateDerivedMaskUnlocked();
    return true;
}

bool ParameterLockModel::shiftStepOverrides (PatternShiftDirection direction, int length)
{
    if (! isValidPatternShiftDirection (direction))
        return false;

    const auto span = shiftSpan (length);
    const juce::ScopedLock scopedLock (lock);

    for (auto& [id, lane] : lanes)
    {
        // The source must be a copy: written in place, a right shift would put step 0 over step 1
        // before step 1 had been read.
        const auto before = lane.steps;

        for (int step = 0; step < span; ++step)
            lane.steps[slot (lockShiftDestination (step, direction, span))] = before[slot (step)];
    }

    updateDerivedMaskUnlocked();
    return true;
}

bool ParameterLockModel::wouldShiftStepOverridesChange (PatternShiftDirection direction, int length) const
{
    if (! isValidPatternShiftDirection (direction))
        return false;

    const auto span = shiftSpan (length);
    const juce::ScopedLock scopedLock (lock);

    for (const auto& [id, lane] : lanes)
    {
        // Each step is compared with the one it would overwrite. A pattern that is equal on all
        // steps of the span gives false, for example four steps all locked at 0.5 with length 4,
        // as does a span of 1.
        for (int step = 0; step < span; ++step)
        {
            const auto& moving = lane.steps[slot (step)];
            const auto& replaced = lane.steps[slot (lockShiftDestination (step, direction, span))];

            // Exact on purpose: a shift that changes a value by a hair still changes the pattern.
            if (moving.locked != replaced.locked || (moving.locked && moving.value != replaced.value))
                return true;
        }
    }

    return false;
}

// With baseline 0.2 and a lock of 0.8 on step 4, going from 4 to 5 yields 0.2, going from −1 to 4
// yields 0.8, and going from 4 to 4 yields nothing. Differences within the tolerance are left out.
std::vector<ParameterValue> ParameterLockModel::valuesForTransition (int fromStep, int toStep) const
{
    if (! isValidTarget (fromStep) || ! isValidTarget (toStep))
        return {};

    const juce::ScopedLock scopedLock (lock);
    std::vector<ParameterValue> result;

    for (const auto& [id, binding] : bindings)
    {
        const auto lane = lanes.find (id);
        const auto* lanePointer = lane != lanes.end() ? &lane->second : nullptr;
        const auto fromValue = effectiveValue (binding, lanePointer, fromStep);
        const auto toValue = effectiveValue (binding, lanePointer, toStep);

        if (! approximatelyEqual (fromValue, toValue))
            result.push_back ({ binding.parameterIndex, toValue });
    }

    return result;
}

std::vector<ParameterValue> ParameterLockModel::baselineValues() const
{
    const juce::ScopedLock scopedLock (lock);
    std::vector<ParameterValue> result;

    // Reports the lane's baseline, not the binding's. The two can differ after
    // restorePersistentStateFromXml, which replaces lanes but keeps bindings.
    for (const auto& [id, lane] : lanes)
        if (const auto binding = bindings.find (id); binding != bindings.end())
            result.push_back ({ binding->second.parameterIndex, lane.baseline });

    return result;
}

std::vector<ParameterLockPlaybackLane> ParameterLockModel::createPlaybackSnapshot (const ModulationAmountsById& modulationAmounts) const
{
    const juce::ScopedLock scopedLock (lock);
    std::vector<ParameterLockPlaybackLane> result;

    for (const auto& [id, binding] : bindings)
    {
        const auto lane = lanes.find (id);
        const auto amounts = modulationAmounts.find (id);

        // A parameter with neither a lane nor modulation does not change during playback, so it is
        // left out. Modulation for an ID that is not bound is ignored.
        if (lane == lanes.end() && amounts == modulationAmounts.end())
            continue;

        // This reference is valid only until the next emplace_back, which may move the vector's
        // elements.
        auto& flat = result.emplace_back();
        flat.parameterIndex = binding.parameterIndex;
        flat.baseline = binding.baseline;
        // Every step gets the baseline first and locked steps are overwritten below, so a reader
        // can take values[step] without looking at the locked mask.
        flat.values.fill (binding.baseline);

        if (lane != lanes.end())
        {
            for (int step = 0; step < stepCount; ++step)
            {
                if (const auto& entry = lane->second.steps[slot (step)]; entry.locked)
                {
                    flat.lockedSteps.set (step);
                    flat.values[slot (step)] = entry.value;
                }
            }
        }

        if (amounts != modulationAmounts.end())
            flat.modulationAmounts = amounts->second;
    }

    return result;
}

std::vector<ParameterLockPlaybackLane> ParameterLockModel::createPlaybackSnapshot() const
{
    return createPlaybackSnapshot (ModulationAmountsById {});
}

std::vector<juce::String> ParameterLockModel::getBoundParameterStableIds() const
{
    const juce::ScopedLock scopedLock (lock);
    std::vector<juce::String> result;
    result.reserve (bindings.size());

    for (const auto& [id, binding] : bindings)
        result.push_back (id);

    return result;
}

std::optional<float> ParameterLockModel::getBoundBaselineNormalized (const juce::String& stableId) const
{
    const juce::ScopedLock scopedLock (lock);

    if (const auto binding = bindings.find (stableId); binding != bindings.end())
        return binding->second.baseline;

    return std::nullopt;
}

bool ParameterLockModel::hasLocks (int step) const
{
    const juce::ScopedLock scopedLock (lock);
    // Answers from the stored mask instead of scanning the lanes, which is why each change to
    // locks has to end with updateDerivedMaskUnlocked.
    return stepsWithLocks.test (step);
}

StepMask ParameterLockModel::stepsWithLocksMask() const
{
    const juce::ScopedLock scopedLock (lock);
    return stepsWithLocks;
}

//==============================================================================
std::unique_ptr<juce::XmlElement> ParameterLockModel::createXml() const
{
    auto root = std::make_unique<juce::XmlElement> ("PARAMETER_LOCKS");
    const juce::ScopedLock scopedLock (lock);

    // Lanes without locks are written too, as a PARAMETER element with no children, so their
    // baselines survive saving.
    for (const auto& [id, lane] : lanes)
    {
        auto parameter = std::make_unique<juce::XmlElement> ("PARAMETER");
        parameter->setAttribute ("id", id);
        parameter->setAttribute ("baseline", formatNormalized (lane.baseline));

        for (int step = 0; step < stepCount; ++step)
        {
            if (const auto& entry = lane.steps[slot (step)]; entry.locked)
            {
                auto* lockElement = parameter->createNewChildElement ("LOCK");
                lockElement->setAttribute ("step", step);
                lockElement->setAttribute ("value", formatNormalized (entry.value));
            }
        }

        // The root takes ownership of the element here, hence the release.
        root->addChildElement (parameter.release());
    }

    return root;
}

bool ParameterLockModel::loadFromXml (const juce::XmlElement* element, int stepLimit)
{
    // Parsing fills a local map without holding the lock; the model is touched only once the whole
    // element has proved valid.
    Lanes parsed;

    if (! parsePersistentLanesFromXml (element, parsed, stepLimit))
        return false;

    replaceLanes (std::move (parsed), false);
    return true;
}

bool ParameterLockModel::restorePersistentStateFromXml (const juce::XmlElement* element)
{
    Lanes parsed;

    if (! parsePersistentLanesFromXml (element, parsed, stepCount))
        return false;

    // Kept bindings retain their own baselines, which are not adjusted to the restored lanes;
    // bind() is what brings the two together again.
    replaceLanes (std::move (parsed), true);
    return true;
}

bool ParameterLockModel::parsePersistentLanesFromXml (const juce::XmlElement* element, Lanes& result, int stepLimit)
{
    // A null element is a valid "no locks" and empties the result, unlike an invalid element,
    // which leaves the result as it was.
    if (element == nullptr)
    {
        result.clear();
        return true;
    }

    if (! tagMatches (*element, "PARAMETER_LOCKS"))
        return false;

    const auto limit = std::clamp (stepLimit, 1, stepCount);
    Lanes parsed;

    for (const auto* child : element->getChildIterator())
    {
        auto lane = parseLane (*child, limit);

        // emplace refuses an ID that is already there, so two PARAMETER elements with the same ID
        // make the whole load fail.
        if (! lane.has_value() || ! parsed.emplace (child->getStringAttribute ("id"), *lane).second)
            return false;
    }

    result.swap (parsed);
    return true;
}

juce::String ParameterLockModel::formatNormalized (float value)
{
    // Nine significant digits bring back every float exactly; to_chars with general format
    // and a precision prints exactly what %.9g prints in the "C" locale.
    std::array<char, 32> text {};
    // Widening to double is exact, so the digits describe the stored float: 0.1f is written as
    // 0.100000001. The buffer has ample room for nine digits, a point and an exponent.
    const auto widened = static_cast<double> (withoutNegativeZero (value));
    const auto [end, error] = std::to_chars (text.data(), text.data() + text.size(), widened, std::chars_format::general, 9);
    jassert (error == std::errc());
    return juce::String (text.data(), static_cast<size_t> (end - text.data()));
}

std::optional<float> ParameterLockModel::parseNormalized (const juce::String& text)
{
    std::istringstream stream (text.toStdString());
    stream.imbue (std::locale::classic());
    // Without this a leading blank would be skipped and accepted.
    stream.unsetf (std::ios_base::skipws);

    float value = 0.0f;
    stream >> value;

    // Exactly end-of-file: the whole text was one number and nothing failed.
    if (stream.rdstate() != std::ios_base::eofbit || ! isValidNormalized (value))
        return std::nullopt;

    return withoutNegativeZero (value);
}

//==============================================================================
bool ParameterLockModel::isValidNormalized (float value) noexcept
{
    return std::isfinite (value) && value >= 0.0f && value <= 1.0f;
}

bool ParameterLockModel::approximatelyEqual (float a, float b) noexcept
{
    // The difference is taken in double, so it is not rounded to float before the comparison with
    // the tolerance.
    return std::abs (static_cast<double> (withoutNegativeZero (a)) - static_cast<double> (withoutNegativeZero (b))) <= equalityToleranceNormalized;
}

bool ParameterLockModel::isValidTarget (int step) noexcept
{
    return step == baselineTarget || StepMask::isStepInRange (step);
}

// Touches the given lane only; a caller that passes a lane of the model must update the mask
// afterwards.
void ParameterLockModel::removeRedundantLocks (Lane& lane) noexcept
{
    for (auto& entry : lane.steps)
        if (entry.locked && approximatelyEqual (entry.value, lane.baseline))
            entry.locked = false;
}

float ParameterLockModel::effectiveValue (const RuntimeBinding& binding, const Lane* lane, int step) noexcept
{
    // The baseline target of −1 fails the range test and so falls through to the binding's
    // baseline, as does a missing lane or an unlocked step.
    if (lane != nullptr && StepMask::isStepInRange (step))
        if (const auto& entry = lane->steps[slot (step)]; entry.locked)
            return entry.value;

    return binding.baseline;
}

StepMask ParameterLockModel::calculateStepsWithLocksMask (const Lanes& lanesToScan) noexcept
{
    StepMask mask;

    for (const auto& [id, lane] : lanesToScan)
        for (int step = 0; step < stepCount; ++step)
            if (lane.steps[slot (step)].locked)
                mask.set (step);

    return mask;
}

// Takes no lock itself, so the caller must hold it. The mask is recomputed from all lanes, which
// avoids tracking how many lanes lock each step.
void ParameterLockModel::updateDerivedMaskUnlocked() noexcept
{
    stepsWithLocks = calculateStepsWithLocksMask (lanes);
}

void ParameterLockModel::replaceLanes (Lanes&& newLanes, bool keepBindings)
{
    const juce::ScopedLock scopedLock (lock);
    // The old lanes move into the caller's map and are freed there after the lock is released.
    lanes.swap (newLanes);

    // Cleared under the same lock as the swap, so no other call can see the new lanes with
    // bindings that were meant to go.
    if (! keepBindings)
        bindings.clear();

    updateDerivedMaskUnlocked();
}
} // namespace quenova
