#include "support/MessagePump.h"

#include <juce_events/juce_events.h>

namespace quenova::test
{
bool pumpMessagesUntil (const std::function<bool()>& condition, int timeoutMilliseconds)
{
    auto* messageManager = juce::MessageManager::getInstance();
    jassert (messageManager->isThisTheMessageThread());

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMilliseconds;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return condition();

        messageManager->runDispatchLoopUntil (1);
    }

    return true;
}

void pumpMessagesFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}
} // namespace quenova::test
