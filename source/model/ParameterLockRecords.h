#pragma once

#include "model/StepMask.h"
#include <juce_core/juce_core.h>
#include <array>

namespace quenova
{
// The records a ParameterLockModel exchanges with its callers. All values are normalised
// hosted parameter values 0..1; parameters are named by their stable ID or, once bound to
// the loaded child, by their index in it.
// Plain values. ParameterLockPlaybackLane is the only one the audio thread reads: it is flat
// (no pointer, nothing to allocate), so copying or reading it there is safe.

/** Macro sources M1..M8 that can modulate a hosted parameter. */
inline constexpr int parameterLockMacroSourceCount = 8;

/** Summed modulation amount per macro source, source 1 first. */
using ParameterModulationAmounts = std::array<float, parameterLockMacroSourceCount>;

/** One hosted parameter of the loaded child as handed to ParameterLockModel::bind. */
struct ParameterBinding
{
    juce::String stableId;
    int parameterIndex = 0;
    float normalizedValue = 0.0f;   // the child's current value

    friend bool operator== (const ParameterBinding&, const ParameterBinding&) = default;
};

/** One lock of one step, by stable ID: what the step clipboards carry. */
struct ParameterLockStepOverride
{
    juce::String parameterStableId;
    float normalizedValue = 0.0f;

    friend bool operator== (const ParameterLockStepOverride&, const ParameterLockStepOverride&) = default;
};

/** A value to write into the loaded child. */
struct ParameterValue
{
    int parameterIndex = 0;
    float normalizedValue = 0.0f;

    friend bool operator== (const ParameterValue&, const ParameterValue&) = default;
};

/** One bound parameter flattened for the audio thread: the value of step s is values[s],
    whether or not the step is locked, so playback looks it up without searching.
*/
struct ParameterLockPlaybackLane
{
    int parameterIndex = 0;
    float baseline = 0.0f;
    StepMask lockedSteps;
    std::array<float, StepMask::stepCount> values {};   // locked value, else the baseline
    ParameterModulationAmounts modulationAmounts {};     // 0 for a source without a route

    friend bool operator== (const ParameterLockPlaybackLane&, const ParameterLockPlaybackLane&) = default;
};
} // namespace quenova
