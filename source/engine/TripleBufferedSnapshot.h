#pragma once

#include <array>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <utility>

namespace quenova
{
/** Pins the slot a publication buffer names current for as long as this object lives.

    Works with any buffer offering acquire(), release (int) and get (int) (TripleBufferedSnapshot,
    StepSettingsRing). Lock-free and allocation-free, so the audio thread may hold one for a
    whole block; the buffer must outlive the pin.
*/
template <typename Buffer>
class ScopedSnapshotPin
{
public:
    explicit ScopedSnapshotPin (const Buffer& bufferToPin) noexcept
        : buffer (bufferToPin), pinnedSlot (bufferToPin.acquire())
    {
    }

    ~ScopedSnapshotPin() { buffer.release (pinnedSlot); }

    ScopedSnapshotPin (const ScopedSnapshotPin&) = delete;
    ScopedSnapshotPin& operator= (const ScopedSnapshotPin&) = delete;

    decltype (auto) value() const noexcept { return buffer.get (pinnedSlot); }
    int slot() const noexcept { return pinnedSlot; }

private:
    const Buffer& buffer;
    const int pinnedSlot;
};

//==============================================================================
/** A value handed from one writer to any number of readers through three slots.

    The writer fills a slot nobody reads and publishes it with one atomic store of a counter that
    only grows (the current slot is counter % 3); a reader pins the slot it finds published with
    a reader count and reads it until it lets go. A slot is never written while pinned, so
    readers see whole values, never a mix of two publications.

    Threads:
    - readers (any thread, the audio thread included): acquire(), get(), release(), or a Pin;
      lock-free, no allocation, no system call;
    - the writer: findFreeSlot(), writable(), publish(), publishValue(), reclaim(). One writer
      at a time: the owner serialises writers with its own lock (or by construction).
    Memory a value owns is freed only by the writer (when a slot is overwritten, or in
    reclaim()), never by a reader.

    With one reader the writer always finds a free slot (at most one non-current slot is pinned);
    only several readers pinning both non-current slots make a publication fail.
*/
template <typename T, int SlotCount = 3>
class TripleBufferedSnapshot
{
    static_assert (SlotCount == 3, "the publication protocol is written for exactly three slots");

public:
    struct Slot
    {
        T value {};
        std::atomic<int> readers { 0 };
    };

    using Pin = ScopedSnapshotPin<TripleBufferedSnapshot>;

    TripleBufferedSnapshot() = default;
    TripleBufferedSnapshot (const TripleBufferedSnapshot&) = delete;
    TripleBufferedSnapshot& operator= (const TripleBufferedSnapshot&) = delete;

    //==============================================================================
    // Readers: any thread

    /** Pins the current slot and returns it (0..2). Pair every call with release(). */
    int acquire() const noexcept
    {
        auto counter = published.load (std::memory_order_acquire);

        for (;;)
        {
            const auto slot = slotOf (counter);
            slots[static_cast<std::size_t> (slot)].readers.fetch_add (1, std::memory_order_seq_cst);

            // Dekker pairing with the writer's seq_cst store of the counter and its seq_cst load
            // of the reader count: either the writer sees this pin, or this re-check sees the
            // new counter. A weaker order here lets both miss each other.
            if (published.load (std::memory_order_seq_cst) == counter)
                return slot;

            slots[static_cast<std::size_t> (slot)].readers.fetch_sub (1, std::memory_order_seq_cst);
            counter = published.load (std::memory_order_acquire);
        }
    }

    void release (int slot) const noexcept
    {
        assert (isSlotIndex (slot));
        slots[static_cast<std::size_t> (slot)].readers.fetch_sub (1, std::memory_order_seq_cst);
    }

    /** The value of a slot pinned by acquire(), valid until its release(). */
    const T& get (int slot) const noexcept
    {
        assert (isSlotIndex (slot));
        return slots[static_cast<std::size_t> (slot)].value;
    }

    //==============================================================================
    // Writer: one at a time

    /** A slot that is not current and has no reader, trying (c + 1) % 3, then (c + 2) % 3;
        -1 when both are pinned.
    */
    int findFreeSlot() const noexcept
    {
        const auto current = currentSlot();

        for (int step = 1; step < SlotCount; ++step)
        {
            const auto candidate = (current + step) % SlotCount;

            if (slots[static_cast<std::size_t> (candidate)].readers.load (std::memory_order_seq_cst) == 0)
                return candidate;
        }

        return -1;
    }

    /** The value of a slot returned by findFreeSlot(), to fill before publish(). */
    T& writable (int slot) noexcept
    {
        assert (isSlotIndex (slot) && slot != currentSlot());
        return slots[static_cast<std::size_t> (slot)].value;
    }

    /** Makes a filled slot current: the counter moves to its next multiple of 3 plus the slot. */
    void publish (int slot) noexcept
    {
        assert (isSlotIndex (slot));
        const auto counter = published.load (std::memory_order_acquire);
        published.store (counter - counter % SlotCount + SlotCount + static_cast<std::uint64_t> (slot),
                         std::memory_order_seq_cst);
    }

    /** Moves the value into a free slot and publishes it; false (nothing published, the value
        dropped here, on the writer's thread) when no slot is free.
    */
    bool publishValue (T value)
    {
        const auto slot = findFreeSlot();

        if (slot < 0)
            return false;

        writable (slot) = std::move (value);
        publish (slot);
        return true;
    }

    /** Calls drop (T&) on every slot that is neither current nor pinned, so that what those
        values own is freed here, on the writer's side, and never by a reader.
    */
    template <typename DropHeavyParts>
    void reclaim (DropHeavyParts&& drop)
    {
        const auto current = currentSlot();

        for (int slot = 0; slot < SlotCount; ++slot)
            if (slot != current && slots[static_cast<std::size_t> (slot)].readers.load (std::memory_order_seq_cst) == 0)
                drop (slots[static_cast<std::size_t> (slot)].value);
    }

    //==============================================================================
    // Any thread

    int currentSlot() const noexcept { return slotOf (published.load (std::memory_order_acquire)); }
    std::uint64_t publishedCounter() const noexcept { return published.load (std::memory_order_acquire); }

private:
    static constexpr int slotOf (std::uint64_t counter) noexcept { return static_cast<int> (counter % SlotCount); }
    static constexpr bool isSlotIndex (int slot) noexcept { return slot >= 0 && slot < SlotCount; }

    // Readers change only the reader counts, through a const buffer.
    mutable std::array<Slot, SlotCount> slots {};
    std::atomic<std::uint64_t> published { 0 };
};
} // namespace quenova
