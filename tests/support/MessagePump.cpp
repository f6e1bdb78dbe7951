/*
 * Drives JUCE's message loop on the calling thread in one-millisecond slices and tests a condition
 * between them; waiting for posted messages uses the same loop, with a posted marker as its
 * condition.
 */
#include "support/MessagePump.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>

namespace quenova::test
{
bool pumpMessagesUntil (const std::function<bool()>& condition, int timeoutMilliseconds)
{
    auto* messageManager = juce::MessageManager::getInstance();
    jassert (messageManager->isThisTheMessageThread());

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMilliseconds;

    while (! condition())
    {
        // Tested once more, since the condition may have come true after the loop looked.
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return condition();

        messageManager->runDispatchLoopUntil (1);
    }

    return true;
}

bool deliverPostedMessages (int timeoutMilliseconds)
{
    // Shared with the posted lambda, which may still run after a timeout has ended this call.
    auto reached = std::make_shared<std::atomic<bool>> (false);

    if (! juce::MessageManager::callAsync ([reached] { reached->store (true); }))
        return false;

    return pumpMessagesUntil ([reached] { return reached->load(); }, timeoutMilliseconds);
}

void pumpMessagesFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}
} // namespace quenova::test
