#pragma once

#include "model/ScheduledNoteEvent.h"
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quenova
{
/** The fixed buffer of one sub-block's note events, in time order (offsets never decrease).

    Owned by the step scheduler: written by StepScheduler::render on the audio thread and read
    by the track engine right after it on the same thread. Never allocates: an event that does
    not fit is dropped and `overflow` says so.
*/
struct ScheduledEventBuffer
{
    static constexpr std::size_t capacity = 1024;

    // Audio thread

    /** Appends when there is room; otherwise sets `overflow` and returns false. */
    bool push (const ScheduledNoteEvent& event) noexcept
    {
        if (count >= capacity)
        {
            overflow = true;
            return false;
        }

        events[static_cast<std::size_t> (count++)] = event;
        return true;
    }

    void clear() noexcept
    {
        count = 0;
        overflow = false;
    }

    /** Events 0..count - 1. */
    std::span<const ScheduledNoteEvent> written() const noexcept
    {
        return { events.data(), static_cast<std::size_t> (count < capacity ? count : capacity) };
    }

    std::array<ScheduledNoteEvent, capacity> events {};
    std::uint64_t count = 0;    // 0..1024
    bool overflow = false;      // an event was dropped since the last clear
};
} // namespace quenova
