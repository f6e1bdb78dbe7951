/*
 * Keeps the long hold as a holder and a depth, while the inner mutex guards just those two fields
 * for the length of a call.
 */
#include "engine/RestoreMutex.h"

namespace quenova
{
void RestoreMutex::lock()
{
    const auto self = std::this_thread::get_id();
    std::unique_lock scope (stateMutex);

    if (depth > 0 && holder == self)
    {
        ++depth;
        return;
    }

    // Waiting gives up the inner mutex, so the holder can still get in to unlock.
    released.wait (scope, [this] { return depth == 0; });
    holder = self;
    depth = 1;
}

bool RestoreMutex::try_lock()
{
    const std::scoped_lock scope (stateMutex);

    if (depth > 0)
        return false;

    holder = std::this_thread::get_id();
    depth = 1;
    return true;
}

bool RestoreMutex::unlock()
{
    {
        const std::scoped_lock scope (stateMutex);

        if (depth == 0 || holder != std::this_thread::get_id())
            return false;

        if (--depth > 0)
            return true;

        holder = {};
    }

    // Notified after the inner mutex is released, so a woken thread need not block on it again.
    released.notify_all();
    return true;
}

bool RestoreMutex::isHeldByCurrentThread() const
{
    const std::scoped_lock scope (stateMutex);
    return depth > 0 && holder == std::this_thread::get_id();
}
} // namespace quenova
