#pragma once

#include <juce_events/juce_events.h>

#include <cstdint>
#include <functional>

namespace quenova
{
class ManualUiClock;

/** Now, in milliseconds: the installed ManualUiClock's time, else the framework's
    high-resolution millisecond counter. Deadlines of the interface are compared against this, so
    tests move them with the manual clock. Message thread. */
double uiClockNowMilliseconds() noexcept;

/** A one-shot delay of the interface (a long press's 500 ms, for example): runs its action once on
    the message thread after the delay unless cancelled or destroyed first.

    Message thread only. Normally a juce::Timer; while a ManualUiClock is installed the delay is
    counted on that clock instead, so tests advance time without sleeping. */
class OneShotDelay
{
public:
    OneShotDelay();
    ~OneShotDelay();

    /** Starts (or restarts) the delay; a running one is replaced. */
    void start (int delayMilliseconds, std::function<void()> action);
    void cancel();
    bool isPending() const noexcept;

private:
    friend class ManualUiClock;
    struct FrameworkTimer;

    void fire();

    std::function<void()> pendingAction;
    std::unique_ptr<FrameworkTimer> frameworkTimer;
    ManualUiClock* manualClock = nullptr;
    std::int64_t dueMilliseconds = 0;

    JUCE_DECLARE_NON_COPYABLE (OneShotDelay)
};

/** A clock that tests turn by hand. While one exists, every OneShotDelay started on the message
    thread counts on it, and advance() fires the delays that fall due, in order of their due
    times. Only one may exist at a time. */
class ManualUiClock
{
public:
    ManualUiClock();
    ~ManualUiClock();

    void advance (int milliseconds);
    std::int64_t nowMilliseconds() const noexcept { return now; }

    static ManualUiClock* getInstalled() noexcept;

private:
    friend class OneShotDelay;
    void add (OneShotDelay&);
    void remove (OneShotDelay&);

    std::int64_t now = 0;
    juce::Array<OneShotDelay*> delays;

    JUCE_DECLARE_NON_COPYABLE (ManualUiClock)
};
} // namespace quenova
