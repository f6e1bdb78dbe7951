/*
 * Checks and compares modulation routes, and works out where a summed modulation value moves a
 * sync index, step speed or sample length. The comparisons build on each other: hosted identity
 * serves the destination match, which in turn serves the binding match. The moves turn the value
 * into a fraction of the destination's scale, apply it to the base setting and limit the result.
 * Nothing here keeps state, so the functions can be called in any order.
 */
#include "processor/ModulationRoute.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace quenova
{
namespace
{
    float finiteOrZero (float value) noexcept
    {
        return std::isfinite (value) ? value : 0.0f;
    }

    /** value / scale in double precision, within -1..1. */
    double clampedFraction (float value, double scale) noexcept
    {
        return std::clamp (static_cast<double> (finiteOrZero (value)) / scale, -1.0, 1.0);
    }

    // The callers pass a fraction within -1..1 times at most 99, so the cast cannot overflow an
    // int.
    int roundToInt (double value) noexcept
    {
        return static_cast<int> (std::round (value));   // half away from zero
    }
}

//==============================================================================
bool hasValidIdentity (const HostedParameterModulationTarget& target) noexcept
{
    return target.pluginFormat.isNotEmpty() && target.parameterStableId.isNotEmpty()
        && (target.pluginUniqueId != 0 || target.pluginDeprecatedUid != 0 || target.pluginIdentifier.isNotEmpty());
}

bool haveSameHostedIdentity (const HostedParameterModulationTarget& a, const HostedParameterModulationTarget& b) noexcept
{
    return a.pluginFormat == b.pluginFormat && a.pluginIsInstrument == b.pluginIsInstrument
        && a.pluginIdentifier == b.pluginIdentifier && a.pluginDeprecatedUid == b.pluginDeprecatedUid
        && a.pluginUniqueId == b.pluginUniqueId && a.parameterStableId == b.parameterStableId;
}

bool operator== (const HostedParameterModulationTarget& a, const HostedParameterModulationTarget& b) noexcept
{
    return haveSameHostedIdentity (a, b) && a.parameterName == b.parameterName;
}

bool isValidModulationRoute (const ModulationRoute& route, int trackCount) noexcept
{
    if (route.id == 0 || route.source > 7)
        return false;

    if (! std::isfinite (route.amount) || std::abs (route.amount) > 1.0f)
        return false;

    // Accepted before the track is looked at, because the track index means nothing until the
    // route is pointed somewhere.
    if (route.targetKind == ModulationTargetKind::unassigned)
        return true;

    // A negative track count is read as no tracks, which rejects every index.
    if (route.track < 0 || route.track >= std::max (trackCount, 0))
        return false;

    if (route.targetKind == ModulationTargetKind::track)
        return static_cast<int> (route.destination) < modulationDestinationCount;

    if (route.targetKind == ModulationTargetKind::hosted)
        return hasValidIdentity (route.hostedTarget);

    // Reached when the kind holds a value outside the three enumerators.
    return false;
}

bool modulationRouteDestinationMatches (const ModulationRoute& a, const ModulationRoute& b) noexcept
{
    if (a.track != b.track || a.targetKind != b.targetKind)
        return false;

    switch (a.targetKind)
    {
        case ModulationTargetKind::unassigned: return true;
        case ModulationTargetKind::track: return a.destination == b.destination;
        case ModulationTargetKind::hosted: return haveSameHostedIdentity (a.hostedTarget, b.hostedTarget);
    }

    return false;
}

bool modulationRouteBindingsMatch (const ModulationRoute& a, const ModulationRoute& b) noexcept
{
    // Two unassigned routes on the same track pass the destination match, so they are ruled out
    // here: neither is bound to anything yet.
    return a.source == b.source && a.targetKind != ModulationTargetKind::unassigned
        && modulationRouteDestinationMatches (a, b);
}

bool modulationRoutesExactlyMatch (const ModulationRoute& a, const ModulationRoute& b) noexcept
{
    // Comparing the bits tells 0.0f from -0.0f and lets a NaN amount equal itself, neither of
    // which a float comparison does.
    return a.id == b.id && a.source == b.source && a.track == b.track && a.destination == b.destination
        && std::bit_cast<std::uint32_t> (a.amount) == std::bit_cast<std::uint32_t> (b.amount)
        && a.targetKind == b.targetKind && a.hostedTarget == b.hostedTarget && a.bypassed == b.bypassed;
}

//==============================================================================
int modulatedInstrumentLengthSync (int syncIndex, float value) noexcept
{
    if (syncIndex == -1)
        return -1;

    // Added in 64 bits so that a large index cannot overflow before the clamp. Index 10 with value
    // 5000 gives 10 + round (0.5 x 30) = 25.
    const auto moved = static_cast<std::int64_t> (syncIndex) + roundToInt (clampedFraction (value, 10000.0) * 30.0);
    return static_cast<int> (std::clamp<std::int64_t> (moved, 0, 30));
}

StepSpeed applyStepSpeedModulation (StepSpeed speed, float value) noexcept
{
    // A positive value covers that share of the way up to 24, a negative one that share of the way
    // down to 0. From speed 12, a value of 12 gives 12 + 0.5 x 12 = 18 and a value of -12 gives 6.
    // A speed above 24 starts from the default instead.
    const auto m = finiteOrZero (value) / 24.0f;
    const auto base = static_cast<float> (speed <= 24 ? speed : defaultStepSpeed);
    const auto moved = m >= 0.0f ? std::fma (m, 24.0f - base, base) : std::fma (m, base, base);
    return static_cast<StepSpeed> (std::lround (std::clamp (moved, 0.0f, 24.0f)));
}

int modulatedSampleLengthSync (int syncIndex, float value) noexcept
{
    // Unlike the instrument length, -1 gets no special treatment here: with no modulation it ends
    // up as 0.
    const auto moved = static_cast<std::int64_t> (syncIndex) + roundToInt (clampedFraction (value, 10000.0) * 24.0);

    if (moved < 0)
        return 0;

    // An index that starts within 0..24 stops at 24, while one that starts above is not pulled
    // back into that range. Index 20 with value 5000 reaches 32 and gives 24; index 30 with value
    // 0 stays 30.
    return static_cast<int> (std::min<std::int64_t> (moved, syncIndex <= 24 ? 24 : 2147483645));
}

int applySampleLengthModulation (int lengthMillionths, float value) noexcept
{
    const auto length = std::clamp (lengthMillionths, 0, 1000000);
    // The length is split into whole steps of 100 millionths, which are modulated, and a
    // remainder, which fades out as the depth grows. Thus no modulation returns the exact length
    // and full modulation lands exactly on 0 or 1000000. For 250050 and value 5000, 2500 steps
    // become 6250, the remainder 50 becomes 25, and the result is 625025.
    const auto basisPoints = static_cast<float> (length / 100);
    const auto hundredths = length % 100;
    const auto m = finiteOrZero (value) / 10000.0f;
    const auto moved = m >= 0.0f ? std::fma (m, 10000.0f - basisPoints, basisPoints) : std::fma (m, basisPoints, basisPoints);
    const auto newBasisPoints = static_cast<int> (std::lround (std::clamp (moved, 0.0f, 10000.0f)));
    const auto newHundredths = roundToInt ((1.0 - std::abs (clampedFraction (value, 10000.0))) * hundredths);
    return std::clamp (100 * newBasisPoints + newHundredths, 0, 1000000);
}

int modulatedSampleStartSync (int syncIndex, float value) noexcept
{
    // Full scale is 1000000 here and spans 25 indices, so index 3 with value 200000 moves by 5 to
    // 8.
    const auto moved = static_cast<std::int64_t> (syncIndex) + roundToInt (clampedFraction (value, 1000000.0) * 25.0);

    if (moved < 0)
        return 0;

    return static_cast<int> (std::min<std::int64_t> (moved, syncIndex <= 25 ? 25 : 2147483646));
}
} // namespace quenova
