#pragma once

#include <array>
#include <cstdint>

namespace quenova
{
/** One enabled track route as the audio thread sums it. */
struct ModulationRoutingEntry
{
    std::int32_t id = 0;
    std::uint8_t source = 0;        // macro 0..7
    std::int32_t track = 0;         // track index
    std::uint8_t destination = 0;   // ModulationDestination 0..12
    float amount = 0.0f;            // -1..1
};

/** The routing table the audio thread reads: the enabled, not bypassed track routes in list
    order, at most 128. A plain fixed-size value, published through a TripleBufferedSnapshot so
    the audio thread reads it without a lock and nothing in it allocates.
*/
struct ModulationRoutingSnapshot
{
    static constexpr int capacity = 128;

    std::uint64_t sequence = 0;
    std::uint16_t count = 0;
    std::array<ModulationRoutingEntry, capacity> entries {};
};
} // namespace quenova
