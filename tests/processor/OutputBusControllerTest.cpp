/*
 * Drives OutputBusController through a fake host. A caller raises the number of output buses it
 * wants, the controller posts a call to the message thread, and that call asks the installed
 * handler for a restart; closeBusChangeWindow then reports the buses present and ends the request
 * once there are enough. Because the asking is posted, tests pump messages before counting
 * restarts, and what happens between request and pump is often the case under test. The last tests
 * cover the latency object given to the host and the forwarding of bus activations.
 */
#include "processor/OutputBusController.h"
#include "processor/OutputBusHost.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace quenova
{
namespace
{
    // VST3 interfaces are destroyed through release(), never through a base pointer.
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wnon-virtual-dtor")

    /** A host's component handler: counts its references and the restarts it was asked for. */
    class FakeComponentHandler final : public Steinberg::Vst::IComponentHandler
    {
    public:
        // A successful query hands out a reference, so the count rises with it. An unknown id
        // yields null and leaves the count as it was.
        Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID queriedIid, void** object) override
        {
            if (Steinberg::FUnknownPrivate::iidEqual (queriedIid, Steinberg::Vst::IComponentHandler_iid)
                || Steinberg::FUnknownPrivate::iidEqual (queriedIid, Steinberg::FUnknown_iid))
            {
                addRef();
                *object = static_cast<Steinberg::Vst::IComponentHandler*> (this);
                return Steinberg::kResultOk;
            }

            *object = nullptr;
            return Steinberg::kNoInterface;
        }

        Steinberg::uint32 PLUGIN_API addRef() override { return static_cast<Steinberg::uint32> (++references); }
        // Reaching zero deletes nothing, since the fixture or the test body owns the handler; the
        // count exists to be compared.
        Steinberg::uint32 PLUGIN_API release() override { return static_cast<Steinberg::uint32> (--references); }

        Steinberg::tresult PLUGIN_API beginEdit (Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }
        Steinberg::tresult PLUGIN_API performEdit (Steinberg::Vst::ParamID, Steinberg::Vst::ParamValue) override { return Steinberg::kResultOk; }
        Steinberg::tresult PLUGIN_API endEdit (Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }

        Steinberg::tresult PLUGIN_API restartComponent (Steinberg::int32 flags) override
        {
            // Recorded before onRestart runs, so the flags stay in call order. onRestart acts
            // while the controller is still inside its call to the host.
            restartFlags.push_back (flags);

            if (onRestart)
                onRestart();

            return restartResult;
        }

        std::atomic<int> references { 1 }; // the test's own
        std::vector<Steinberg::int32> restartFlags;
        // Returned to the controller after onRestart has run; kResultFalse plays a host that
        // refuses.
        Steinberg::tresult restartResult = Steinberg::kResultOk;
        std::function<void()> onRestart;
    };

    /** An object that is not a component handler. */
    class NotAHandler final : public Steinberg::FUnknown
    {
    public:
        Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID, void** object) override
        {
            *object = nullptr;
            return Steinberg::kNoInterface;
        }
        Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
        Steinberg::uint32 PLUGIN_API release() override { return 1; }
    };

    JUCE_END_IGNORE_WARNINGS_GCC_LIKE

    struct RecordingBusHost final : public OutputBusHost
    {
        bool beginOutputBusChange (int) override { return true; }
        void endOutputBusChange() override {}
        void setOutputBusHostActive (int bus, bool active) override { activations.emplace_back (bus, active); }

        std::vector<std::pair<int, bool>> activations;
    };

    /** Lets every posted call run. */
    void drainMessages() { test::pumpMessagesFor (20); }

    Steinberg::Vst::IAudioPresentationLatency* queryPresentationLatency (OutputBusController& controller)
    {
        // The query adds a reference that the caller must release. EXPECT_EQ does not end the
        // test, so callers check the pointer with ASSERT_NE before using it.
        void* object = nullptr;
        EXPECT_EQ (controller.queryIAudioProcessor (Steinberg::Vst::IAudioPresentationLatency_iid, &object),
                   Steinberg::kResultOk);
        return static_cast<Steinberg::Vst::IAudioPresentationLatency*> (object);
    }

    struct OutputBusControllerTest : public ::testing::Test
    {
        // Members are destroyed in reverse order, so the controller goes first, while the bus host
        // and handler it refers to still exist.
        RecordingBusHost busHost;
        FakeComponentHandler handler;
        std::unique_ptr<OutputBusController> controller = std::make_unique<OutputBusController> (busHost);

        void installHandler()
        {
            // Drains so that the posted installation, and a restart it may cause for buses already
            // wanted, is over on return.
            controller->setIComponentHandler (&handler);
            drainMessages();
        }

        std::size_t restarts() const { return handler.restartFlags.size(); }
    };
} // namespace

//==============================================================================
TEST_F (OutputBusControllerTest, StartsWantingOnlyTheMainBusAndAsksNothing)
{
    EXPECT_EQ (controller->getWantedOutputBusCount(), 1);
    EXPECT_EQ (controller->getAvailableOutputBusCount(), 1);
    EXPECT_TRUE (controller->isAlive());
    EXPECT_FALSE (controller->isRequestInFlight());

    installHandler();
    EXPECT_EQ (restarts(), 0u);
}

TEST_F (OutputBusControllerTest, RequestsOutsideTheBusRangeAreIgnoredAndTheWantedCountNeverFalls)
{
    // The rows share one controller and build on each other: four invalid counts leave 1, then 3
    // is accepted, and 2 cannot lower it. A count above the maximum is dropped, not cut down to
    // it.
    const struct { const char* why; int count; int wantedAfter; } rows[] = {
        { "zero", 0, 1 },
        { "negative", -3, 1 },
        { "above the largest count", OutputBusController::maximumOutputBusCount + 1, 1 },
        { "the lowest int", std::numeric_limits<int>::min(), 1 },
        { "a rise", 3, 3 },
        { "lower than wanted", 2, 3 },
        { "the largest count", OutputBusController::maximumOutputBusCount, OutputBusController::maximumOutputBusCount },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        controller->requestAtLeast (row.count);
        EXPECT_EQ (controller->getWantedOutputBusCount(), row.wantedAfter);
    }
}

TEST_F (OutputBusControllerTest, ARaisedWantedCountAsksTheHostOnceToReReadTheBuses)
{
    installHandler();

    controller->requestAtLeast (2);
    controller->requestAtLeast (3); // still queued: no second post
    EXPECT_EQ (restarts(), 0u) << "asked on the message thread, not inside the request";

    drainMessages();
    ASSERT_EQ (restarts(), 1u);
    EXPECT_EQ (handler.restartFlags[0], Steinberg::Vst::kIoChanged);
    // The host's consent does not end the request; it stays in flight until closeBusChangeWindow
    // reports enough buses.
    EXPECT_TRUE (controller->isRequestInFlight());

    controller->requestAtLeast (2); // nothing new
    drainMessages();
    EXPECT_EQ (restarts(), 1u);
}

TEST_F (OutputBusControllerTest, WithoutAHandlerARequestOnlyRaisesTheWantedCountUntilOneIsInstalled)
{
    controller->requestAtLeast (2);
    drainMessages();
    EXPECT_EQ (controller->getWantedOutputBusCount(), 2);
    EXPECT_FALSE (controller->isRequestInFlight());

    installHandler();
    EXPECT_EQ (restarts(), 1u) << "installing a handler asks for what is still wanted";
}

TEST_F (OutputBusControllerTest, ClosingTheBusWindowEndsTheRequestOnlyWhenEveryWantedBusIsThere)
{
    installHandler();
    controller->requestAtLeast (3);
    drainMessages();
    ASSERT_TRUE (controller->isRequestInFlight());

    controller->closeBusChangeWindow (2);
    EXPECT_EQ (controller->getAvailableOutputBusCount(), 2);
    EXPECT_TRUE (controller->isRequestInFlight());

    controller->closeBusChangeWindow (3);
    EXPECT_FALSE (controller->isRequestInFlight());

    controller->closeBusChangeWindow (5); // the host added buses of its own
    // The wanted count rises to match what the host added, so it does not fall behind the 5 buses
    // present.
    EXPECT_EQ (controller->getWantedOutputBusCount(), 5);

    drainMessages();
    EXPECT_EQ (restarts(), 1u) << "nothing more is wanted";
}

TEST_F (OutputBusControllerTest, AHostThatAddsTheBusesInsideTheRestartLeavesNoRequestInFlight)
{
    installHandler();
    // The window closes while restartComponent is still running, so the flag falls inside the
    // call, and the kResultOk that follows must not raise it again.
    handler.onRestart = [this] { controller->closeBusChangeWindow (controller->getWantedOutputBusCount()); };

    controller->requestAtLeast (2);
    drainMessages();
    EXPECT_EQ (restarts(), 1u);
    EXPECT_FALSE (controller->isRequestInFlight());
    EXPECT_EQ (controller->getAvailableOutputBusCount(), 2);
}

TEST_F (OutputBusControllerTest, AFailedRestartClearsTheRequestUnlessANewerRequestArrivedMeanwhile)
{
    installHandler();
    handler.restartResult = Steinberg::kResultFalse;

    controller->requestAtLeast (2);
    drainMessages();
    EXPECT_EQ (restarts(), 1u);
    EXPECT_FALSE (controller->isRequestInFlight());
    EXPECT_EQ (controller->getWantedOutputBusCount(), 2) << "a refusal keeps what is wanted";

    // A request made during the failing call keeps the flag and is asked for once more.
    handler.onRestart = [this]
    {
        handler.onRestart = nullptr;
        controller->requestAtLeast (4);
    };
    controller->requestAtLeast (3);
    drainMessages();
    // One restart for 2, one for 3 and one for the 4 requested during the second. If that second
    // failure also cleared the newer request, the count would stop at 2.
    EXPECT_EQ (restarts(), 3u);
}

TEST_F (OutputBusControllerTest, ARequestMadeDuringTheRestartIsAskedForAgain)
{
    installHandler();
    handler.onRestart = [this]
    {
        handler.onRestart = nullptr;
        controller->requestAtLeast (3);
    };

    controller->requestAtLeast (2);
    drainMessages();
    // The first restart was asked for 2. The request for 3 arrives during that call, so it needs a
    // restart of its own and must not be swallowed by the one in flight.
    EXPECT_EQ (restarts(), 2u);
    EXPECT_EQ (controller->getWantedOutputBusCount(), 3);
}

TEST_F (OutputBusControllerTest, NothingIsAskedWhileSuspendedAndResumingAsksForWhatTheRestoreWants)
{
    installHandler();
    // Suspension holds back only the asking. The wanted count still rises, which tells
    // setSuspended (false) what to ask for.
    controller->setSuspended (true);
    controller->requestAtLeast (4);
    drainMessages();
    EXPECT_EQ (restarts(), 0u);
    EXPECT_EQ (controller->getWantedOutputBusCount(), 4);

    controller->setSuspended (false);
    drainMessages();
    EXPECT_EQ (restarts(), 1u);
}

TEST_F (OutputBusControllerTest, AQueuedRequestThatFindsTheRestoreRunningAsksNothing)
{
    installHandler();
    controller->requestAtLeast (2);
    // Suspension must also be checked when the posted call runs, not only when it is posted.
    controller->setSuspended (true); // the request is already posted
    drainMessages();
    EXPECT_EQ (restarts(), 0u);
}

TEST_F (OutputBusControllerTest, OneMoreBusIsTakenOnlyFromTheWantedCountTheCallerSaw)
{
    installHandler();
    // The argument is the wanted count the caller last saw, and the request succeeds only if it
    // still holds. 1 becomes 2, so a second caller that also saw 1 is refused and cannot claim the
    // same new bus.
    EXPECT_TRUE (controller->requestOneMoreThan (1));
    EXPECT_EQ (controller->getWantedOutputBusCount(), 2);

    EXPECT_FALSE (controller->requestOneMoreThan (1)) << "another writer raised it first";
    EXPECT_FALSE (controller->requestOneMoreThan (OutputBusController::maximumOutputBusCount));
    EXPECT_EQ (controller->getWantedOutputBusCount(), 2);

    drainMessages();
    EXPECT_EQ (restarts(), 1u);
}

//==============================================================================
TEST_F (OutputBusControllerTest, APostedRequestDoesNothingOnceTheControllerIsGone)
{
    installHandler();
    const auto referencesWhileInstalled = handler.references.load();
    EXPECT_EQ (referencesWhileInstalled, 2);

    controller->requestAtLeast (2);
    // The posted call outlives the controller and has to notice that when it runs in
    // drainMessages().
    controller.reset(); // the request is still queued
    drainMessages();

    EXPECT_EQ (restarts(), 0u);
    EXPECT_EQ (handler.references.load(), 1) << "the handler is released with the controller";
}

TEST_F (OutputBusControllerTest, AShutDownControllerInstallsNoHandlerAndAsksNothing)
{
    // The request is queued before the shutdown and the handler arrives after it, so one test
    // covers both a pending call and a late install.
    controller->requestAtLeast (2);
    controller->shutDown();
    controller->setIComponentHandler (&handler);
    drainMessages();
    EXPECT_EQ (restarts(), 0u);
    EXPECT_EQ (handler.references.load(), 1);
}

TEST_F (OutputBusControllerTest, HandlersFromOtherThreadsAreInstalledOnTheMessageThreadNewestLast)
{
    FakeComponentHandler older;
    controller->requestAtLeast (2);

    // Joining each thread before the next starts fixes older as the first install. Nothing is
    // pumped in between, so both are still waiting when the messages run.
    std::thread ([&] { controller->setIComponentHandler (&older); }).join();
    std::thread ([&] { controller->setIComponentHandler (&handler); }).join();
    EXPECT_EQ (restarts(), 0u);

    drainMessages();
    EXPECT_EQ (older.restartFlags.size(), 0u) << "the older install was overtaken";
    // older leaves scope before the controller does, so a reference kept to it would dangle.
    EXPECT_EQ (older.references.load(), 1) << "and its reference released";
    EXPECT_EQ (restarts(), 1u);
}

TEST_F (OutputBusControllerTest, ANullHandlerOrOneWithoutTheInterfaceUninstallsTheHandler)
{
    installHandler();
    NotAHandler notAHandler;

    for (Steinberg::FUnknown* object : { static_cast<Steinberg::FUnknown*> (nullptr), static_cast<Steinberg::FUnknown*> (&notAHandler) })
    {
        // Installed anew on each pass, so both the null pointer and the foreign object have a
        // handler to remove. A count back at 1 shows the controller let go of it.
        controller->setIComponentHandler (&handler);
        drainMessages();
        controller->setIComponentHandler (object);
        drainMessages();
        EXPECT_EQ (handler.references.load(), 1);
    }

    controller->requestAtLeast (2);
    drainMessages();
    EXPECT_EQ (restarts(), 0u);
}

//==============================================================================
TEST_F (OutputBusControllerTest, OffersOnlyThePresentationLatencyInterface)
{
    // Starts non-null so that the check below proves the failed query wrote null.
    void* object = reinterpret_cast<void*> (1);
    EXPECT_EQ (controller->queryIAudioProcessor (Steinberg::Vst::IComponentHandler_iid, &object), Steinberg::kNoInterface);
    EXPECT_EQ (object, nullptr);
    EXPECT_EQ (controller->queryIAudioProcessor (Steinberg::Vst::IAudioPresentationLatency_iid, nullptr),
               Steinberg::kInvalidArgument);

    auto* latency = queryPresentationLatency (*controller);
    ASSERT_NE (latency, nullptr);

    void* again = nullptr;
    EXPECT_EQ (latency->queryInterface (Steinberg::FUnknown_iid, &again), Steinberg::kResultOk);
    EXPECT_EQ (again, latency);
    EXPECT_EQ (latency->queryInterface (Steinberg::Vst::IComponentHandler_iid, &again), Steinberg::kNoInterface);
    EXPECT_EQ (again, nullptr);
    EXPECT_EQ (latency->queryInterface (Steinberg::Vst::IAudioPresentationLatency_iid, nullptr), Steinberg::kInvalidArgument);

    // controller + the two successful queries
    EXPECT_EQ (latency->addRef(), 4u);
    EXPECT_EQ (latency->release(), 3u);
    // These two calls give back the references of the two queries, 3 to 2 to 1; the one left is
    // the controller's.
    latency->release();
    latency->release();
}

TEST_F (OutputBusControllerTest, StoresOutputLatenciesOfTheFirst64BusesClampedToInt)
{
    auto* latency = queryPresentationLatency (*controller);
    ASSERT_NE (latency, nullptr);

    // Ignored calls also return kResultOk, so only the stored value tells them apart. 0xFFFFFFFF
    // is 4294967295, more than an int holds, and reads back as 2147483647. Each row has its own
    // bus, so none sees another's value.
    const struct { const char* why; Steinberg::Vst::BusDirection direction; int bus; Steinberg::uint32 samples; int readBus; int expected; } rows[] = {
        { "main output", Steinberg::Vst::kOutput, 0, 256, 0, 256 },
        { "last bus with a latency", Steinberg::Vst::kOutput, 63, 17, 63, 17 },
        { "clamped", Steinberg::Vst::kOutput, 5, 0xFFFFFFFFu, 5, std::numeric_limits<int>::max() },
        { "input direction ignored", Steinberg::Vst::kInput, 1, 99, 1, 0 },
        { "bus 64 ignored", Steinberg::Vst::kOutput, 64, 99, 64, 0 },
        { "negative bus ignored", Steinberg::Vst::kOutput, -1, 99, -1, 0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (latency->setAudioPresentationLatencySamples (row.direction, row.bus, row.samples), Steinberg::kResultOk);
        EXPECT_EQ (controller->getPresentationLatencySamples (row.readBus), row.expected);
    }

    latency->release();
}

TEST_F (OutputBusControllerTest, TheHostMayKeepThePresentationLatencyPastTheController)
{
    auto* latency = queryPresentationLatency (*controller);
    ASSERT_NE (latency, nullptr);
    // Drops the controller's reference and leaves the host's. The object lives on and must not
    // reach back into the controller.
    controller.reset();

    EXPECT_EQ (latency->setAudioPresentationLatencySamples (Steinberg::Vst::kOutput, 0, 10), Steinberg::kResultOk);
    EXPECT_EQ (latency->release(), 0u);
}

TEST_F (OutputBusControllerTest, PassesOutputBusActivationsToTheProcessorAndIgnoresInputs)
{
    // The first argument is true for an input bus, so only the middle call is dropped; the other
    // two arrive in call order.
    controller->setAudioBusHostActive (false, 1, true);
    controller->setAudioBusHostActive (true, 0, true);
    controller->setAudioBusHostActive (false, 0, false);

    const std::vector<std::pair<int, bool>> expected { { 1, true }, { 0, false } };
    EXPECT_EQ (busHost.activations, expected);
}
} // namespace quenova
