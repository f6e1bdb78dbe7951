#pragma once

#include "hosting/RuntimeScheduler.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace quenova::test
{
/** A clock the test moves by hand, with the delayed calls it holds until their time comes:
    advance() runs, on the calling thread, every call that has fallen due. Timing rules are then
    exact on any machine and no test waits for them.
*/
class ManualScheduler final : public RuntimeScheduler
{
public:
    explicit ManualScheduler (std::uint32_t startMilliseconds = 1000) : now (startMilliseconds) {}

    std::uint32_t getMillisecondCounter() const noexcept override { return now.load(); }

    void callAfterDelay (int delayMilliseconds, std::function<void()> call) override
    {
        const std::scoped_lock lock (mutex);
        pending.push_back ({ now.load() + static_cast<std::uint32_t> (delayMilliseconds), std::move (call) });
    }

    /** Moves the clock on and runs what fell due, in the order it was scheduled. */
    void advance (std::uint32_t milliseconds)
    {
        now.fetch_add (milliseconds);
        std::vector<std::function<void()>> due;

        {
            const std::scoped_lock lock (mutex);

            for (auto it = pending.begin(); it != pending.end();)
            {
                if (static_cast<std::int32_t> (now.load() - it->dueAt) >= 0)
                {
                    due.push_back (std::move (it->call));
                    it = pending.erase (it);
                }
                else
                {
                    ++it;
                }
            }
        }

        for (auto& call : due)
            call();
    }

    size_t pendingCount() const
    {
        const std::scoped_lock lock (mutex);
        return pending.size();
    }

private:
    struct Delayed
    {
        std::uint32_t dueAt;
        std::function<void()> call;
    };

    std::atomic<std::uint32_t> now;
    mutable std::mutex mutex;
    std::vector<Delayed> pending;
};
} // namespace quenova::test
