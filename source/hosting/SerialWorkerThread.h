#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quenova
{
/** One background thread that runs posted jobs in order: describing a plug-in file, decoding a
    sample or listing a folder can take seconds and must not block the message thread.

    Stopping has no time limit and no forced kill: stop() asks, then joins. A thread killed by
    force (as juce::ThreadPool and juce::Thread do when a time limit runs out on a loaded machine)
    leaves locks and the C++ runtime in a state that crashes the host, so long jobs poll
    isStopRequested() instead, often enough that a stop stays quick.

    Threads: post and stop from any thread but the worker's own; isStopRequested from any thread.
    The thread starts with the first job, so an owner that never posts never has one.
*/
class SerialWorkerThread
{
public:
    explicit SerialWorkerThread (std::string threadName);
    ~SerialWorkerThread();

    SerialWorkerThread (const SerialWorkerThread&) = delete;
    SerialWorkerThread& operator= (const SerialWorkerThread&) = delete;

    /** Queues `job`; after stop() it is destroyed at once instead, on the calling thread. */
    void post (std::function<void()> job);

    /** Asks the running job to end (through isStopRequested), waits for it however long it
        takes, and destroys the queued ones unrun, on the calling thread. Later posts are refused.
    */
    void stop();

    /** True from the start of stop(): a running job polls this and ends early. */
    bool isStopRequested() const noexcept { return stopRequested.load (std::memory_order_acquire); }

    /** isStopRequested() of the worker whose job is running on the calling thread; false on any
        other thread. For code a job calls that was not handed its worker.
    */
    static bool isStopRequestedForCallingThread() noexcept;

private:
    void run();

    const std::string name;
    std::atomic<bool> stopRequested { false };
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;
};
} // namespace quenova
