/*
 * Hands snapshots from one writer at a time to readers that never wait on a lock. A reader pins
 * the current slot with acquire, reads it through get and unpins it with release; the writer takes
 * an unpinned slot from findFreeSlot, fills it through writable and makes it current with publish.
 * The published counter and the reader counts are the only state the two sides use to agree.
 */
#include "engine/StepSettingsRing.h"

#include <cassert>

namespace quenova
{
namespace
{
constexpr std::uint64_t slotBits = 3;

constexpr int slotOf (std::uint64_t counter) noexcept { return static_cast<int> (counter & slotBits); }
constexpr bool isSlotIndex (int slot) noexcept { return slot >= 0 && slot < StepSettingsRing::slotCount; }
constexpr std::size_t index (int slot) noexcept { return static_cast<std::size_t> (slot); }
} // namespace

StepSettingsRing::StepSettingsRing() = default;

int StepSettingsRing::acquire() const noexcept
{
    auto counter = published.load (std::memory_order_acquire);

    for (;;)
    {
        // The slot may stop being current between the load and the pin, so the pin counts only
        // once the counter is seen unchanged.
        const auto slot = slotOf (counter);
        slots[index (slot)].readers.fetch_add (1, std::memory_order_seq_cst);

        // Dekker pairing with publish()'s seq_cst store and findFreeSlot()'s seq_cst load: either
        // the writer sees this pin, or this re-check sees the new counter.
        if (published.load (std::memory_order_seq_cst) == counter)
            return slot;

        // A stale pin is dropped before retrying, or the writer would find that slot taken for
        // good.
        slots[index (slot)].readers.fetch_sub (1, std::memory_order_seq_cst);
        counter = published.load (std::memory_order_acquire);
    }
}

void StepSettingsRing::release (int slot) const noexcept
{
    assert (isSlotIndex (slot));
    slots[index (slot)].readers.fetch_sub (1, std::memory_order_seq_cst);
}

const StepSettingsPlaybackSnapshot& StepSettingsRing::get (int slot) const noexcept
{
    assert (isSlotIndex (slot));
    return slots[index (slot)].snapshot;
}

int StepSettingsRing::findFreeSlot() const noexcept
{
    const auto counter = published.load (std::memory_order_acquire);
    // The three slots other than the current one: for counter 5, whose slot is 1, these are 2, 3
    // and 0.
    const int candidates[] = { slotOf (counter + 1), slotOf (counter) ^ 2, slotOf (counter - 1) };

    for (const auto candidate : candidates)
        if (slots[index (candidate)].readers.load (std::memory_order_seq_cst) == 0)
            return candidate;

    return -1;
}

StepSettingsPlaybackSnapshot& StepSettingsRing::writable (int slot) noexcept
{
    assert (isSlotIndex (slot) && slot != currentSlot());
    return slots[index (slot)].snapshot;
}

void StepSettingsRing::publish (int slot) noexcept
{
    assert (isSlotIndex (slot));
    const auto counter = published.load (std::memory_order_acquire);
    // With counter 5 and slot 3 this stores (3 | 4) + 4 = 11, whose low bits are 3. The load and
    // store are separate steps, so two writers at once could lose a publication.
    published.store ((static_cast<std::uint64_t> (slot) | (counter & ~slotBits)) + 4, std::memory_order_seq_cst);
}

void StepSettingsRing::fillAll (const StepSettingsPlaybackSnapshot& snapshot) noexcept
{
    for (auto& slot : slots)
        slot.snapshot = snapshot;
}

int StepSettingsRing::currentSlot() const noexcept
{
    return slotOf (published.load (std::memory_order_acquire));
}
} // namespace quenova
