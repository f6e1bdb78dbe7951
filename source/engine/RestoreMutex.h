#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quenova
{
/** The track engine's restore mutex: a lock that may be held across calls (an in-place restore
    keeps it from its reservation to its end) and that knows which thread holds it.

    - lock() waits for other threads; on the thread that holds it, it enters once more, so a save,
      load or editor mount reached from inside a restore on that thread cannot deadlock.
    - try_lock() never waits and never enters a hold of its own thread: what only tries (the
      opaque-state synchronisation) must leave a running restore alone.
    - unlock() counts down one entry and is refused on any other thread than the holder's.
    Meets BasicLockable, so std::scoped_lock works with it.
*/
class RestoreMutex
{
public:
    void lock();
    bool try_lock();
    /** False (and nothing changes) on a thread that does not hold the mutex. */
    bool unlock();
    bool isHeldByCurrentThread() const;

private:
    mutable std::mutex stateMutex;
    std::condition_variable released;
    std::thread::id holder;
    int depth = 0;
};
} // namespace quenova
