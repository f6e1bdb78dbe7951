#pragma once

#include "engine/HostedParameterModulation.h"
#include "model/StepVocabulary.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <optional>

namespace quenova
{
/*  Value texts shown on knobs, buttons and route rows, the parsers of typed values, and two small
    services of the controls. Message thread; pure apart from the mouse query.

    Lengths are basis points of a step (10000 = one step; 1290000 = INF), cutoffs whole hertz,
    volumes decibels. Parsers return an empty optional for text they do not accept and never
    clamp: range checks belong to the caller.
*/

juce::String compactLengthText (int lengthBasisPoints);
juce::String cutoffText (StepToneKind kind, double hz);
juce::String compactVolumeText (float decibels);

std::optional<double> parseDecimalText (const juce::String&);
std::optional<double> parsePercentText (const juce::String&);
std::optional<double> parseDecibelsText (const juce::String&, std::optional<double> minusInfinityValue);
std::optional<int> parseStepLengthText (const juce::String&, StepSpeed speed, bool allowPlainNumber);

/** Whether the left mouse button is down at this moment, from the platform's real-time modifier
    state, not from the last mouse event. The long-press timers ask it whether a press still
    lasts. Under a virtual display the real pointer is never down: tests replace the query with
    ScopedLeftMouseButtonQuery. */
bool isLeftMouseButtonDownNow();

/** Replaces isLeftMouseButtonDownNow's answer for its lifetime (message thread; tests only). */
class ScopedLeftMouseButtonQuery
{
public:
    explicit ScopedLeftMouseButtonQuery (std::function<bool()> query);
    ~ScopedLeftMouseButtonQuery();

private:
    std::function<bool()> previous;
    JUCE_DECLARE_NON_COPYABLE (ScopedLeftMouseButtonQuery)
};

HostedParameterModulationTarget makeHostedParameterModulationTarget (const juce::PluginDescription&,
                                                                     const HostedModulationParameterInfo&);
} // namespace quenova
