/*
 * Gets a VST3 host to re-read the plug-in's buses when more outputs are wanted than it has. A
 * request raises the wanted count and the request generation, then posts a message-thread call
 * that invokes restartComponent on the installed handler. The host's answer comes back through
 * closeBusChangeWindow(), which updates the available count and settles the request. Installing a
 * handler schedules too, so a count raised before there was one is still asked for. Presentation
 * latencies take a separate path: the host writes them into a reference-counted object whose
 * atomics the audio thread reads.
 */
#include "processor/OutputBusController.h"

#include "processor/OutputBusHost.h"

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <algorithm>
#include <array>
#include <limits>
#include <new>

/*  Implementation notes

    - Every host request is one posted call holding the State by shared pointer; `scheduled`
      keeps at most one in the queue. A request that arrives while one runs (the generations
      move) schedules one more, so nothing is lost and nothing piles up.
    - restartComponent may re-enter the processor synchronously (a host that deactivates at
      once adds the buses and closes the window inside the call), so nothing is locked around
      it and every flag is re-read after it.
    - The handler generation orders installs that come from several threads: only the install
      carrying the newest generation takes effect, and a request waits while one is on its way.
*/

namespace quenova
{
namespace
{
    using Steinberg::Vst::IComponentHandler;

    bool isIid (const Steinberg::TUID iid, const Steinberg::TUID expected) noexcept
    {
        return iid != nullptr && Steinberg::FUnknownPrivate::iidEqual (iid, expected);
    }

    /** Raises `counter` to at least `value`; returns whether this call raised it. */
    bool raiseAtLeast (std::atomic<std::int32_t>& counter, std::int32_t value) noexcept
    {
        auto current = counter.load (std::memory_order_acquire);

        // A failed exchange reloads `current`, so the loop ends either by raising the counter or
        // by finding that another thread has already raised it far enough.
        while (current < value)
            if (counter.compare_exchange_weak (current, value, std::memory_order_acq_rel))
                return true;

        return false;
    }

    /** Posts `call` to the message thread; false when there is no running message loop or
        memory ran out (nothing was posted then). */
    template <typename Call>
    bool postToMessageThread (Call&& call) noexcept
    {
        // Looked up without creating one, since a message manager made here would belong to
        // whichever thread happened to call.
        if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
            return false;

        try
        {
            return juce::MessageManager::callAsync (std::forward<Call> (call));
        }
        catch (const std::bad_alloc&)
        {
            return false;
        }
    }

    bool isControllerMessageThread() noexcept
    {
        auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
        return messageManager != nullptr && messageManager->isThisTheMessageThread();
    }
} // namespace

//==============================================================================
// VST3 interfaces are destroyed through release(), never through a base pointer.
JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wnon-virtual-dtor")

/** The IAudioPresentationLatency the host sees. Reference counted: it starts with the
    controller's reference and dies with the last release, which may be the host's. */
class OutputBusController::PresentationLatency final : public Steinberg::Vst::IAudioPresentationLatency
{
public:
    PresentationLatency() = default;
    virtual ~PresentationLatency() = default;

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID queriedIid, void** object) override
    {
        if (object == nullptr)
            return Steinberg::kInvalidArgument;

        if (isIid (queriedIid, Steinberg::Vst::IAudioPresentationLatency_iid) || isIid (queriedIid, Steinberg::FUnknown_iid))
        {
            // This reference belongs to the caller, who gives it back with release().
            addRef();
            *object = static_cast<Steinberg::Vst::IAudioPresentationLatency*> (this);
            return Steinberg::kResultOk;
        }

        *object = nullptr;
        return Steinberg::kNoInterface;
    }

    Steinberg::uint32 PLUGIN_API addRef() override
    {
        // Relaxed is enough for adding: the caller already holds a reference, so the object cannot
        // be going away meanwhile.
        return static_cast<Steinberg::uint32> (referenceCount.fetch_add (1, std::memory_order_relaxed) + 1);
    }

    Steinberg::uint32 PLUGIN_API release() override
    {
        // Acquire-release makes the other holders' earlier accesses visible to the thread that
        // drops the count to zero and deletes the object.
        const auto remaining = referenceCount.fetch_sub (1, std::memory_order_acq_rel) - 1;

        if (remaining == 0)
            delete this;

        // Read from the local copy, because the members may be gone by now.
        return static_cast<Steinberg::uint32> (remaining);
    }

    Steinberg::tresult PLUGIN_API setAudioPresentationLatencySamples (Steinberg::Vst::BusDirection direction,
                                                                      Steinberg::int32 busIndex,
                                                                      Steinberg::uint32 latencyInSamples) override
    {
        // Input buses and indices outside the table are ignored, yet still answered with
        // kResultOk.
        if (direction == Steinberg::Vst::kOutput && busIndex >= 0 && busIndex < presentationLatencyBusCount)
        {
            // Limited before the signed cast: 0xFFFFFFFF is stored as 2147483647 and not as -1, so
            // the audio thread cannot read a negative latency.
            const auto clamped = std::min<Steinberg::uint32> (latencyInSamples,
                                                              static_cast<Steinberg::uint32> (std::numeric_limits<std::int32_t>::max()));
            latencySamples[static_cast<std::size_t> (busIndex)].store (static_cast<std::int32_t> (clamped),
                                                                       std::memory_order_relaxed);
        }

        return Steinberg::kResultOk;
    }

    // Audio thread: one relaxed load, a plain 32-bit read.
    int getLatencySamples (int bus) const noexcept
    {
        if (bus < 0 || bus >= presentationLatencyBusCount)
            return 0;

        return latencySamples[static_cast<std::size_t> (bus)].load (std::memory_order_relaxed);
    }

private:
    // Starts at 1 for the controller, which holds the object through a raw pointer and releases it
    // in its destructor.
    std::atomic<std::int32_t> referenceCount { 1 };
    std::array<std::atomic<std::int32_t>, presentationLatencyBusCount> latencySamples {};
};

JUCE_END_IGNORE_WARNINGS_GCC_LIKE

//==============================================================================
OutputBusController::OutputBusController (OutputBusHost& busHostToUse)
    : state (std::make_shared<State>()),
      presentationLatency (new PresentationLatency()),
      busHost (busHostToUse)
{
}

// Marks the State dead before letting go of anything, so calls still in the queue return at their
// first check. The latency object is released, not deleted, because the host may still hold
// references to it.
OutputBusController::~OutputBusController()
{
    shutDown();
    presentationLatency->release();
    // Posted calls keep the State alive; they find it not alive and do nothing.
    state.reset();
}

void OutputBusController::shutDown() noexcept
{
    state->alive.store (false, std::memory_order_release);
}

//==============================================================================
void OutputBusController::requestAtLeast (int count)
{
    if (count < 1 || count > maximumOutputBusCount)
        return;

    // The generation moves only when the count really rises: with 6 already wanted, a request for
    // 4 asks nothing of the host.
    if (raiseAtLeast (state->wantedOutputBusCount, count))
    {
        state->requestGeneration.fetch_add (1, std::memory_order_acq_rel);
        schedule (state);
    }
}

bool OutputBusController::requestOneMoreThan (int expectedWantedCount)
{
    // Excluding the maximum itself keeps the count plus one within range.
    if (expectedWantedCount < 1 || expectedWantedCount >= maximumOutputBusCount)
        return false;

    auto current = expectedWantedCount;

    // If two callers both expect 3, one raises the count to 4 and the other gets false, so a
    // single bus is added and not two.
    if (! state->wantedOutputBusCount.compare_exchange_strong (current, expectedWantedCount + 1,
                                                               std::memory_order_acq_rel))
        return false;

    state->requestGeneration.fetch_add (1, std::memory_order_acq_rel);
    schedule (state);
    return true;
}

// Gives up quietly when dead or suspended. The raised count stays in the State, and setSuspended
// (false) schedules again for it.
void OutputBusController::schedule (const std::shared_ptr<State>& state)
{
    if (state == nullptr
        || ! state->alive.load (std::memory_order_acquire)
        || state->suspended.load (std::memory_order_acquire))
        return;

    // The exchange both tests and claims the slot, so of several threads arriving together one
    // posts and the others rely on that call.
    if (state->scheduled.exchange (true, std::memory_order_acq_rel))
        return;

    const bool posted = postToMessageThread ([state] { runHostRequestOnMessageThread (state); });

    // Without this, a failed post would leave the slot claimed and block every later request.
    if (! posted)
        state->scheduled.store (false, std::memory_order_release);
}

// Makes the host request if one is still needed. The counts are compared here and not when
// posting, so a call that has been overtaken by a closed window simply returns.
void OutputBusController::runHostRequestOnMessageThread (const std::shared_ptr<State>& state)
{
    // Freed before the work starts, so that a request made during restartComponent, or the
    // schedule at the end, can post a new call.
    state->scheduled.store (false, std::memory_order_release);

    const auto aliveAndAwake = [&state]
    {
        return state->alive.load (std::memory_order_acquire) && ! state->suspended.load (std::memory_order_acquire);
    };

    if (! aliveAndAwake()
        || state->wantedOutputBusCount.load (std::memory_order_acquire)
               <= state->availableOutputBusCount.load (std::memory_order_acquire))
        return;

    // Both generations are noted before the host is called; comparing them afterwards shows
    // whether a request or a handler arrived in the meantime.
    const auto requestGeneration = state->requestGeneration.load (std::memory_order_acquire);
    const auto handlerGeneration = state->handlerGeneration.load (std::memory_order_acquire);

    // A newer handler is on its way; its install schedules again.
    if (handlerGeneration != state->installedHandlerGeneration)
        return;

    // A copy of the shared pointer keeps the handler alive through the call, even if the host
    // re-enters and installs another one.
    const auto handler = state->handler;

    if (handler == nullptr || ! aliveAndAwake())
        return;

    // Set before the call, because a host that closes the window inside it clears the flag there.
    // Setting it afterwards would mark a settled request as still in flight.
    state->requestInFlight.store (true, std::memory_order_release);
    const auto result = handler->restartComponent (Steinberg::Vst::kIoChanged);

    // A refused request is no longer in flight, unless a newer one came in during the call; then
    // the flag is left for that one.
    if (result != Steinberg::kResultOk
        && state->requestGeneration.load (std::memory_order_acquire) == requestGeneration)
        state->requestInFlight.store (false, std::memory_order_release);

    if (! state->alive.load (std::memory_order_acquire))
        return;

    // The counts need no test here, since the posted call compares them itself and returns if the
    // host has already caught up.
    if (state->requestGeneration.load (std::memory_order_acquire) != requestGeneration
        || state->handlerGeneration.load (std::memory_order_acquire) != handlerGeneration)
        schedule (state);
}

void OutputBusController::setSuspended (bool shouldBeSuspended)
{
    // Stored before scheduling, because schedule() reads this flag and would otherwise return
    // without posting.
    state->suspended.store (shouldBeSuspended, std::memory_order_release);

    if (! shouldBeSuspended)
        schedule (state);
}

// The available count follows the host up or down, while the wanted count can only rise. With 4
// wanted, closing at 2 leaves 4 wanted and the request in flight; closing at 6 raises the wanted
// count to 6 and clears the flag.
void OutputBusController::closeBusChangeWindow (int outputBusCount) noexcept
{
    state->availableOutputBusCount.store (outputBusCount, std::memory_order_release);
    raiseAtLeast (state->wantedOutputBusCount, outputBusCount);

    if (state->wantedOutputBusCount.load (std::memory_order_acquire) <= outputBusCount)
        state->requestInFlight.store (false, std::memory_order_release);
}

int OutputBusController::getWantedOutputBusCount() const noexcept
{
    return state->wantedOutputBusCount.load (std::memory_order_acquire);
}

int OutputBusController::getAvailableOutputBusCount() const noexcept
{
    return state->availableOutputBusCount.load (std::memory_order_acquire);
}

bool OutputBusController::isAlive() const noexcept { return state->alive.load (std::memory_order_acquire); }
bool OutputBusController::isSuspended() const noexcept { return state->suspended.load (std::memory_order_acquire); }
bool OutputBusController::isRequestInFlight() const noexcept { return state->requestInFlight.load (std::memory_order_acquire); }

int OutputBusController::getPresentationLatencySamples (int bus) const noexcept
{
    return presentationLatency->getLatencySamples (bus);
}

//==============================================================================
void OutputBusController::setIComponentHandler (Steinberg::FUnknown* handlerObject)
{
    // Stays empty when the host passes null or an object without the interface. The empty handler
    // is installed all the same, which replaces the old one and makes host requests return early.
    std::shared_ptr<IComponentHandler> handler;

    try
    {
        if (handlerObject != nullptr)
        {
            void* queried = nullptr;

            if (handlerObject->queryInterface (Steinberg::Vst::IComponentHandler_iid, &queried) == Steinberg::kResultOk
                && queried != nullptr)
            {
                auto* typed = static_cast<IComponentHandler*> (queried);
                // The shared pointer owns the reference queryInterface added; if making it
                // throws, the reference is released before the exception leaves.
                handler = std::shared_ptr<IComponentHandler> (typed, [] (IComponentHandler* h) { h->release(); });
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        return;
    }

    // From here until the install with this number is done, host requests hold back, because the
    // current and installed generations differ.
    const auto generation = state->handlerGeneration.fetch_add (1, std::memory_order_acq_rel) + 1;

    if (isControllerMessageThread())
    {
        // On the message thread the install happens at once, so the handler is in place when this
        // function returns.
        installHandlerOnMessageThread (state, std::move (handler), generation);
        return;
    }

    auto sharedState = state;
    const bool posted = postToMessageThread ([sharedState, handler, generation]() mutable
                                             { installHandlerOnMessageThread (sharedState, std::move (handler), generation); });

    if (! posted)
    {
        // No install will follow, so the number is handed back and requests through the previous
        // handler can go on. If generation 5 could not be posted the counter returns to 4, unless
        // another thread has already moved it to 6.
        auto expected = generation;
        state->handlerGeneration.compare_exchange_strong (expected, generation - 1, std::memory_order_acq_rel);
    }
}

void OutputBusController::installHandlerOnMessageThread (const std::shared_ptr<State>& state,
                                                         std::shared_ptr<IComponentHandler> handler,
                                                         std::uint64_t generation)
{
    // An install that a newer one has overtaken is dropped, and its handler reference is released
    // with the argument.
    if (! state->alive.load (std::memory_order_acquire)
        || state->handlerGeneration.load (std::memory_order_acquire) != generation)
        return;

    state->handler = std::move (handler);
    // Written together with the handler on the message thread, which is why neither needs to be
    // atomic.
    state->installedHandlerGeneration = generation;
    // Asks for buses that were wanted before this handler arrived, or while its install was
    // pending.
    schedule (state);
}

int32_t OutputBusController::queryIAudioProcessor (const Steinberg::TUID iid, void** object)
{
    if (object == nullptr)
        return Steinberg::kInvalidArgument;

    if (isIid (iid, Steinberg::Vst::IAudioPresentationLatency_iid))
    {
        // The host receives its own reference and may therefore keep the object after the
        // controller has released its own.
        presentationLatency->addRef();
        *object = static_cast<Steinberg::Vst::IAudioPresentationLatency*> (presentationLatency);
        return Steinberg::kResultOk;
    }

    *object = nullptr;
    return Steinberg::kNoInterface;
}

void OutputBusController::setAudioBusHostActive (bool isInput, int busIndex, bool isActive)
{
    // Input bus activations are dropped; the bus host is told about outputs only.
    if (! isInput)
        busHost.setOutputBusHostActive (busIndex, isActive);
}
} // namespace quenova
