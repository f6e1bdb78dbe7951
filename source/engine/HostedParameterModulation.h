#pragma once

#include "model/ParameterLockModel.h"
#include "model/ParameterLockRecords.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quenova
{
/*  Macro modulation of a hosted instrument's parameters: the routes a track receives from the
    modulation matrix, their reduction to amounts per parameter, and how the audio thread moves
    a parameter's value by the eight macros.

    Threads: the route checks and the amount building run on the message thread under the
    engine's parameter-lock lock; applyHostedParameterModulation is pure and runs on the audio
    thread (no allocation, no lock).
*/

/** The identity of one parameter of a hosted instrument, as the modulation matrix saves it. */
struct HostedParameterModulationTarget
{
    juce::String pluginFormat;         // the description's format name; never empty when valid
    juce::String pluginManufacturer;
    juce::String pluginName;
    juce::String pluginIdentifier;     // the description's file or identifier
    int pluginUniqueId = 0;
    int pluginDeprecatedUid = 0;
    bool pluginIsInstrument = true;
    juce::String parameterStableId;    // never empty when valid
    juce::String parameterName;        // display only
};

/** One hosted route of a track, not bypassed: macro `source` (0..7) moves the target by `amount` (-1..1). */
struct HostedParameterModulationRouteDefinition
{
    std::uint8_t source = 0;
    float amount = 0.0f;
    HostedParameterModulationTarget target;
};

/** One parameter a hosted route may target, as the modulation matrix lists it. */
struct HostedModulationParameterInfo
{
    juce::String parameterId;
    juce::String name;
    float baseValue = 0.0f;   // 0..1
    int descriptorPosition = -1;   // in the hosted runtime's descriptor list
};

/** The loaded child's routable parameters, with the counters that identify what they were read from. */
struct HostedModulationCatalog
{
    std::uint64_t childLoadGeneration = 0;
    std::uint64_t parameterCatalogRevision = 0;
    std::optional<juce::PluginDescription> description;
    std::vector<HostedModulationParameterInfo> parameters;
};

/** The counters a catalogue was read under: equal stamps mean the same parameters, in the same
    order, of the same child of the same track (base values may still differ). */
struct HostedModulationCatalogStamp
{
    std::uint64_t trackId = 0;
    std::uint64_t childLoadGeneration = 0;
    std::uint64_t parameterCatalogRevision = 0;

    friend bool operator== (const HostedModulationCatalogStamp&, const HostedModulationCatalogStamp&) = default;
};

// Any thread

/** Whether a whole route list may be accepted: every source 0..7, every amount finite within
    -1..1, every target identifying its child (format and parameter ID set, and a unique ID, a
    deprecated UID or a file), and no two routes of one source to one parameter of one child.
    One bad entry refuses the list.
*/
bool areHostedParameterModulationRoutesValid (const std::vector<HostedParameterModulationRouteDefinition>&);

/** Equal for the purpose of re-publication: same length, and each entry equal in source, amount
    (bit for bit), the child's identity, the parameter ID and the parameter name.
*/
bool areHostedParameterModulationRoutesIdentical (const std::vector<HostedParameterModulationRouteDefinition>&,
                                                  const std::vector<HostedParameterModulationRouteDefinition>&);

/** Same format, same instrument flag, and juce::PluginDescription::isDuplicateOf. */
bool pluginDescriptionsMatch (const juce::PluginDescription&, const juce::PluginDescription&);

/** Whether a route targets this child: format, instrument flag, file or identifier, deprecated
    UID and unique ID all equal.
*/
bool routeTargetsChild (const HostedParameterModulationTarget&, const juce::PluginDescription&);

/** Rebuilds `amounts` for the child `current` (none when no child is loaded).
    - The same child as `amountsDescription` (or none both times): the keys stay and every
      amount becomes 0. Another child: the map empties and `amountsDescription` becomes `current`.
    - Then each route to `current` whose parameter ID is in `realtimeParameterIds` adds its
      amount at its source. Sums are not clamped; other routes contribute nothing.
*/
void rebuildHostedModulationAmounts (const std::vector<HostedParameterModulationRouteDefinition>& routes,
                                     const std::optional<juce::PluginDescription>& current,
                                     const juce::StringArray& realtimeParameterIds,
                                     ParameterLockModel::ModulationAmountsById& amounts,
                                     std::optional<juce::PluginDescription>& amountsDescription);

// Audio thread

/** A parameter's value moved by the macros: the sum of macro x amount over the eight sources
    (macros read as 0..1, non-finite amounts as 0) moves the base toward 1 by that fraction of
    the remaining distance when positive, toward 0 by that fraction of the base when negative.
    A locked value is never modulated. The result is within 0..1.
*/
float applyHostedParameterModulation (float base, const std::array<float, 8>& amounts,
                                      const std::array<float, 8>& macroValues, bool locked) noexcept;
} // namespace quenova
