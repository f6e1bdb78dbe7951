/*
 * Hands jobs from posting threads to one lazily started thread through a queue guarded by a mutex.
 * Posting queues a job and wakes the loop, which takes the front job and calls it unlocked.
 * Stopping is final: the flag is never reset, so no thread starts again.
 */
#include "hosting/PluginDescriptionWorker.h"

#include <juce_core/juce_core.h>

namespace quenova
{
PluginDescriptionWorker::~PluginDescriptionWorker()
{
    stop();
}

void PluginDescriptionWorker::post (std::function<void()> job)
{
    {
        const std::scoped_lock lock (mutex);

        if (! stopping)
        {
            jobs.push_back (std::move (job));

            if (! thread.joinable())
                thread = std::thread ([this] { run(); });

            wake.notify_one();
            return;
        }
    }

    // Refused: what the job holds goes now, outside the mutex.
    job = nullptr;
}

void PluginDescriptionWorker::stop()
{
    // Queue and thread are moved out under the mutex but joined and destroyed after it: run()
    // needs the mutex to see the flag, so joining while holding it would deadlock.
    std::deque<std::function<void()>> dropped;
    std::thread running;

    {
        const std::scoped_lock lock (mutex);
        stopping = true;
        dropped.swap (jobs);
        running = std::move (thread);
        wake.notify_one();
    }

    if (running.joinable())
        running.join();

    dropped.clear();
}

void PluginDescriptionWorker::run()
{
    juce::Thread::setCurrentThreadName ("Quenova plug-in description");

    for (;;)
    {
        std::function<void()> job;

        {
            std::unique_lock lock (mutex);
            wake.wait (lock, [this] { return stopping || ! jobs.empty(); });

            if (stopping)
                return;

            job = std::move (jobs.front());
            jobs.pop_front();
        }

        job();
        job = nullptr;   // outside the mutex: a job may hold anything
    }
}
} // namespace quenova
