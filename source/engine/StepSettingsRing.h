#pragma once

#include "engine/TripleBufferedSnapshot.h"
#include "model/StepSettingsModel.h"
#include <array>
#include <atomic>
#include <cstdint>

namespace quenova
{
/** The four-slot publication ring that carries a track's step settings to the audio thread.

    The same protocol as TripleBufferedSnapshot with four slots: the writer fills a slot that is
    neither current nor pinned and publishes it with one atomic store of a counter that only
    grows (the current slot is counter & 3, and every publication adds 4 with the low two bits
    replaced by the new slot); a reader pins the slot it finds published and reads it whole.

    Threads:
    - readers (the audio thread, any thread): acquire(), get(), release(), or a Pin; lock-free,
      no allocation;
    - the writer: findFreeSlot(), writable(), publish(); the track engine calls them only under
      its step-settings lock, which serialises writers; fillAll() only while nobody reads.
    The four snapshots live inside the ring, so publishing is one copy and one store, and
    nothing here ever allocates or frees.
*/
class StepSettingsRing
{
public:
    static constexpr int slotCount = 4;

    using Pin = ScopedSnapshotPin<StepSettingsRing>;

    /** All slots hold default snapshots, counter 0: slot 0 is current. */
    StepSettingsRing();

    StepSettingsRing (const StepSettingsRing&) = delete;
    StepSettingsRing& operator= (const StepSettingsRing&) = delete;

    //==============================================================================
    // Readers: any thread

    /** Pins the current slot and returns it (0..3). Pair every call with release(). */
    int acquire() const noexcept;
    void release (int slot) const noexcept;
    /** The snapshot of a slot pinned by acquire(), valid until its release(). */
    const StepSettingsPlaybackSnapshot& get (int slot) const noexcept;

    //==============================================================================
    // Writer: under the owner's step-settings lock

    /** The first of (c + 1) & 3, (c & 3) ^ 2, (c - 1) & 3 that has no reader; -1 when all three
        are pinned. The current slot is never a candidate.
    */
    int findFreeSlot() const noexcept;
    /** The snapshot of a slot returned by findFreeSlot(), to fill before publish(). */
    StepSettingsPlaybackSnapshot& writable (int slot) noexcept;
    /** Makes a filled slot current: counter = (slot | (counter & ~3)) + 4. */
    void publish (int slot) noexcept;
    /** Copies the snapshot into every slot; for construction and restore, while nobody reads. */
    void fillAll (const StepSettingsPlaybackSnapshot& snapshot) noexcept;

    //==============================================================================
    // Any thread
    int currentSlot() const noexcept;
    std::uint64_t publishedCounter() const noexcept { return published.load (std::memory_order_acquire); }

private:
    struct Slot
    {
        StepSettingsPlaybackSnapshot snapshot {};
        std::atomic<int> readers { 0 };
    };

    // Readers change only the reader counts, through a const ring.
    mutable std::array<Slot, slotCount> slots {};
    std::atomic<std::uint64_t> published { 0 };
};
} // namespace quenova
