#pragma once

#include "model/StepVocabulary.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>

namespace quenova
{
/** What a PLAY or play-mode change waits for: the next bar line of the host's time signature. */
enum class TransportTransition : std::uint8_t
{
    none = 0,
    start = 1,     // PLAY went on
    stop = 2,      // PLAY went off
    realign = 3,   // TRIGGER: restart the pattern at a bar line while it plays
    resync = 4     // SYNC while the origin is not 0: move the origin back to 0 at a bar line
};

/** One stretch of a host block with one transport: from startSample to the next segment's. */
struct TransportSegment
{
    std::int32_t startSample = 0;
    TransportBlock block;
};

/** Decides, block by block, whether the pattern plays, where its origin lies in host time and at
    which sample a change of PLAY or of the pattern origin takes effect. Changes of PLAY while the
    host plays wait for a bar line; SYNC (play mode 0) counts the pattern from host position 0,
    TRIGGER (1) from the bar line at which it started.

    Threads: the audio thread owns it (run() per block); prepare() and resetExpectation() are
    called where the processor resets its audio-thread state. No lock, no allocation.
*/
class TransportFollower
{
public:
    enum class PlayMode : int
    {
        sync = 0,
        trigger = 1
    };

    struct Result
    {
        std::array<TransportSegment, 2> segments {};
        int segmentCount = 1;
        bool hostRunning = false;
        bool hostPlaying = false;           // the host's own playing flag
        std::int32_t hostTempoMilliBpm = 0; // 0 when the host gives no usable tempo
        bool sequencerRunning = false;
        bool transitionPending = false;
        std::uint32_t transportGeneration = 0;
    };

    /** Runs one host block: `position` is what the host's play head returned (none when it
        has no play head or no position), `playOn` the PLAY switch.
    */
    Result run (const juce::Optional<juce::AudioPlayHead::PositionInfo>& position, int numSamples,
                double sampleRateHz, bool playOn, PlayMode mode) noexcept;

    /** Clears everything but the transport generation (the processor's preparation). */
    void prepare() noexcept;
    /** Forgets the host's continuity (the processor's reset): the next running block restarts. */
    void resetExpectation() noexcept;

    std::uint32_t getTransportGeneration() const noexcept { return transportGeneration; }
    double getPatternOriginPpq() const noexcept { return patternOriginPpq; }

private:
    struct HostBlock;

    HostBlock readHostBlock (const juce::Optional<juce::AudioPlayHead::PositionInfo>&, int numSamples,
                             double sampleRateHz) noexcept;
    bool continuesExpectation (double position, double bpm, double tolerancePpq) const noexcept;
    void followContinuousBlock (const HostBlock&, bool playOn, bool playChanged, PlayMode, bool& started,
                                double& positionFromOrigin) noexcept;
    void followJump (const HostBlock&, bool playOn, bool playChanged, PlayMode, bool& started,
                     double& positionFromOrigin) noexcept;

    // Host continuity: where the previous running block started, the tempo it reported and
    // where that tempo takes the next block.
    bool hostWasRunning = false;
    double expectedHostPpq = 0.0;
    double expectedFromPpq = 0.0;
    double expectedAtBpm = 0.0;
    bool expectationValid = false;

    // Follower
    bool followerActive = false;
    bool lastSegmentPlaying = false;
    bool sequencerPlaying = false;
    double patternOriginPpq = 0.0;
    TransportTransition pendingTransition = TransportTransition::none;
    double pendingTransitionPpq = 0.0;
    bool realignArmed = false;
    double realignPpq = 0.0;
    bool pendingCrossesLoopEnd = false;
    double lastBlockLengthPpq = 0.0;
    double lastBlockEndPpq = 0.0;
    bool lastBlockValid = false;
    bool playValueKnown = false;
    bool lastPlayValue = false;
    std::uint32_t transportGeneration = 0;
};

/** The next sub-block of a host block, from `position` on: the segment it lies in and its length,
    which stops at the segment's end and is at most maximumBlockSamples long.
*/
struct SubBlockSpan
{
    int segmentIndex = 0;
    int length = 0;
};

SubBlockSpan nextSubBlock (const TransportFollower::Result&, int position, int numSamples, int maximumBlockSamples) noexcept;
} // namespace quenova
