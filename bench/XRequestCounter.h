#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <memory>

namespace quenova::bench
{
/** Counts what one client of the X server sends it: its requests, and the replies it waits for
    (each one a round trip, during which the client sits blocked). The client is the one that
    created `nativeWindow`: the framework's own connection, whose display it keeps to itself.

    Records through the X RECORD extension on two connections of its own, served by a thread of
    its own, so the counted client pays nothing for being counted. A count arrives a moment after
    its request. Without the extension, without a display or off Linux, isRecording() is false
    and every count stays 0.

    Message thread only (construction, reading and destruction); the recording thread touches
    only the atomic counts.
*/
class XRequestCounter
{
public:
    struct Counts
    {
        std::array<std::uint64_t, 256> requestsByMajorOpcode {};
        std::uint64_t roundTrips = 0;

        std::uint64_t requests() const noexcept;
        Counts operator- (const Counts& earlier) const noexcept;
    };

    explicit XRequestCounter (void* nativeWindow);
    ~XRequestCounter();

    bool isRecording() const noexcept;
    Counts counts() const noexcept;

    /** The most frequent kinds of request in `counted`, per second of `seconds`: "name rate"
        pairs such as "QueryPointer 8.1", at most `maximumKinds` of them. */
    juce::String describeRequests (const Counts& counted, double seconds, int maximumKinds = 4) const;

private:
    struct Recording;
    std::unique_ptr<Recording> recording;

    JUCE_DECLARE_NON_COPYABLE (XRequestCounter)
};
} // namespace quenova::bench
