#include "hosting/CallingThreadMarks.h"

#include <juce_core/juce_core.h>

namespace quenova
{
CallingThreadMarks::Slot* CallingThreadMarks::findOwnSlot (std::thread::id self) noexcept
{
    // Only this thread puts its own id into a slot or takes it out, so a relaxed read is exact
    // for "is it mine"; other threads' ids are never equal to it.
    for (auto& slot : slots)
        if (slot.owner.load (std::memory_order_relaxed) == self)
            return &slot;

    return nullptr;
}

void CallingThreadMarks::enter() noexcept
{
    const auto self = std::this_thread::get_id();

    if (auto* own = findOwnSlot (self))
    {
        ++own->depth;
        return;
    }

    for (auto& slot : slots)
    {
        // Acquire: the previous owner's last depth write happens before this thread's first.
        auto expected = std::thread::id {};

        if (slot.owner.compare_exchange_strong (expected, self, std::memory_order_acquire, std::memory_order_relaxed))
        {
            slot.depth = 1;
            return;
        }
    }

    // More threads inside such calls at once than slots: this one's callbacks read as external.
    jassertfalse;
}

void CallingThreadMarks::leave() noexcept
{
    if (auto* own = findOwnSlot (std::this_thread::get_id()); own != nullptr && --own->depth == 0)
        own->owner.store (std::thread::id {}, std::memory_order_release);
}

bool CallingThreadMarks::isMarked() const noexcept
{
    const auto self = std::this_thread::get_id();

    for (const auto& slot : slots)
        if (slot.owner.load (std::memory_order_relaxed) == self)
            return true;

    return false;
}
} // namespace quenova
