/*
 * Runs a callback on a JUCE timer and lets its owner wait for a running tick to end. The mutex
 * guards the enabled flag and the count of running ticks, but is not held during the callback.
 * Each tick registers, runs and deregisters, and shutdown() waits for that count to reach zero.
 */
#include "processor/GuardedServiceTimer.h"

#include <algorithm>
#include <new>

namespace quenova
{
GuardedServiceTimer::GuardedServiceTimer (int intervalMillisecondsToUse, std::function<void()> callbackToUse)
    : intervalMilliseconds (std::max (1, intervalMillisecondsToUse)), callback (std::move (callbackToUse))
{
}

GuardedServiceTimer::~GuardedServiceTimer()
{
    shutdown();
}

void GuardedServiceTimer::start()
{
    const std::scoped_lock scope (mutex);

    if (enabled)
        startTimer (intervalMilliseconds);
}

void GuardedServiceTimer::stopWaiting()
{
    const std::scoped_lock scope (mutex);
    stopTimer();
}

void GuardedServiceTimer::shutdown()
{
    std::unique_lock scope (mutex);
    // Cleared before the wait, so a tick that has not registered yet returns without running the
    // callback.
    enabled = false;
    stopTimer();
    callbackFinished.wait (scope, [this] { return runningCallbacks == 0; });
}

bool GuardedServiceTimer::isRunning() const
{
    const std::scoped_lock scope (mutex);
    return isTimerRunning();
}

void GuardedServiceTimer::timerCallback()
{
    {
        const std::scoped_lock scope (mutex);

        if (! enabled)
            return;

        ++runningCallbacks;
    }

    try
    {
        // Called unlocked because std::mutex is not recursive: a callback that uses stopWaiting()
        // would otherwise deadlock.
        if (callback)
            callback();
    }
    catch (const std::bad_alloc&)
    {
        // Skipped for this tick; the next tick tries again.
    }

    const std::scoped_lock scope (mutex);
    --runningCallbacks;
    // Signalled with the mutex still held, so shutdown() cannot return and let the members go
    // before the notify is done.
    callbackFinished.notify_all();
}
} // namespace quenova
