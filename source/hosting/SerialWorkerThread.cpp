/*
 * Runs posted jobs one at a time, in posting order, on a thread the first post starts. Posting,
 * the loop and stopping share the queue and a flag under one mutex. A separate atomic flag lets a
 * running job notice the stop without locking.
 */
#include "hosting/SerialWorkerThread.h"

#include <juce_core/juce_core.h>

#include <utility>

namespace quenova
{
namespace
{
    // Set by run() on its own thread, so a worker thread sees its own worker and other threads see
    // null.
    thread_local const SerialWorkerThread* workerOfCallingThread = nullptr;
}

bool SerialWorkerThread::isStopRequestedForCallingThread() noexcept
{
    return workerOfCallingThread != nullptr && workerOfCallingThread->isStopRequested();
}

SerialWorkerThread::SerialWorkerThread (std::string threadName)
    : name (std::move (threadName))
{
}

SerialWorkerThread::~SerialWorkerThread()
{
    stop();
}

void SerialWorkerThread::post (std::function<void()> job)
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

void SerialWorkerThread::stop()
{
    std::deque<std::function<void()>> dropped;
    std::thread running;

    {
        const std::scoped_lock lock (mutex);
        stopping = true;
        // Set before the join below, which lasts until the running job returns; a job that polls
        // this can return early.
        stopRequested.store (true, std::memory_order_release);
        dropped.swap (jobs);
        running = std::move (thread);
        wake.notify_one();
    }

    if (running.joinable())
        running.join();

    dropped.clear();
}

void SerialWorkerThread::run()
{
    juce::Thread::setCurrentThreadName (name);
    workerOfCallingThread = this;

    for (;;)
    {
        std::function<void()> job;

        {
            std::unique_lock lock (mutex);
            wake.wait (lock, [this] { return stopping || ! jobs.empty(); });

            // A stop has emptied the queue, so front() below must not be reached.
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
