#include "ui/kit/UiClock.h"

#include <utility>

/*  Implementation notes

    A delay's action may restart the delay, start others or delete the object that owns the delay.
    fire() therefore takes the action out of the delay before it runs it and touches nothing of the
    delay afterwards, and ManualUiClock::advance() looks the next due delay up afresh after every
    action instead of walking a list that an action may have changed.
*/

namespace quenova
{
namespace
{
ManualUiClock* installedClock = nullptr;

// juce::Timer never waits less than a millisecond; the manual clock counts the same way, which
// also keeps an action that restarts its own delay from firing again within the same instant.
int effectiveDelayMilliseconds (int delayMilliseconds) noexcept
{
    return juce::jmax (1, delayMilliseconds);
}
} // namespace

struct OneShotDelay::FrameworkTimer final : public juce::Timer
{
    explicit FrameworkTimer (OneShotDelay& delayToFire) : delay (delayToFire) {}

    void timerCallback() override
    {
        stopTimer();
        delay.fire();
    }

    OneShotDelay& delay;
};

//==============================================================================
double uiClockNowMilliseconds() noexcept
{
    if (const auto* clock = ManualUiClock::getInstalled())
        return static_cast<double> (clock->nowMilliseconds());

    return juce::Time::getMillisecondCounterHiRes();
}

//==============================================================================
OneShotDelay::OneShotDelay() = default;

OneShotDelay::~OneShotDelay()
{
    cancel();
}

void OneShotDelay::start (int delayMilliseconds, std::function<void()> action)
{
    JUCE_ASSERT_MESSAGE_THREAD
    cancel();

    // A delay without an action is still pending until it falls due, as its owner asked for it.
    pendingAction = action != nullptr ? std::move (action) : [] {};

    if (auto* clock = ManualUiClock::getInstalled())
    {
        manualClock = clock;
        dueMilliseconds = clock->nowMilliseconds() + effectiveDelayMilliseconds (delayMilliseconds);
        clock->add (*this);
        return;
    }

    if (frameworkTimer == nullptr)
        frameworkTimer = std::make_unique<FrameworkTimer> (*this);

    frameworkTimer->startTimer (effectiveDelayMilliseconds (delayMilliseconds));
}

void OneShotDelay::cancel()
{
    pendingAction = nullptr;

    if (frameworkTimer != nullptr)
        frameworkTimer->stopTimer();

    if (manualClock != nullptr)
    {
        manualClock->remove (*this);
        manualClock = nullptr;
    }
}

bool OneShotDelay::isPending() const noexcept
{
    return pendingAction != nullptr;
}

void OneShotDelay::fire()
{
    auto action = std::exchange (pendingAction, nullptr);
    cancel();

    if (action != nullptr)
        action();   // may delete this delay: nothing of it is touched from here on
}

//==============================================================================
ManualUiClock::ManualUiClock()
{
    JUCE_ASSERT_MESSAGE_THREAD
    jassert (installedClock == nullptr);   // one clock at a time: a second would steal the first one's delays
    installedClock = this;
}

ManualUiClock::~ManualUiClock()
{
    // Detached delays never fire: their actions belong to a time that no longer passes.
    for (auto* delay : delays)
    {
        delay->manualClock = nullptr;
        delay->pendingAction = nullptr;
    }

    if (installedClock == this)
        installedClock = nullptr;
}

void ManualUiClock::advance (int milliseconds)
{
    JUCE_ASSERT_MESSAGE_THREAD
    jassert (milliseconds >= 0);
    const auto target = now + juce::jmax (0, milliseconds);

    for (;;)
    {
        // The earliest due first; among equal due times the one started first, as the list keeps
        // start order (a restart moves a delay to the end).
        OneShotDelay* next = nullptr;

        for (auto* delay : delays)
            if (delay->dueMilliseconds <= target && (next == nullptr || delay->dueMilliseconds < next->dueMilliseconds))
                next = delay;

        if (next == nullptr)
            break;

        now = next->dueMilliseconds;
        next->fire();
    }

    now = target;
}

ManualUiClock* ManualUiClock::getInstalled() noexcept
{
    return installedClock;
}

void ManualUiClock::add (OneShotDelay& delay)
{
    delays.addIfNotAlreadyThere (&delay);
}

void ManualUiClock::remove (OneShotDelay& delay)
{
    delays.removeFirstMatchingValue (&delay);
}
} // namespace quenova
