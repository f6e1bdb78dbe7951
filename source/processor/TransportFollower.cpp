/*
 * Turns the host's transport report and the PLAY switch into one or two segments per audio block,
 * so that a change of playback can fall on the sample of a bar line. run() has readHostBlock()
 * check the report against where the previous block should have led. followContinuousBlock() or
 * followJump() then updates the follower's state, and run() picks a transition and splits the
 * block. That state carries over, so blocks must come once each and in order. nextSubBlock() cuts
 * the segments into pieces of limited length.
 */
#include "processor/TransportFollower.h"

#include <algorithm>
#include <cmath>
#include <limits>

/*  Implementation notes

    Positions are quarter notes of host time. `tol` is half a sample or 0.0025 quarter notes,
    whichever is larger, and absorbs the host's rounding of its musical position (some hosts
    round to 1/1920 of a quarter). A bar line that fell inside the previous block is still taken
    at the start of this one (the `window`), so a PLAY change never misses its bar line.
*/

namespace quenova
{
namespace
{
    constexpr double positionTolerance = 0.0025;
    constexpr double halfSecond = 0.5 / 60.0;   // quarter notes per BPM in half a second
}

// One block's host report after checking. Defaults stand where the host gives no usable value,
// such as bars of four quarter notes for a missing time signature; `position` counts only when
// `positionValid` is set.
struct TransportFollower::HostBlock
{
    int numSamples = 0;
    double sampleRate = 44100.0;
    double bpm = 120.0;
    double position = 0.0;
    bool positionValid = false;
    bool running = false;
    bool restarted = false;
    bool hostPlaying = false;
    std::int32_t tempoMilliBpm = 0;
    double barLength = 4.0;
    double barStart = 0.0;
    bool looping = false;
    double loopStart = 0.0, loopEnd = 0.0;
    double samplesPerQuarter = 0.0;
    double tol = positionTolerance;

    // With `barStart` 4 and `barLength` 4, an x of 5 gives 8 here and 4 from barAtOrBefore(); an x
    // exactly on a bar line gives itself in both.
    double barAtOrAfter (double x) const noexcept { return barStart + barLength * std::ceil ((x - barStart) / barLength); }
    double barAtOrBefore (double x) const noexcept { return barStart + barLength * std::floor ((x - barStart) / barLength); }
};

void TransportFollower::prepare() noexcept
{
    // The counter outlives the reset, so the next start gets a number that differs from the last
    // one handed out.
    const auto generation = transportGeneration;
    *this = TransportFollower();
    transportGeneration = generation;
}

void TransportFollower::resetExpectation() noexcept
{
    // Makes the next running block count as restarted wherever its position lies, and keeps a
    // stopped one from being marked restarted.
    expectationValid = false;
    hostWasRunning = false;
}

//==============================================================================
TransportFollower::HostBlock TransportFollower::readHostBlock (const juce::Optional<juce::AudioPlayHead::PositionInfo>& position,
                                                               int numSamples, double sampleRateHz) noexcept
{
    HostBlock host;
    host.numSamples = numSamples;
    host.sampleRate = sampleRateHz;

    if (! position.hasValue())
    {
        host.restarted = hostWasRunning;
        hostWasRunning = false;
        expectationValid = false;
        return host;
    }

    const auto hostBpm = position->getBpm();

    // The upper limit times 1000 is the largest 32-bit integer, so the cast stays in range; 120.5
    // BPM becomes 120500. An unusable tempo leaves 0.
    if (hostBpm.hasValue() && std::isfinite (*hostBpm) && *hostBpm > 0.0 && *hostBpm <= 2147483.647)
        host.tempoMilliBpm = std::max<std::int32_t> (1, static_cast<std::int32_t> (std::round (*hostBpm * 1000.0)));

    host.bpm = hostBpm.hasValue() ? *hostBpm : 120.0;

    if (const auto ppq = position->getPpqPosition(); ppq.hasValue() && std::isfinite (*ppq))
    {
        host.position = *ppq;
        host.positionValid = true;
    }

    host.hostPlaying = position->getIsPlaying();
    // The bounds keep the later divisions and bar arithmetic finite. A report outside them is
    // handled like a stopped host, though `hostPlaying` still shows the flag as given.
    host.running = host.positionValid && host.hostPlaying && std::abs (host.position) <= 1.0e9
                   && std::isfinite (host.bpm) && host.bpm >= 1.0 && host.bpm <= 9999.0;
    host.samplesPerQuarter = sampleRateHz * 60.0 / host.bpm;

    if (host.running)
    {
        const auto blockPpq = numSamples / host.samplesPerQuarter;
        // This comparison has to come before the expectation is overwritten below. With 512
        // samples at 48 kHz and 120 BPM a block is 512 / 24000 = 0.0213 quarter notes, so a
        // position up to 0.0029 off still counts as carrying on.
        host.restarted = ! hostWasRunning || ! expectationValid
                         || ! continuesExpectation (host.position, host.bpm, 0.02 * blockPpq + positionTolerance);
        expectedHostPpq = host.position + blockPpq;
        expectedFromPpq = host.position;
        expectedAtBpm = host.bpm;
        expectationValid = true;
        host.tol = std::max (positionTolerance, 0.5 / host.samplesPerQuarter);
    }
    else
    {
        expectationValid = false;
        host.restarted = hostWasRunning;
    }

    hostWasRunning = host.running;

    if (const auto signature = position->getTimeSignature(); signature.hasValue()
        && signature->numerator >= 1 && signature->denominator >= 1)
    {
        // A bar in quarter notes: 6/8 gives 6 x 4 / 8 = 3.
        const auto length = signature->numerator * 4.0 / signature->denominator;

        if (std::isnormal (length) && length > 0.0)
            host.barLength = length;
    }

    if (position->getIsLooping())
        if (const auto loop = position->getLoopPoints(); loop.hasValue() && std::isfinite (loop->ppqStart)
            && std::isfinite (loop->ppqEnd) && loop->ppqStart < loop->ppqEnd)
        {
            host.looping = true;
            host.loopStart = loop->ppqStart;
            host.loopEnd = loop->ppqEnd;
        }

    // Until the host's own bar start passes the check below, bars count from position 0: at 7.5
    // with bars of 3, the bar starts at 6.
    host.barStart = host.barLength * std::floor (host.position / host.barLength);

    // Some hosts report a bar start ahead of the position; such a bar start is ignored.
    if (const auto lastBar = position->getPpqPositionOfLastBarStart(); lastBar.hasValue() && std::isfinite (*lastBar)
        && *lastBar <= host.position + positionTolerance && *lastBar > host.position - host.barLength - positionTolerance)
        host.barStart = *lastBar;

    return host;
}

bool TransportFollower::continuesExpectation (double position, double bpm, double tolerancePpq) const noexcept
{
    // A block reports the tempo at its start. When the tempo changed inside the previous block,
    // this one starts between where the old and the new tempo would have taken that block: a
    // tempo change, not a jump.
    const auto atNewTempo = expectedFromPpq + (expectedHostPpq - expectedFromPpq) * bpm / expectedAtBpm;
    // A block from 10.00 due to end at 10.02 at 120 BPM would have ended at 10.01 at 60. When 60
    // is reported, positions from 10.01 to 10.02 pass, widened by the tolerance on both sides.
    return position >= std::min (expectedHostPpq, atNewTempo) - tolerancePpq
        && position <= std::max (expectedHostPpq, atNewTempo) + tolerancePpq;
}

//==============================================================================
TransportFollower::Result TransportFollower::run (const juce::Optional<juce::AudioPlayHead::PositionInfo>& position,
                                                  int numSamples, double sampleRateHz, bool playOn, PlayMode mode) noexcept
{
    auto host = readHostBlock (position, numSamples, sampleRateHz);

    Result result;
    result.hostRunning = host.running;
    result.hostPlaying = host.hostPlaying;
    result.hostTempoMilliBpm = host.tempoMilliBpm;

    // The first call has nothing to compare with, so it is no change. The value is stored on
    // stopped blocks too, so a switch made while the host stands still is not a change once it
    // runs.
    const auto playChanged = playValueKnown && lastPlayValue != playOn;
    playValueKnown = true;
    lastPlayValue = playOn;

    auto makeBlock = [&host] (int segmentSamples)
    {
        TransportBlock block;
        block.sampleRate = host.sampleRate;
        block.bpm = host.bpm;
        block.numSamples = segmentSamples;
        block.positionValid = host.positionValid;
        return block;
    };

    if (! host.running)
    {
        // A stopped host also drops a transition still waiting for its bar line. With
        // `followerActive` cleared, the next running block obeys PLAY at once.
        sequencerPlaying = followerActive = lastSegmentPlaying = realignArmed = pendingCrossesLoopEnd = lastBlockValid = false;
        patternOriginPpq = 0.0;
        pendingTransition = TransportTransition::none;

        auto& segment = result.segments[0];
        segment.startSample = 0;
        segment.block = makeBlock (numSamples);
        segment.block.ppqPosition = host.position;
        segment.block.playing = false;
        segment.block.restarted = host.restarted;
        segment.block.transportGeneration = transportGeneration;
        segment.block.originPpq = 0.0;
        result.segmentCount = 1;
        result.transportGeneration = transportGeneration;
        return result;
    }

    if (! std::isfinite (host.barLength) || ! std::isfinite (host.barStart) || host.barLength > 1024.0)
    {
        host.barLength = 4.0;
        host.barStart = 4.0 * std::floor (host.position / 4.0);
    }

    const auto tol = host.tol;
    const auto window = std::max (tol, lastBlockLengthPpq + tol);
    auto started = false;
    auto positionFromOrigin = 0.0;
    // A restart while the follower is inactive is the host starting, not a jump, and goes the
    // continuous way.
    const auto jumped = host.restarted && followerActive;

    if (! jumped)
        followContinuousBlock (host, playOn, playChanged, mode, started, positionFromOrigin);
    else
        followJump (host, playOn, playChanged, mode, started, positionFromOrigin);

    // Choose the transition.
    const auto w = jumped ? tol : window;
    // The order matters: a start or stop outranks the other two, which need PLAY and the sequencer
    // both on. A resync is due when sync mode finds an origin left over from trigger mode.
    auto kind = TransportTransition::none;

    if (sequencerPlaying != playOn)
        kind = playOn ? TransportTransition::start : TransportTransition::stop;
    else if (playOn && mode == PlayMode::trigger && realignArmed)
        kind = TransportTransition::realign;
    else if (playOn && mode == PlayMode::sync && patternOriginPpq != 0.0)
        kind = TransportTransition::resync;

    if (kind == TransportTransition::none)
    {
        pendingTransition = TransportTransition::none;
        pendingCrossesLoopEnd = false;
    }
    else
    {
        if (pendingTransition == TransportTransition::none)
            pendingTransitionPpq = kind == TransportTransition::realign ? realignPpq : host.barAtOrAfter (host.position - w);

        pendingTransition = kind;
    }

    // A bar line at or past the loop end waits for the wrap; a stop at the loop end applies.
    auto deferred = false;

    if (kind != TransportTransition::none && host.looping && host.loopStart - tol <= host.position
        && host.position < host.loopEnd)
    {
        const auto stopAtLoopEnd = kind == TransportTransition::stop && std::abs (pendingTransitionPpq - host.loopEnd) <= tol;
        // In a loop from 0 to 6 with bars of 4, a start asked for at 5 aims at 8, which lies
        // beyond the loop; it is held until followJump() moves it at the wrap.
        deferred = ! stopAtLoopEnd && pendingTransitionPpq >= host.loopEnd - tol;
    }

    pendingCrossesLoopEnd = deferred;

    lastBlockLengthPpq = numSamples / host.samplesPerQuarter;
    lastBlockEndPpq = host.position + lastBlockLengthPpq;
    lastBlockValid = true;

    // The switching sample.
    auto split = numSamples;
    auto applied = TransportTransition::none;

    if (kind != TransportTransition::none && ! deferred)
    {
        const auto samplesUntil = host.samplesPerQuarter * (pendingTransitionPpq - host.position);

        if (samplesUntil + 0.001 < numSamples)
        {
            split = samplesUntil <= 0.0 ? 0 : static_cast<int> (std::floor (samplesUntil + 0.001));
            applied = kind;
            pendingTransition = TransportTransition::none;
        }
    }

    const auto realignStillWanted = applied == TransportTransition::realign || pendingTransition == TransportTransition::realign;

    // Once the block's end has passed the realign point with no realign applied or pending, the
    // request has expired.
    if (! realignStillWanted && host.position + lastBlockLengthPpq > realignPpq + tol)
        realignArmed = false;

    int count = 0;

    // The part before the split, or the whole block without one, follows the state from before the
    // transition, so it must be filled before the switch below changes `sequencerPlaying` and the
    // origin.
    if (split >= 1)
    {
        auto& segment = result.segments[static_cast<std::size_t> (count++)];
        segment.startSample = 0;
        segment.block = makeBlock (split);
        segment.block.transportGeneration = transportGeneration;

        if (started)
        {
            segment.block.ppqPosition = positionFromOrigin;
            segment.block.playing = true;
            segment.block.restarted = true;
            segment.block.originPpq = patternOriginPpq;
        }
        else if (sequencerPlaying)
        {
            segment.block.ppqPosition = host.position - patternOriginPpq;
            segment.block.playing = true;
            segment.block.restarted = host.restarted;
            segment.block.originPpq = patternOriginPpq;
        }
        else
        {
            segment.block.ppqPosition = host.position;
            segment.block.playing = false;
            segment.block.restarted = lastSegmentPlaying;
            segment.block.originPpq = 0.0;
        }

        lastSegmentPlaying = sequencerPlaying;
    }

    if (applied != TransportTransition::none)
    {
        const auto barLine = pendingTransitionPpq;
        const auto at = host.position + split / host.samplesPerQuarter;
        const auto diff = at - barLine;
        const auto threshold = std::min (window, 0.0625);
        realignArmed = false;

        auto& segment = result.segments[static_cast<std::size_t> (count++)];
        segment.startSample = split;
        segment.block = makeBlock (numSamples - split);

        switch (applied)
        {
            case TransportTransition::start:
                sequencerPlaying = true;
                // Starts and realigns take a new generation number; a stop or a resync leaves it
                // unchanged.
                ++transportGeneration;

                if (mode == PlayMode::trigger)
                {
                    patternOriginPpq = barLine;
                    segment.block.ppqPosition = diff > threshold ? diff : 0.0;
                }
                else
                {
                    patternOriginPpq = 0.0;
                    segment.block.ppqPosition = diff > threshold ? barLine + diff : barLine;
                }
                break;

            case TransportTransition::stop:
                sequencerPlaying = false;
                patternOriginPpq = 0.0;
                segment.block.ppqPosition = at;
                // At split 0 no earlier segment has carried the host's own restart, so it is
                // passed on here.
                segment.block.restarted = lastSegmentPlaying || (split == 0 && host.restarted);
                break;

            case TransportTransition::realign:
                ++transportGeneration;
                patternOriginPpq = barLine;
                segment.block.ppqPosition = diff > 0.0 && diff > threshold ? diff : 0.0;
                break;

            case TransportTransition::resync:
                patternOriginPpq = 0.0;
                segment.block.ppqPosition = diff <= 0.5 / host.samplesPerQuarter ? barLine : at;
                break;

            case TransportTransition::none:
                break;
        }

        segment.block.playing = applied == TransportTransition::stop ? false : sequencerPlaying;

        if (applied != TransportTransition::stop)
            segment.block.restarted = true;

        segment.block.originPpq = segment.block.playing ? patternOriginPpq : 0.0;
        segment.block.transportGeneration = transportGeneration;
        lastSegmentPlaying = segment.block.playing;
    }

    result.segmentCount = count;
    result.transportGeneration = transportGeneration;
    result.sequencerRunning = sequencerPlaying && followerActive;
    result.transitionPending = pendingTransition != TransportTransition::none;
    return result;
}

//==============================================================================
void TransportFollower::followContinuousBlock (const HostBlock& host, bool playOn, bool playChanged, PlayMode mode,
                                               bool& started, double& positionFromOrigin) noexcept
{
    const auto tol = host.tol;
    const auto window = std::max (tol, lastBlockLengthPpq + tol);

    if (! followerActive)
    {
        // The first running block since the host started: PLAY decides at once.
        followerActive = true;
        pendingTransition = TransportTransition::none;
        realignArmed = false;
        sequencerPlaying = playOn;

        if (playOn)
        {
            ++transportGeneration;
            started = true;

            if (mode == PlayMode::trigger)
            {
                patternOriginPpq = host.barAtOrBefore (host.position + tol);
                const auto fromOrigin = host.position - patternOriginPpq;
                positionFromOrigin = std::abs (fromOrigin) > tol ? fromOrigin : 0.0;
            }
            else
            {
                patternOriginPpq = 0.0;
                positionFromOrigin = host.position;
            }
        }

        return;
    }

    if (playChanged)
    {
        // PLAY went off and on again before the stop took effect. The pattern is still playing, so
        // in trigger mode it is to begin again at a bar line; PLAY going off disarms this.
        realignArmed = playOn && mode == PlayMode::trigger && sequencerPlaying;

        if (realignArmed)
            realignPpq = host.barAtOrAfter (host.position - window);
    }
}

void TransportFollower::followJump (const HostBlock& host, bool playOn, bool playChanged, PlayMode mode,
                                    bool& started, double& positionFromOrigin) noexcept
{
    const auto tol = host.tol;
    const auto window = std::max (tol, lastBlockLengthPpq + tol);
    const auto position = host.position;

    auto wrapDistance = std::numeric_limits<double>::infinity();

    // The distance played through the loop's end and start if this jump is a wrap, else infinity.
    // In a loop from 0 to 4, a block ending at 3.99 followed by position 0.01 gives 0.01 + 0.01 =
    // 0.02.
    if (host.looping && lastBlockValid && host.loopEnd > host.loopStart && position >= host.loopStart - tol
        && position < lastBlockEndPpq - tol)
        wrapDistance = std::max (0.0, host.loopEnd - lastBlockEndPpq) + std::max (0.0, position - host.loopStart);

    const auto smallForward = lastBlockValid && position >= lastBlockEndPpq - tol
                              && position - lastBlockEndPpq <= host.bpm * halfSecond;
    const auto threshold = std::max (lastBlockLengthPpq, host.bpm * halfSecond) + tol;
    followerActive = true;

    if (playChanged)
    {
        // The pending target belonged to the earlier PLAY value. If PLAY is on again while the
        // sequencer still plays, the waiting stop is simply dropped and the pattern goes on.
        pendingTransition = TransportTransition::none;
        realignArmed = false;

        if (! playOn)
        {
            // A stop across a jump applies at once, without waiting for a bar line.
            if (sequencerPlaying)
            {
                sequencerPlaying = false;
                patternOriginPpq = 0.0;
            }
        }
        else if (! sequencerPlaying)
        {
            sequencerPlaying = true;
            ++transportGeneration;
            started = true;
            const auto loopBar = host.barAtOrAfter (host.loopStart - tol);

            // A wrap no longer than the previous block may have stepped over the loop's first bar
            // line; the pattern then counts from that line, not from the landing position.
            if (wrapDistance <= lastBlockLengthPpq + tol && loopBar <= position + tol)
            {
                const auto excess = position - loopBar;
                const auto excessThreshold = std::min (window, 0.0625);

                if (mode == PlayMode::trigger)
                {
                    patternOriginPpq = loopBar;
                    positionFromOrigin = excess > excessThreshold ? excess : 0.0;
                }
                else
                {
                    patternOriginPpq = 0.0;
                    positionFromOrigin = excess > excessThreshold ? loopBar + excess : loopBar;
                }
            }
            else if (mode == PlayMode::trigger)
            {
                patternOriginPpq = host.barAtOrBefore (position + tol);
                const auto fromOrigin = position - patternOriginPpq;
                positionFromOrigin = std::abs (fromOrigin) > tol ? fromOrigin : 0.0;
            }
            else
            {
                patternOriginPpq = 0.0;
                positionFromOrigin = position;
            }
        }
    }
    else if (pendingTransition != TransportTransition::none)
    {
        // A short forward skip keeps a target it has passed, and run() applies it at sample 0. A
        // jump that is no near wrap, or a target unrelated to the loop end, aims at the next bar
        // line from here. A start, realign or resync held for the loop end moves to the first bar
        // line from the loop start.
        if (smallForward && pendingTransitionPpq <= position + tol)
        {
            // Reached in this block: it stays.
        }
        else if (wrapDistance > threshold)
            pendingTransitionPpq = host.barAtOrAfter (position - tol);
        else if (! pendingCrossesLoopEnd && std::abs (pendingTransitionPpq - host.loopEnd) > tol)
            pendingTransitionPpq = host.barAtOrAfter (position - tol);
        else if (pendingTransition != TransportTransition::stop)
            pendingTransitionPpq = host.barAtOrAfter (host.loopStart - tol);
        else
            pendingTransitionPpq = position;   // a stop waiting at the loop end applies at the wrap
    }

    // An armed realign shares the pending realign's bar line, so the expiry check in run()
    // measures against the moved target.
    if (realignArmed)
        realignPpq = pendingTransition == TransportTransition::realign ? pendingTransitionPpq
                                                                       : host.barAtOrAfter (position - tol);
}

//==============================================================================
SubBlockSpan nextSubBlock (const TransportFollower::Result& transport, int position, int numSamples,
                           int maximumBlockSamples) noexcept
{
    SubBlockSpan span;

    for (int index = 1; index < transport.segmentCount; ++index)
        if (transport.segments[static_cast<std::size_t> (index)].startSample <= position)
            span.segmentIndex = index;

    const auto segmentEnd = span.segmentIndex + 1 < transport.segmentCount
                                ? transport.segments[static_cast<std::size_t> (span.segmentIndex + 1)].startSample
                                : numSamples;
    // Segments at 0 and 240 in a block of 512 with a limit of 128 give lengths 128, 112, 128, 128
    // and 16 when the caller adds each to `position`. At the block's end the length is 0; raising
    // the limit to at least 1 avoids a 0 before that.
    span.length = std::max (0, std::min (std::min (segmentEnd, numSamples) - position, std::max (1, maximumBlockSamples)));
    return span;
}
} // namespace quenova
