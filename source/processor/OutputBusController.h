#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace Steinberg::Vst
{
class IComponentHandler;
} // namespace Steinberg::Vst

namespace quenova
{
class OutputBusHost;

/** The processor's VST3 client extension for output buses.

    It records how many output buses the processor wants, asks a VST3 host to re-read the buses
    (restartComponent with kIoChanged) while more are wanted than the host has, receives the
    presentation latency of each output bus (IAudioPresentationLatency), and passes the host's
    bus activations on to the processor. Under a wrapper that installs no component handler
    (Audio Unit, Standalone) a request only raises the wanted count.

    Threads:
    - requestAtLeast, requestOneMoreThan, schedule, setSuspended and closeBusChangeWindow run
      on the message thread (editing, state restore) or inside the wrapper's bus calls;
      every count, flag and generation is an atomic of the shared State.
    - setIComponentHandler may come from any thread; the handler is installed, kept and used on
      the message thread only, ordered by the handler generation.
    - The host request runs later on the message thread as a posted call that holds the State
      by shared pointer: once the controller is destroyed (alive cleared) it does nothing.
    - getPresentationLatencySamples is for the audio thread: one relaxed load, no lock.
    - The PresentationLatency object is reference counted: the host may keep it past the
      controller; the controller releases its own reference when destroyed.
*/
class OutputBusController final : public juce::VST3ClientExtensions
{
public:
    /** The most output buses there can ever be (bus indices stay below 2^30). */
    static constexpr int maximumOutputBusCount = 0x3FFFFFFF;
    /** Output buses 0..63 carry a presentation latency; later ones read 0. */
    static constexpr int presentationLatencyBusCount = 64;

    /** Shared between the controller and every call it posts. */
    struct State
    {
        std::shared_ptr<Steinberg::Vst::IComponentHandler> handler; // message thread; releases on reset
        std::uint64_t installedHandlerGeneration = 0;               // message thread
        std::atomic<std::uint64_t> handlerGeneration { 0 };
        std::atomic<std::uint64_t> requestGeneration { 0 };
        std::atomic<bool> alive { true };
        std::atomic<bool> scheduled { false };
        std::atomic<bool> suspended { false };
        std::atomic<bool> requestInFlight { false };
        std::atomic<std::int32_t> wantedOutputBusCount { 1 };    // never decreases
        std::atomic<std::int32_t> availableOutputBusCount { 1 }; // as of the last closed window
    };

    class PresentationLatency;

    /** `busHost` receives the host's output bus activations; it must outlive the controller. */
    explicit OutputBusController (OutputBusHost& busHost);
    ~OutputBusController() override;

    OutputBusController (const OutputBusController&) = delete;
    OutputBusController& operator= (const OutputBusController&) = delete;

    /** Raises the wanted count to at least `count` (1..maximumOutputBusCount, else ignored);
        when it rose, asks the host. */
    void requestAtLeast (int count);

    /** Raises the wanted count from `expectedWantedCount` to one more, giving up when another
        writer moved it first. Returns whether this call raised it; then the host is asked. */
    bool requestOneMoreThan (int expectedWantedCount);

    /** Posts at most one host request to the message thread (see the .cpp). */
    static void schedule (const std::shared_ptr<State>& state);

    /** While suspended (a host state restore runs) nothing is asked of the host; resuming asks
        for whatever the restore raised the wanted count to. */
    void setSuspended (bool shouldBeSuspended);

    /** The host closed a bus-change window with `outputBusCount` output buses: that count is
        available now, the wanted count is at least that, and a request that is satisfied is no
        longer in flight. */
    void closeBusChangeWindow (int outputBusCount) noexcept;

    /** Marks the controller dead: posted calls and handler installs do nothing from now on.
        The processor calls it first thing in its destructor; the destructor calls it too. */
    void shutDown() noexcept;

    int getWantedOutputBusCount() const noexcept;
    int getAvailableOutputBusCount() const noexcept;
    bool isAlive() const noexcept;
    bool isSuspended() const noexcept;
    bool isRequestInFlight() const noexcept;

    const std::shared_ptr<State>& getState() const noexcept { return state; }

    //==============================================================================
    // Audio thread

    /** The latency the host reported for output bus `bus` (0 outside 0..63). */
    int getPresentationLatencySamples (int bus) const noexcept;

    //==============================================================================
    // juce::VST3ClientExtensions

    void setIComponentHandler (Steinberg::FUnknown* handlerObject) override;
    int32_t queryIAudioProcessor (const Steinberg::TUID iid, void** object) override;
    void setAudioBusHostActive (bool isInput, int busIndex, bool isActive) override;

private:
    static void runHostRequestOnMessageThread (const std::shared_ptr<State>& state);
    static void installHandlerOnMessageThread (const std::shared_ptr<State>& state,
                                               std::shared_ptr<Steinberg::Vst::IComponentHandler> handler,
                                               std::uint64_t generation);

    std::shared_ptr<State> state;
    PresentationLatency* presentationLatency; // owned through its reference count
    OutputBusHost& busHost;
};
} // namespace quenova
