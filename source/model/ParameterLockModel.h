#pragma once

#include "model/ParameterLockRecords.h"
#include "model/StepMask.h"
#include "model/StepVocabulary.h"
#include <juce_core/juce_core.h>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quenova
{
/** All parameter locks of one track: per hosted parameter, keyed by its stable ID, a lane of
    256 per-step locked values over a baseline, and apart from the lanes the bindings of those
    IDs to the indices of the child that is loaded now. Bindings are dropped and rebuilt when
    the child changes; the lanes, and so the locks, survive it and are what gets saved
    (the PARAMETER_LOCKS element).

    Threads: message thread only. Each public operation holds the model's own recursive lock
    for its whole work (arguments are checked before it is taken) and calls nothing outside
    the model while holding it. The audio thread never reads the model; it gets flat
    ParameterLockPlaybackLane copies made by createPlaybackSnapshot.

    Every refused call returns false, none or an empty list and changes nothing. Values are
    normalised floats 0..1; negative zero is stored as zero, and two values are equal when
    they differ by at most 1e-6.
*/
class ParameterLockModel
{
public:
    /** One step of a lane. When `locked` is false the value is stale and means nothing. */
    struct StepEntry
    {
        float value = 0.0f;
        bool locked = false;
    };

    /** The locks of one parameter. A lane may hold no lock at all: its baseline is still saved. */
    struct Lane
    {
        float baseline = 0.0f;
        std::array<StepEntry, StepMask::stepCount> steps {};

        /** Compares baselines, locked flags and locked values exactly; stale values are ignored. */
        friend bool operator== (const Lane&, const Lane&) noexcept;
    };

    /** How a stable ID is connected to the loaded child. */
    struct RuntimeBinding
    {
        int parameterIndex = 0;
        float baseline = 0.0f;   // used for playback and comparisons while bound

        friend bool operator== (const RuntimeBinding&, const RuntimeBinding&) = default;
    };

    using Lanes = std::map<juce::String, Lane>;
    using Bindings = std::map<juce::String, RuntimeBinding>;
    using ModulationAmountsById = std::map<juce::String, ParameterModulationAmounts>;

    /** The step used where a target may be the baseline instead of a step. */
    static constexpr int baselineTarget = -1;

    ParameterLockModel() = default;
    ParameterLockModel (const ParameterLockModel&);
    ParameterLockModel& operator= (const ParameterLockModel&);
    ~ParameterLockModel() = default;

    /** Same lanes, bindings and steps-with-locks mask. */
    friend bool operator== (const ParameterLockModel&, const ParameterLockModel&);

    //==============================================================================
    void clear();
    void unbind();

    /** Replaces all bindings at once. Refused when an ID is empty, an index negative, a value
        invalid, or an ID or an index appears twice.
        keepLaneBaselines: keep each existing lane's baseline instead of taking the child's value;
        dropUnlockedLanesAtValue: with it, a lane without locks whose baseline equals the child's
        value is removed.
    */
    bool bind (const std::vector<ParameterBinding>& bindings, bool keepLaneBaselines, bool dropUnlockedLanesAtValue);

    /** Records a change made on the child's own controls for `step` (−1 = the baseline).
        Refused unless the ID is bound to exactly this index and step and value are valid.
    */
    bool capture (const juce::String& stableId, int parameterIndex, int step, float value);

    /** True when a lock was removed; false also for a step outside 0..255. */
    bool clearStepOverrides (int step);
    bool clearAllStepOverrides();

    /** The locks of one step, one per locked lane in ID order; none for a step outside 0..255. */
    std::optional<std::vector<ParameterLockStepOverride>> copyStepOverrides (int step) const;

    /** Pastes one step's locks. Every ID must already have a lane. */
    bool replaceStepOverrides (int step, const std::vector<ParameterLockStepOverride>& overrides);

    /** Replaces the locks of every step. Every ID must be bound. */
    bool replaceAllStepOverrides (const std::array<std::vector<ParameterLockStepOverride>, StepMask::stepCount>& overrides);

    /** Rotates every lane's steps 0..span−1 by one step; steps from the span on stay put. */
    bool shiftStepOverrides (PatternShiftDirection direction, int length);
    bool wouldShiftStepOverridesChange (PatternShiftDirection direction, int length) const;

    /** The bound parameters the child must change to go from showing `fromStep` to showing
        `toStep` (either may be −1, the baseline), with their values at `toStep`.
    */
    std::vector<ParameterValue> valuesForTransition (int fromStep, int toStep) const;

    /** The lane baseline of every bound parameter that has a lane. */
    std::vector<ParameterValue> baselineValues() const;

    /** Message thread: flattens every bound parameter with a lane or modulation. */
    std::vector<ParameterLockPlaybackLane> createPlaybackSnapshot (const ModulationAmountsById& modulationAmounts) const;
    std::vector<ParameterLockPlaybackLane> createPlaybackSnapshot() const;

    std::vector<juce::String> getBoundParameterStableIds() const;
    std::optional<float> getBoundBaselineNormalized (const juce::String& stableId) const;
    bool hasLocks (int step) const;
    StepMask stepsWithLocksMask() const;

    //==============================================================================
    /** The PARAMETER_LOCKS element of the lanes; bindings are never saved. */
    std::unique_ptr<juce::XmlElement> createXml() const;

    /** Replaces the lanes and drops every binding; a null element means no locks.
        All or nothing: a refused element changes nothing. stepLimit is clamped to 1..256.
    */
    bool loadFromXml (const juce::XmlElement* element, int stepLimit);

    /** As loadFromXml with step limit 256, but keeps the bindings. */
    bool restorePersistentStateFromXml (const juce::XmlElement* element);

    /** Reads a PARAMETER_LOCKS element; replaces `lanes` only when the whole element is valid. */
    static bool parsePersistentLanesFromXml (const juce::XmlElement* element, Lanes& lanes, int stepLimit);

    /** %.9g in the "C" locale, negative zero written as "0": reads back as the same float. */
    static juce::String formatNormalized (float value);

    /** The whole text as one number, no blanks, finite and 0..1; negative zero reads as zero. */
    static std::optional<float> parseNormalized (const juce::String& text);

    //==============================================================================
    static bool isValidNormalized (float value) noexcept;
    static bool approximatelyEqual (float a, float b) noexcept;
    static bool isValidTarget (int step) noexcept;
    static void removeRedundantLocks (Lane& lane) noexcept;
    static float effectiveValue (const RuntimeBinding& binding, const Lane* lane, int step) noexcept;
    static StepMask calculateStepsWithLocksMask (const Lanes& lanes) noexcept;

private:
    void updateDerivedMaskUnlocked() noexcept;
    void replaceLanes (Lanes&& newLanes, bool keepBindings);

    juce::CriticalSection lock;
    Lanes lanes;
    Bindings bindings;
    StepMask stepsWithLocks;
};
} // namespace quenova
