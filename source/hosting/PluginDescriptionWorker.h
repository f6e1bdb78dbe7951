#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quenova
{
/** One background thread that runs posted jobs in order: describing a plug-in file can take
    seconds (a bundle of many classes instantiates each), and must not block the message thread.

    Threads: post and stop from any thread but the worker's own. The thread starts with the first
    job, so a runtime that never describes a file never has one.
*/
class PluginDescriptionWorker
{
public:
    PluginDescriptionWorker() = default;
    ~PluginDescriptionWorker();

    PluginDescriptionWorker (const PluginDescriptionWorker&) = delete;
    PluginDescriptionWorker& operator= (const PluginDescriptionWorker&) = delete;

    /** Queues `job`; after stop() it is destroyed at once instead, on the calling thread. */
    void post (std::function<void()> job);

    /** Waits for the running job to finish and destroys the queued ones unrun, on the calling
        thread. Later posts are refused.
    */
    void stop();

private:
    void run();

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;
};
} // namespace quenova
