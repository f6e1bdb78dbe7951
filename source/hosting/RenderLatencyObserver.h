#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>

namespace quenova
{
/** Watches one render child for latency changes and counts them as requests that the
    runtime services on the message thread.

    Threads: attach() and invalidate() under the runtime's lock on the message thread (or the
    thread tearing a pair down); audioProcessorChanged() on whatever thread the child reports
    from, concurrently with both; the request/serviced revisions are read on the message thread.
    Every field is atomic, so a change report racing a detach only ever increments a counter.
*/
class RenderLatencyObserver final : public juce::AudioProcessorListener
{
public:
    RenderLatencyObserver() = default;
    ~RenderLatencyObserver() override {}

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;

    /** Stores the serial, then the child, then listens to the child. */
    void attach (juce::AudioProcessor& child, std::uint64_t childSerial);
    /** Forgets the child when it is the observed one; stops listening to it in every case. */
    void invalidate (juce::AudioProcessor& child);

    bool isActive (const juce::AudioProcessor& child, std::uint64_t childSerial) const noexcept;
    std::uint64_t getAttachSerial() const noexcept { return attachSerial.load(); }
    std::uint64_t getRequestRevision() const noexcept { return requestRevision.load(); }
    void markServiced (std::uint64_t revision) noexcept { servicedRevision.store (revision); }
    bool hasUnservicedRequest (std::uint64_t revision) const noexcept { return revision != servicedRevision.load(); }

private:
    std::atomic<juce::AudioProcessor*> observedChild { nullptr };
    std::atomic<std::uint64_t> attachSerial { 0 };
    std::atomic<std::uint64_t> requestRevision { 0 };
    std::atomic<std::uint64_t> servicedRevision { 0 };
};
} // namespace quenova
