/*
 * Checks one-shot delays against a clock that moves only when told to, and once against a real
 * framework timer. A living ManualUiClock is picked up by the delays without being passed to them,
 * so each test creates the clock first, starts delays and then advances. Most results are read
 * from a log that pairs each firing with the clock's time at that moment, which shows both the
 * order and whether the clock stood at the due time.
 */
#include "ui/kit/UiClock.h"

#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quenova
{
namespace
{
/** What fired, and the clock's time when it did. */
struct FiringLog
{
    // Both lists grow together, so equal indices belong to the same firing.
    std::vector<std::string> names;
    std::vector<std::int64_t> timesMilliseconds;

    // The returned action keeps references to this log and to the clock, so both must outlive
    // every delay that holds it. The tests declare them before their delays for that reason.
    std::function<void()> recorder (std::string name, const ManualUiClock& clock)
    {
        return [this, name = std::move (name), &clock]
        {
            names.push_back (name);
            timesMilliseconds.push_back (clock.nowMilliseconds());
        };
    }
};

using Names = std::vector<std::string>;
using Times = std::vector<std::int64_t>;
} // namespace

//==============================================================================
TEST (ManualUiClock, FiresDueDelaysInDueOrderAtTheirDueTimes)
{
    ManualUiClock clock;
    FiringLog log;
    OneShotDelay late, early, middle, sameTimeAsMiddle;

    // Started out of due order on purpose. The two delays due at 300 must fire in the order they
    // were started.
    late.start (500, log.recorder ("late", clock));
    early.start (200, log.recorder ("early", clock));
    middle.start (300, log.recorder ("middle", clock));
    sameTimeAsMiddle.start (300, log.recorder ("same time as middle", clock));

    clock.advance (199);
    EXPECT_TRUE (log.names.empty());
    EXPECT_TRUE (early.isPending());

    clock.advance (1);
    EXPECT_EQ (log.names, Names ({ "early" }));
    EXPECT_FALSE (early.isPending());

    // One jump from 200 to 1200 passes three due times. Each action must still see its own, 300,
    // 300 and 500, and not the end of the jump.
    clock.advance (1000);
    EXPECT_EQ (log.names, Names ({ "early", "middle", "same time as middle", "late" }));
    EXPECT_EQ (log.timesMilliseconds, Times ({ 200, 300, 300, 500 }));
    EXPECT_EQ (clock.nowMilliseconds(), 1200);
    EXPECT_FALSE (late.isPending());

    clock.advance (1000);
    EXPECT_EQ (log.names.size(), 4u) << "each delay fires once";
}

TEST (ManualUiClock, DelaysStartedByAnActionFireWithinTheSameAdvanceWhenDue)
{
    ManualUiClock clock;
    FiringLog log;
    OneShotDelay first, chainedSoon, chainedLate, other;

    first.start (100, [&]
    {
        log.recorder ("first", clock)();
        // Counted from the time of the running action, 100, and not from the end of the advance:
        // these fall due at 150 and 600. The first must fire within the same advance, after the
        // delay due at 120.
        chainedSoon.start (50, log.recorder ("chained soon", clock));
        chainedLate.start (500, log.recorder ("chained late", clock));
    });
    other.start (120, log.recorder ("other", clock));

    clock.advance (200);
    EXPECT_EQ (log.names, Names ({ "first", "other", "chained soon" }));
    EXPECT_EQ (log.timesMilliseconds, Times ({ 100, 120, 150 }));
    EXPECT_TRUE (chainedLate.isPending());

    // 200 + 400 reaches 600 exactly, and a delay due at the very end of an advance fires.
    clock.advance (400);
    EXPECT_EQ (log.names.back(), "chained late");
    EXPECT_EQ (log.timesMilliseconds.back(), 600);
}

TEST (ManualUiClock, AnActionThatRestartsItsOwnDelayRepeatsOncePerPeriod)
{
    ManualUiClock clock;
    OneShotDelay repeating;
    int firings = 0;

    // The function captures itself by reference so that it can pass itself on. It restarts the
    // delay while that delay's action is still running.
    std::function<void()> repeat = [&]
    {
        ++firings;
        repeating.start (100, repeat);
    };

    repeating.start (100, repeat);
    // Fires at 100, 200 and 300; the next is due at 400 and stays pending.
    clock.advance (350);
    EXPECT_EQ (firings, 3);
    EXPECT_TRUE (repeating.isPending());

    repeating.cancel();
    clock.advance (1000);
    EXPECT_EQ (firings, 3);
}

TEST (ManualUiClock, RestartReplacesThePendingActionAndItsDueTime)
{
    ManualUiClock clock;
    FiringLog log;
    OneShotDelay delay;

    delay.start (500, log.recorder ("replaced", clock));
    clock.advance (300);
    delay.start (500, log.recorder ("replacement", clock));

    // Time is now 799, past the first due time of 500, and nothing may have fired. The restart at
    // 300 moved the due time to 800.
    clock.advance (499);
    EXPECT_TRUE (log.names.empty());

    clock.advance (1);
    EXPECT_EQ (log.names, Names ({ "replacement" }));
    EXPECT_EQ (log.timesMilliseconds, Times ({ 800 }));

    clock.advance (1000);
    EXPECT_EQ (log.names.size(), 1u);
}

TEST (ManualUiClock, CancelledOrDestroyedDelaysNeverFireEvenWhenAnActionDoesIt)
{
    ManualUiClock clock;
    FiringLog log;
    OneShotDelay cancelled;
    auto destroyed = std::make_unique<OneShotDelay>();
    auto destroyedByAction = std::make_unique<OneShotDelay>();
    auto destroysItself = std::make_unique<OneShotDelay>();
    OneShotDelay destroyer, cancelledByAction, canceller, survivor;

    cancelled.start (100, log.recorder ("cancelled", clock));
    destroyed->start (100, log.recorder ("destroyed", clock));
    // The victims are due at 300 and are removed by actions at 200, all in one advance. The clock
    // must therefore look at what is still pending after each action and not work from a list made
    // at the start.
    destroyedByAction->start (300, log.recorder ("destroyed by an action", clock));
    cancelledByAction.start (300, log.recorder ("cancelled by an action", clock));
    destroyer.start (200, [&] { destroyedByAction.reset(); });
    canceller.start (200, [&] { cancelledByAction.cancel(); });
    // The action goes on using its captures after deleting its delay, so the running action must
    // not be destroyed along with the delay.
    destroysItself->start (250, [&] { destroysItself.reset(); log.recorder ("destroys itself", clock)(); });
    survivor.start (400, log.recorder ("survivor", clock));

    cancelled.cancel();
    destroyed.reset();
    EXPECT_FALSE (cancelled.isPending());

    clock.advance (1000);
    EXPECT_EQ (log.names, Names ({ "destroys itself", "survivor" }));
    EXPECT_FALSE (cancelledByAction.isPending());
}

TEST (ManualUiClock, DestroyingTheClockDetachesItsDelaysUntilTheyAreRestarted)
{
    int firings = 0;
    OneShotDelay delay;

    {
        ManualUiClock clock;
        // Due at 10, but this clock goes away without ever advancing. The delay must then report
        // that it is no longer pending.
        delay.start (10, [&firings] { ++firings; });
        EXPECT_TRUE (delay.isPending());
    }

    EXPECT_FALSE (delay.isPending());
    EXPECT_EQ (ManualUiClock::getInstalled(), nullptr);

    {
        ManualUiClock nextClock;
        nextClock.advance (1000);
        EXPECT_EQ (firings, 0) << "a detached delay does not move to the next clock";

        delay.start (10, [&firings] { ++firings; });
        nextClock.advance (10);
        EXPECT_EQ (firings, 1);
    }
}

//==============================================================================
TEST (OneShotDelay, WithoutAManualClockAFrameworkTimerFiresItOnce)
{
    // With a manual clock installed the timer would not be used, and waiting for real time would
    // prove nothing.
    ASSERT_EQ (ManualUiClock::getInstalled(), nullptr);

    int firings = 0;
    int cancelledFirings = 0;
    OneShotDelay delay, cancelled;

    // Due earlier than the delay that is waited for, so a cancel that failed would show up in the
    // count.
    cancelled.start (5, [&cancelledFirings] { ++cancelledFirings; });
    cancelled.cancel();
    delay.start (20, [&firings] { ++firings; });
    EXPECT_TRUE (delay.isPending());

    ASSERT_TRUE (test::pumpMessagesUntil ([&firings] { return firings > 0; }, 2000));
    EXPECT_FALSE (delay.isPending());

    // Framework timers repeat until stopped. Three more periods of 20 milliseconds would reveal a
    // delay that did not stop its timer.
    test::pumpMessagesFor (60);
    EXPECT_EQ (firings, 1);
    EXPECT_EQ (cancelledFirings, 0);
}
} // namespace quenova
