#pragma once

#include <functional>

namespace quenova::test
{
/** Runs the message loop on the calling thread (the message thread of the test binary) until
    `condition` holds or `timeoutMilliseconds` pass. Returns whether the condition held.
    Tests wait with this instead of sleeping.
*/
bool pumpMessagesUntil (const std::function<bool()>& condition, int timeoutMilliseconds = 5000);

/** Runs the message loop until every message posted before this call has been delivered (the
    queue is first in, first out), or `timeoutMilliseconds` pass. Returns whether they were. */
bool deliverPostedMessages (int timeoutMilliseconds = 5000);

/** Runs the message loop for about `milliseconds`, for tests that prove something does NOT happen. */
void pumpMessagesFor (int milliseconds);
} // namespace quenova::test
