/*
 * Checks and compares routes from macro sources to the parameters of a hosted child, adds them up
 * per parameter and applies the result to a base value. rebuildHostedModulationAmounts() turns the
 * route list into one array of amounts per parameter id, indexed by source, and
 * applyHostedParameterModulation() weighs such an array with the macro values. Routes need to pass
 * areHostedParameterModulationRoutesValid() before a rebuild, which uses the source as an array
 * index without testing it.
 */
#include "engine/HostedParameterModulation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quenova
{
namespace
{
bool identifiesChild (const HostedParameterModulationTarget& target)
{
    return target.pluginUniqueId != 0 || target.pluginDeprecatedUid != 0 || target.pluginIdentifier.isNotEmpty();
}

bool sameChild (const HostedParameterModulationTarget& a, const HostedParameterModulationTarget& b)
{
    return a.pluginFormat == b.pluginFormat && a.pluginIsInstrument == b.pluginIsInstrument
        && a.pluginIdentifier == b.pluginIdentifier && a.pluginDeprecatedUid == b.pluginDeprecatedUid
        && a.pluginUniqueId == b.pluginUniqueId;
}

// Compares bit patterns, not values: 0.0 and -0.0 differ, while a NaN equals a NaN with the same
// bits.
bool sameModulationBits (float a, float b) noexcept
{
    std::uint32_t x = 0, y = 0;
    std::memcpy (&x, &a, sizeof (x));
    std::memcpy (&y, &b, sizeof (y));
    return x == y;
}

// Infinity gives 0 as well, not the nearer limit 1.
float unitOrZero (float value) noexcept
{
    return std::isfinite (value) ? std::clamp (value, 0.0f, 1.0f) : 0.0f;
}
} // namespace

bool areHostedParameterModulationRoutesValid (const std::vector<HostedParameterModulationRouteDefinition>& routes)
{
    for (const auto& route : routes)
    {
        // The finite test is needed beside the range test, since a NaN is not greater than 1 and
        // would pass.
        if (route.source >= parameterLockMacroSourceCount || ! std::isfinite (route.amount) || std::abs (route.amount) > 1.0f)
            return false;

        if (route.target.pluginFormat.isEmpty() || route.target.parameterStableId.isEmpty() || ! identifiesChild (route.target))
            return false;
    }

    // One source may reach a given parameter of a given child only once; the parameter's name
    // plays no part in this. Different sources may share a parameter.
    for (size_t i = 0; i < routes.size(); ++i)
        for (size_t j = i + 1; j < routes.size(); ++j)
            if (routes[i].source == routes[j].source && sameChild (routes[i].target, routes[j].target)
                && routes[i].target.parameterStableId == routes[j].target.parameterStableId)
                return false;

    return true;
}

bool areHostedParameterModulationRoutesIdentical (const std::vector<HostedParameterModulationRouteDefinition>& a,
                                                  const std::vector<HostedParameterModulationRouteDefinition>& b)
{
    if (a.size() != b.size())
        return false;

    // Compared by position, so the same routes in another order count as different, and so does a
    // changed parameter name.
    for (size_t i = 0; i < a.size(); ++i)
    {
        if (a[i].source != b[i].source || ! sameModulationBits (a[i].amount, b[i].amount) || ! sameChild (a[i].target, b[i].target)
            || a[i].target.parameterStableId != b[i].target.parameterStableId
            || a[i].target.parameterName != b[i].target.parameterName)
            return false;
    }

    return true;
}

bool pluginDescriptionsMatch (const juce::PluginDescription& a, const juce::PluginDescription& b)
{
    return a.pluginFormatName == b.pluginFormatName && a.isInstrument == b.isInstrument && a.isDuplicateOf (b);
}

bool routeTargetsChild (const HostedParameterModulationTarget& target, const juce::PluginDescription& child)
{
    return target.pluginFormat == child.pluginFormatName && target.pluginIsInstrument == child.isInstrument
        && target.pluginIdentifier == child.fileOrIdentifier && target.pluginDeprecatedUid == child.deprecatedUid
        && target.pluginUniqueId == child.uniqueId;
}

void rebuildHostedModulationAmounts (const std::vector<HostedParameterModulationRouteDefinition>& routes,
                                     const std::optional<juce::PluginDescription>& current,
                                     const juce::StringArray& realtimeParameterIds,
                                     ParameterLockModel::ModulationAmountsById& amounts,
                                     std::optional<juce::PluginDescription>& amountsDescription)
{
    const auto sameAsBefore = (! amountsDescription.has_value() && ! current.has_value())
                           || (amountsDescription.has_value() && current.has_value()
                               && pluginDescriptionsMatch (*amountsDescription, *current));

    // For the same child the entries are zeroed, not erased, so an id that has lost its routes
    // stays in the map with amounts of 0. For another child the old ids no longer apply and the
    // map starts empty.
    if (sameAsBefore)
    {
        for (auto& entry : amounts)
            entry.second.fill (0.0f);
    }
    else
    {
        amounts.clear();
        amountsDescription = current;
    }

    if (! current.has_value())
        return;

    for (const auto& route : routes)
    {
        // A route to another child, or to an id not in the list, is passed over without an error.
        if (! routeTargetsChild (route.target, *current) || ! realtimeParameterIds.contains (route.target.parameterStableId))
            continue;

        // Inserts zeros for a new id and leaves an existing entry alone, so routes from several
        // sources gather in one array.
        auto [entry, inserted] = amounts.try_emplace (route.target.parameterStableId, ParameterModulationAmounts {});
        juce::ignoreUnused (inserted);
        entry->second[route.source] += route.amount;
    }
}

float applyHostedParameterModulation (float base, const std::array<float, 8>& amounts,
                                      const std::array<float, 8>& macroValues, bool locked) noexcept
{
    auto sum = 0.0f;

    // A locked parameter keeps a sum of 0 and so returns its base, limited to 0..1.
    if (! locked)
    {
        for (size_t k = 0; k < amounts.size(); ++k)
        {
            const auto amount = std::isfinite (amounts[k]) ? amounts[k] : 0.0f;
            sum = std::fma (unitOrZero (macroValues[k]), amount, sum);
        }
    }

    // Finite amounts can still overflow when added.
    if (! std::isfinite (sum))
        sum = 0.0f;

    const auto x = unitOrZero (base);
    // A positive sum covers that share of the room left up to 1, a negative one that share of the
    // way down to 0: from a base of 0.2, a sum of 0.5 gives 0.6 and -0.5 gives 0.1. Sums beyond 1
    // or -1 overshoot, which the clamp below cuts off.
    const auto result = sum >= 0.0f ? std::fma (sum, 1.0f - x, x) : std::fma (sum, x, x);
    return std::clamp (result, 0.0f, 1.0f);
}
} // namespace quenova
