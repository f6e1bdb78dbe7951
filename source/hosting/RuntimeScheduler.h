#pragma once

#include <cstdint>
#include <functional>

namespace quenova
{
/** The clock and the delayed calls behind the hosted runtime's timing rules (the late-value
    window after a gesture, the post-restore window). The default reads the framework's 32-bit
    millisecond counter and uses its message-thread timers; tests give their own so that a rule
    holds on any machine without waiting for it.

    Threads: getMillisecondCounter() from any thread; callAfterDelay() from any thread, the call
    itself runs on the message thread.
*/
class RuntimeScheduler
{
public:
    virtual ~RuntimeScheduler() = default;

    /** Milliseconds, wrapping at 2^32; compare by signed difference. */
    virtual std::uint32_t getMillisecondCounter() const noexcept = 0;
    /** Runs `call` once, on the message thread, about `delayMilliseconds` from now. */
    virtual void callAfterDelay (int delayMilliseconds, std::function<void()> call) = 0;

    /** The framework's clock and timers. */
    static RuntimeScheduler& getDefault();
};
} // namespace quenova
