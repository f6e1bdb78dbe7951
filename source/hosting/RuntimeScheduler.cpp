/*
 * Forwards the scheduler interface to JUCE's millisecond counter and one-shot timers, through one
 * stateless object shared by all users of the default.
 */
#include "hosting/RuntimeScheduler.h"

#include <juce_events/juce_events.h>

namespace quenova
{
namespace
{
class FrameworkScheduler final : public RuntimeScheduler
{
public:
    std::uint32_t getMillisecondCounter() const noexcept override { return juce::Time::getMillisecondCounter(); }

    void callAfterDelay (int delayMilliseconds, std::function<void()> call) override
    {
        juce::Timer::callAfterDelay (delayMilliseconds, std::move (call));
    }
};
} // namespace

RuntimeScheduler& RuntimeScheduler::getDefault()
{
    // Built on the first call, once even if threads race.
    static FrameworkScheduler scheduler;
    return scheduler;
}
} // namespace quenova
