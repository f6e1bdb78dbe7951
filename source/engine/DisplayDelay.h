#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

namespace quenova
{
/** Delays a value published once per audio block by a latency in samples, so that a display
    shows what is heard now rather than what is being rendered.

    advance() stores one stamped value per block (or fewer, for long latencies) in a fixed ring
    of 512 entries and returns the newest value that is at least the latency old: the "held"
    value. When the ring is full its oldest entry is handed out early rather than lost track of.

    Threads: the audio thread only; clear() may also be called from prepare or reset while no
    block is being processed. Nothing allocates after construction.
    clear() empties the ring but keeps the sample clock running, so stamps never go back.
*/
template <typename T>
class DisplayDelay
{
    static_assert (std::is_nothrow_copy_assignable_v<T>, "advance() runs on the audio thread and must not throw");

public:
    static constexpr int capacity = 512;

    // Audio thread

    /** Records this block's value and moves the clock by numSamples (negative counts as 0);
        returns the value published latencySamples ago. A latency of 0 or less passes the value
        straight through and forgets the history.
    */
    const T& advance (const T& value, int numSamples, int latencySamples) noexcept
    {
        if (latencySamples <= 0)
        {
            clear (value);
        }
        else
        {
            const auto latency = static_cast<std::uint64_t> (latencySamples);
            const auto clock = clockSamples;

            // Long latencies keep about 256 entries across the delay instead of one per block.
            const auto pushIntervalSamples = latency > 511 ? latency / 256 : std::uint64_t { 1 };

            if (count == 0 || clock - lastPushStampSamples >= pushIntervalSamples)
                push (clock, value);

            while (count > 0 && clock >= ring[head].stampSamples + latency)
                popOldestIntoHeld();
        }

        clockSamples += static_cast<std::uint64_t> (std::max (numSamples, 0));
        return held;
    }

    /** Forgets every stored value; `heldValue` is held until a later one is old enough. */
    void clear (const T& heldValue) noexcept
    {
        head = 0;
        count = 0;
        held = heldValue;
    }

    const T& getHeld() const noexcept { return held; }

private:
    struct Entry
    {
        std::uint64_t stampSamples = 0;
        T value {};
    };

    void push (std::uint64_t stampSamples, const T& value) noexcept
    {
        if (count == capacity)
            popOldestIntoHeld();

        auto& entry = ring[(head + count) % capacity];
        entry.stampSamples = stampSamples;
        entry.value = value;
        ++count;
        lastPushStampSamples = stampSamples;
    }

    void popOldestIntoHeld() noexcept
    {
        held = ring[head].value;
        head = (head + 1) % capacity;
        --count;
    }

    // What every block reads first, the ring last: a latency of 0 never touches the ring, and a
    // block then reads one cache line of this object, not one 12 KB away.
    std::uint64_t head = 0;     // index of the oldest entry
    std::uint64_t count = 0;    // entries in the ring, 0..capacity
    std::uint64_t clockSamples = 0;
    std::uint64_t lastPushStampSamples = 0;
    T held {};
    std::array<Entry, capacity> ring {};
};
} // namespace quenova
