#pragma once

#include <juce_events/juce_events.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace quenova
{
/** A message-thread timer whose owner can stop it and wait until no tick runs any more, so the
    members its callback uses may then be destroyed.

    Threads: ticks run on the message thread; start() and stopWaiting() from any thread (the
    latter also from inside the callback); shutdown() (and the destructor) from any thread but a
    running tick's own. A callback that throws std::bad_alloc skips that tick only.
*/
class GuardedServiceTimer final : private juce::Timer
{
public:
    GuardedServiceTimer (int intervalMillisecondsToUse, std::function<void()> callbackToUse);
    ~GuardedServiceTimer() override;

    /** Starts (or restarts the countdown of) the timer, unless it was shut down. */
    void start();
    /** Stops the timer without waiting for a running tick. */
    void stopWaiting();
    /** Disables the timer for good, stops it and waits for a running tick to finish. */
    void shutdown();

    bool isRunning() const;

private:
    void timerCallback() override;

    const int intervalMilliseconds;
    const std::function<void()> callback;
    mutable std::mutex mutex;
    std::condition_variable callbackFinished;
    int runningCallbacks = 0;
    bool enabled = true;
};
} // namespace quenova
