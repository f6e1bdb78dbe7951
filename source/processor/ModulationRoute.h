#pragma once

#include "engine/HostedParameterModulation.h"
#include "engine/TrackModulationValues.h"
#include "model/StepVocabulary.h"

#include <array>
#include <cstdint>

namespace quenova
{
/*  The modulation matrix's routes as the processor keeps them: a macro (M1..M8) moving one of
    thirteen settings of one track (a track route, summed by the audio callback) or one parameter
    of the instrument hosted on one track (a hosted route, played by that track's engine).
    Plain values and pure functions, any thread.
*/

/** The value order is the order of the saved tokens. */
enum class ModulationDestination : std::uint8_t
{
    note = 0,
    length = 1,
    velocity = 2,
    volume = 3,
    pan = 4,
    lowCut = 5,
    highCut = 6,
    trackLength = 7,
    speed = 8,
    start = 9,         // sample tracks only
    fadeIn = 10,       // sample tracks only
    fadeOut = 11,      // sample tracks only
    probability = 12
};

constexpr int modulationDestinationCount = 13;

/** How many units of the destination one full-depth route at full macro adds. */
constexpr std::array<float, modulationDestinationCount> modulationDestinationScales {
    48.0f, 10000.0f, 126.0f, 24.0f, 100.0f, 10.0f, 10.0f, 31.0f, 24.0f, 1000000.0f, 10000.0f, 10000.0f, 100.0f
};

/** Whether a track route to this destination needs a sample track. */
constexpr bool isSampleOnlyModulationDestination (int destination) noexcept
{
    return destination >= 9 && destination <= 11;
}

/** Unassigned: made by the matrix panel but not pointed anywhere yet; kept in memory only. */
enum class ModulationTargetKind : std::uint8_t
{
    track = 0,
    hosted = 1,
    unassigned = 2
};

struct ModulationRoute
{
    std::int32_t id = 0;                  // unique in the list, never 0
    std::uint8_t source = 0;              // macro 0..7
    std::int32_t track = 0;               // track index; ignored while unassigned
    ModulationDestination destination = ModulationDestination::note;   // track routes
    float amount = 0.0f;                  // depth -1..1
    ModulationTargetKind targetKind = ModulationTargetKind::track;
    HostedParameterModulationTarget hostedTarget;                      // hosted routes
    bool bypassed = false;
};

/** What the views show of one track: the summed offsets, and per destination (by value) which
    macros (bit s for macro s) have an enabled track route to it.
*/
struct TrackModulationState
{
    TrackModulationValues values;
    std::array<std::uint8_t, modulationDestinationCount> sourceMasks {};
};

//==============================================================================
/** Format and parameter ID set, and a unique ID, a deprecated UID or an identifier. */
bool hasValidIdentity (const HostedParameterModulationTarget&) noexcept;
/** The same child and parameter; names (plug-in, manufacturer, parameter) are not compared. */
bool haveSameHostedIdentity (const HostedParameterModulationTarget&, const HostedParameterModulationTarget&) noexcept;
/** The same identity and the same parameter name. */
bool operator== (const HostedParameterModulationTarget&, const HostedParameterModulationTarget&) noexcept;

/** Id, source, amount and kind first; then the track and what the kind needs of it. */
bool isValidModulationRoute (const ModulationRoute&, int trackCount) noexcept;
/** Same source, track and assigned kind, and the same destination or hosted parameter. */
bool modulationRouteBindingsMatch (const ModulationRoute&, const ModulationRoute&) noexcept;
/** Same track and kind, and the same destination or hosted parameter; the source not compared. */
bool modulationRouteDestinationMatches (const ModulationRoute&, const ModulationRoute&) noexcept;
/** Every field equal, the amount bit for bit. */
bool modulationRoutesExactlyMatch (const ModulationRoute&, const ModulationRoute&) noexcept;

//==============================================================================
// What a modulated synced value, step speed or sample length comes to. `value` is the summed
// modulation of the destination in its own units; a non-finite value counts as 0.

/** -1 (free) unchanged; else index + round(m x 30) within 0..30. */
int modulatedInstrumentLengthSync (int syncIndex, float value) noexcept;
StepSpeed applyStepSpeedModulation (StepSpeed speed, float value) noexcept;
int modulatedSampleLengthSync (int syncIndex, float value) noexcept;
int applySampleLengthModulation (int lengthMillionths, float value) noexcept;
int modulatedSampleStartSync (int syncIndex, float value) noexcept;
} // namespace quenova
