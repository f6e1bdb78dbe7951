#include "hosting/RenderLatencyObserver.h"

namespace quenova
{
void RenderLatencyObserver::audioProcessorChanged (juce::AudioProcessor* processor, const ChangeDetails& details)
{
    if (! details.latencyChanged)
        return;

    const auto serial = attachSerial.load();

    // The second read of the serial keeps a report from a child being detached right now
    // from counting as a request for its successor.
    if (serial != 0 && processor == observedChild.load() && serial == attachSerial.load())
        requestRevision.fetch_add (1);
}

void RenderLatencyObserver::attach (juce::AudioProcessor& child, std::uint64_t childSerial)
{
    attachSerial.store (childSerial);
    observedChild.store (&child);
    child.addListener (this);
}

void RenderLatencyObserver::invalidate (juce::AudioProcessor& child)
{
    auto* expected = &child;

    if (observedChild.compare_exchange_strong (expected, nullptr))
        attachSerial.store (0);

    child.removeListener (this);
}

bool RenderLatencyObserver::isActive (const juce::AudioProcessor& child, std::uint64_t childSerial) const noexcept
{
    return childSerial != 0 && childSerial == attachSerial.load() && &child == observedChild.load();
}
} // namespace quenova
