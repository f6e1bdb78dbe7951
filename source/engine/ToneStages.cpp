#include "engine/ToneStages.h"

#include "engine/HeldParameterTarget.h"
#include "model/DoubleCrossings.h"
#include "model/StepSpan.h"
#include "model/WholeNumbers.h"
#include <algorithm>
#include <array>
#include <cmath>

namespace quenova
{
/*  Implementation notes

    The stage's current cut-off and its filter's cut-off are kept equal wherever the stage
    stops gliding: the filter limits its cut-off to 0.49 x rate, so after a rate change it may
    hold a lower value than the stage. Every reset therefore hands the stage's cut-off to the
    filter again instead of relying on the glide, which does nothing once settled.

    While a stage glides, its coefficients are computed once per sub-block of
    glideSubBlockSamples, from the cut-off of the sub-block's middle sample; the glide itself
    (its log distance, and the sample at which it snaps) still advances sample by sample. A
    settled or bypassed stage runs exactly the arithmetic of a per-sample walk: the filter is
    per channel, so filtering one stretch channel by channel gives the same bits.
*/
namespace
{
constexpr double fallbackStepQuarterNotes = 0.25;
constexpr double trackingLimit = 4611686018427387904.0;   // 2^62

double readSampleRate (double sampleRateHz) noexcept
{
    return (std::isfinite (sampleRateHz) && sampleRateHz > 0.0) ? sampleRateHz : ToneFilter::defaultSampleRateHz;
}

/** Follows the step boundaries that fall inside one block, with a bounded budget so that a
    degenerate tempo can never hold the audio thread.
*/
struct BoundaryTracker
{
    bool tracking = false;
    double count = 0.0;          // the absolute step of the next boundary
    double nextBoundary = 0.0;   // its sample offset, rounded
    std::int64_t budget = 0;
    double samplesPerQuarter = 0.0;
    double stepLength = 0.0;
    double ppqPosition = 0.0;

    void start (const TransportBlock& transport, double samplesPerQuarterIn, double stepLengthIn, int numSamples) noexcept
    {
        samplesPerQuarter = samplesPerQuarterIn;
        stepLength = stepLengthIn;
        ppqPosition = transport.ppqPosition;
        count = wholeNumbers::floor (ppqPosition / stepLength);
        tracking = std::isfinite (count) && std::abs (count) < trackingLimit;
        budget = 2 * std::int64_t { numSamples } + 4;

        if (tracking)
            updateNextBoundary();
    }

    void updateNextBoundary() noexcept
    {
        nextBoundary = offsetOf (count, ppqPosition, samplesPerQuarter, stepLength);
    }

    /** The sample offset, rounded, of step `step`'s boundary in a block starting at ppqPosition. */
    static double offsetOf (double step, double ppqPosition, double samplesPerQuarter, double stepLength) noexcept
    {
        return wholeNumbers::round (samplesPerQuarter * (step * stepLength - ppqPosition));
    }
};

/** A tracked block that would act on no boundary: its step's own boundary rounds to before its
    first sample (the tracker acts on one at offset 0, -0 included) and the next one to its end or
    later.
*/
bool actsOnNoBoundary (const BoundaryTracker& boundaries, int numSamples) noexcept
{
    return ! (boundaries.nextBoundary >= 0.0)
        && BoundaryTracker::offsetOf (boundaries.count + 1.0, boundaries.ppqPosition, boundaries.samplesPerQuarter,
                                      boundaries.stepLength) >= static_cast<double> (numSamples);
}
} // namespace

//==============================================================================
ToneStages::Stage::Stage (ToneFilter::Mode mode, int neutralHz) noexcept
    : filter (mode),
      neutralCutoffHz (neutralHz),
      currentCutoffHz (neutralHz),
      targetCutoffHz (neutralHz)
{
    filter.setCutoffHz (currentCutoffHz);
}

ToneStages::ToneStages()
    : glideCoefficient (glideCoefficientFor (sampleRateHz))
{
}

double ToneStages::glideCoefficientFor (double rateHz) noexcept
{
    return std::exp (-1.0 / (rateHz * glideTimeConstantSeconds));
}

void ToneStages::reset (double newSampleRateHz) noexcept
{
    sampleRateHz = readSampleRate (newSampleRateHz);
    glideCoefficient = glideCoefficientFor (sampleRateHz);
    resetStage (lowCut);
    resetStage (highCut);
    toneStep = -1;
    deferred.pending = false;
    stagesRestBypassed = stagesAreRestingBypassed();
}

void ToneStages::resetStage (Stage& stage) noexcept
{
    stage.filter.setSampleRate (sampleRateHz);
    stage.filter.reset();
    stage.currentCutoffHz = stage.targetCutoffHz;
    stage.glideLogDistance = 0.0;
    stage.filter.setCutoffHz (stage.currentCutoffHz);
    stage.settled = true;
    stage.active = false;
}

ToneStages::StageState ToneStages::getStageState (StepToneKind kind) const noexcept
{
    const auto& stage = stageFor (kind);
    return { stage.currentCutoffHz, stage.targetCutoffHz, stage.settled, stage.active };
}

const ToneFilter& ToneStages::getFilter (StepToneKind kind) const noexcept
{
    return stageFor (kind).filter;
}

const ToneStages::Stage& ToneStages::stageFor (StepToneKind kind) const noexcept
{
    return kind == StepToneKind::lowCut ? lowCut : highCut;
}

//==============================================================================
namespace
{
int stepCutoffHz (int toneStep, const StepMask& overrides, const std::array<std::uint16_t, maxSteps>& stepValues,
                  int trackHz) noexcept
{
    const auto hz = overrides.test (toneStep) ? static_cast<int> (stepValues[static_cast<std::size_t> (toneStep)])
                                              : trackHz;

    // The glide works in log frequency: a cut-off outside the range would reach 0 or infinity.
    return std::clamp (hz, minCutoffHz, maxCutoffHz);
}
} // namespace

void ToneStages::apply (juce::AudioBuffer<float>& buffer, const TransportBlock& transport, double samplesPerQuarter,
                        double stepLength, const PlaybackOrder& order, StepMask steps,
                        const StepSettingsPlaybackSnapshot& snapshot, bool recomputeToneStep,
                        std::int64_t currentAbsoluteStep, PlaybackOrderShuffleCache* shuffles) noexcept
{
    applyStages (buffer, transport, samplesPerQuarter, stepLength, order, steps, snapshot, recomputeToneStep,
                 currentAbsoluteStep, shuffles);
    stagesRestBypassed = stagesAreRestingBypassed();
}

void ToneStages::applyStages (juce::AudioBuffer<float>& buffer, const TransportBlock& transport, double samplesPerQuarter,
                              double stepLength, const PlaybackOrder& order, StepMask steps,
                              const StepSettingsPlaybackSnapshot& snapshot, bool recomputeToneStep,
                              std::int64_t currentAbsoluteStep, PlaybackOrderShuffleCache* shuffles) noexcept
{
    const auto numChannels = buffer.getNumChannels();
    const auto numSamples = buffer.getNumSamples();

    if (numChannels <= 0 || numSamples <= 0)
        return;

    const auto toneMask = steps | snapshot.lowCutOverrideMask | snapshot.highCutOverrideMask;

    if (transport.playing)
    {
        if (recomputeToneStep)
        {
            if (order.segmentCount == 0)
                deferToneStep (currentAbsoluteStep, toneMask, order);
            else
            {
                deferred.pending = false;
                toneStep = resolveHeldParameterTarget (currentAbsoluteStep, toneMask, order, -1, shuffles);
            }
        }
    }
    else
    {
        toneStep = -1;
        deferred.pending = false;
    }

    buffer.setNotClear();

    // Settled on both neutral cut-offs with no cut-off override: whatever the tone step, each
    // stage would only stay bypassed, so the samples are left alone and only the tone step is
    // followed.
    const auto staysBypassed = [] (const Stage& stage, const StepMask& overrides, int trackHz)
    {
        return stage.settled && stage.targetCutoffHz == stage.neutralCutoffHz && overrides.isEmpty()
            && std::clamp (trackHz, minCutoffHz, maxCutoffHz) == stage.targetCutoffHz;
    };
    const auto bypassed = staysBypassed (lowCut, snapshot.lowCutOverrideMask, snapshot.trackLowCutHz)
                       && staysBypassed (highCut, snapshot.highCutOverrideMask, snapshot.trackHighCutHz);

    if (bypassed)
    {
        lowCut.active = false;
        highCut.active = false;

        // No step can take the tone over either: the boundaries change nothing. Found before
        // the boundaries are, which cost a division and a rounding a silent track can skip.
        if (! transport.playing || toneMask.isEmpty())
            return;
    }

    BoundaryTracker boundaries;

    if (transport.playing)
    {
        if (! (std::isfinite (stepLength) && stepLength > 0.0))
            stepLength = fallbackStepQuarterNotes;

        // Most blocks of a step lie in its quiet span: a bypassed one there changes nothing.
        if (bypassed && quietSpan.valid && transport.ppqPosition >= quietSpan.firstPpq
            && transport.ppqPosition <= quietSpan.lastPpq
            && quietSpan.timing == QuietTiming::of (numSamples, stepLength, samplesPerQuarter))
            return;

        if (samplesPerQuarter > 0.0)
            boundaries.start (transport, samplesPerQuarter, stepLength, numSamples);
    }

    if (bypassed && ! boundaries.tracking)
        return;

    if (bypassed && quietSpansEnabled && actsOnNoBoundary (boundaries, numSamples))
    {
        followQuietBlock (boundaries.count, transport.ppqPosition, samplesPerQuarter, stepLength, numSamples);
        return;
    }

    // The stages below read the tone step until the first boundary.
    if (! bypassed && deferred.pending)
        resolveDeferredToneStep (shuffles);

    Channels channels;
    channels.count = bypassed ? 0 : std::min (numChannels, ToneFilter::maxChannels);

    for (int c = 0; c < channels.count; ++c)
        channels.data[static_cast<std::size_t> (c)] = buffer.getWritePointer (c);

    // Between two step boundaries the tone step, and with it both targets, stay the same: each
    // stage runs over that whole stretch, the low cut first, then the high cut on its output.
    for (int i = 0; i < numSamples;)
    {
        while (boundaries.tracking && static_cast<double> (i) >= boundaries.nextBoundary)
        {
            if (boundaries.budget-- <= 0)
            {
                boundaries.tracking = false;
                break;
            }

            if (boundaries.nextBoundary >= 0.0)
            {
                const auto source = order.sourceStepForAbsoluteStep (static_cast<long long> (boundaries.count), shuffles);

                if (toneMask.test (source))
                {
                    toneStep = source;
                    deferred.pending = false;
                }
            }

            boundaries.count += 1.0;
            boundaries.updateNextBoundary();
        }

        auto next = numSamples;

        if (boundaries.tracking && boundaries.nextBoundary < static_cast<double> (numSamples))
            next = std::max (i + 1, static_cast<int> (wholeNumbers::ceil (boundaries.nextBoundary)));

        if (! bypassed)
        {
            runStage (lowCut, stepCutoffHz (toneStep, snapshot.lowCutOverrideMask, snapshot.stepLowCutHz, snapshot.trackLowCutHz),
                      channels, i, next);
            runStage (highCut, stepCutoffHz (toneStep, snapshot.highCutOverrideMask, snapshot.stepHighCutHz, snapshot.trackHighCutHz),
                      channels, i, next);
        }

        i = next;
    }
}

void ToneStages::followQuietBlock (double step, double ppqPosition, double samplesPerQuarter, double stepLength,
                                   int numSamples) noexcept
{
    const auto timing = QuietTiming::of (numSamples, stepLength, samplesPerQuarter);
    auto& candidate = quietCandidate;

    if (! (candidate.valid && candidate.step == step && candidate.timing == timing))
    {
        candidate = { true, false, step, timing };
        return;
    }

    if (candidate.searched)
        return;

    candidate.searched = true;
    const auto span = StepSpan::of (static_cast<long long> (step), stepLength);

    if (! span.has_value())
        return;

    // Both conditions switch once as the start grows: the offsets only fall.
    const auto blockEnd = static_cast<double> (numSamples);
    const auto next = step + 1.0;
    const auto pastOwnBoundary = doubleCrossings::firstWhere (
        step * stepLength + 0.5 / samplesPerQuarter, [=] (double start)
        { return ! (BoundaryTracker::offsetOf (step, start, samplesPerQuarter, stepLength) >= 0.0); });
    const auto beforeNextBoundary = doubleCrossings::lastWhere (
        next * stepLength - (blockEnd - 0.5) / samplesPerQuarter, [=] (double start)
        { return BoundaryTracker::offsetOf (next, start, samplesPerQuarter, stepLength) >= blockEnd; });

    if (! (pastOwnBoundary.has_value() && beforeNextBoundary.has_value()))
        return;

    const auto first = std::max (span->firstPpq, *pastOwnBoundary);
    const auto last = std::min (span->lastPpq, *beforeNextBoundary);

    // The block at hand lies inside, or the search went wrong and nothing is kept.
    if (first <= ppqPosition && ppqPosition <= last)
        quietSpan = { true, timing, first, last };
}

int ToneStages::getToneStep() const noexcept
{
    if (deferred.pending)
        return resolveHeldParameterTarget (deferred.absoluteStep, deferred.toneMask, deferred.order, -1);

    return toneStep;
}

void ToneStages::deferToneStep (std::int64_t absoluteStep, StepMask toneMask, const PlaybackOrder& order) noexcept
{
    // The header alone: the segment array is never read while the count is 0.
    deferred.pending = true;
    deferred.absoluteStep = absoluteStep;
    deferred.toneMask = toneMask;
    deferred.order.mode = order.mode;
    deferred.order.length = order.length;
    deferred.order.seed = order.seed;
    deferred.order.segmentCount = 0;
}

void ToneStages::resolveDeferredToneStep (const PlaybackOrderShuffleCache* shuffles) noexcept
{
    toneStep = resolveHeldParameterTarget (deferred.absoluteStep, deferred.toneMask, deferred.order, -1, shuffles);
    deferred.pending = false;
}

void ToneStages::runStage (Stage& stage, int targetHz, const Channels& channels, int from, int to) noexcept
{
    if (targetHz != stage.targetCutoffHz)
    {
        stage.targetCutoffHz = targetHz;
        stage.settled = false;
        startGlide (stage);
    }

    auto position = from;

    if (! stage.settled)
    {
        while (! stage.settled && position < to)
            position = glideSubBlock (stage, channels, position, to);

        if (! stage.settled)
            stage.currentCutoffHz = static_cast<double> (stage.targetCutoffHz) * std::exp (stage.glideLogDistance);
    }

    if (position >= to)
        return;

    // Settled on the neutral extreme: bypassed, the samples stay as they are.
    if (stage.targetCutoffHz == stage.neutralCutoffHz)
    {
        stage.active = false;
        return;
    }

    filterStretch (stage, channels, position, to - position);
}

void ToneStages::startGlide (Stage& stage) const noexcept
{
    const auto target = static_cast<double> (stage.targetCutoffHz);
    stage.glideLogDistance = std::log (stage.currentCutoffHz / target);

    // |current - target| < snap distance, as a window on the log distance.
    const auto window = snapDistanceHz / target;
    stage.snapLogLow = std::log1p (-window);
    stage.snapLogHigh = std::log1p (window);
}

int ToneStages::glideSubBlock (Stage& stage, const Channels& channels, int from, int to) const noexcept
{
    const auto length = std::min (glideSubBlockSamples, to - from);
    // Only the first `gliding` entries are ever read, each written first: no zero-fill.
    std::array<double, glideSubBlockSamples> distances;
    auto distance = stage.glideLogDistance;
    auto gliding = length;
    auto snaps = false;

    // Every sample shrinks the log distance by the glide coefficient; the glide snaps at the first
    // sample that lands within the snap distance of the target.
    for (int k = 0; k < length; ++k)
    {
        distance *= glideCoefficient;

        if (distance > stage.snapLogLow && distance < stage.snapLogHigh)
        {
            gliding = k;
            snaps = true;
            break;
        }

        distances[static_cast<std::size_t> (k)] = distance;
    }

    const auto target = static_cast<double> (stage.targetCutoffHz);

    if (gliding > 0)
    {
        // The whole stretch hears the cut-off of its middle sample: one tangent per sub-block.
        stage.filter.setCutoffHz (target * std::exp (distances[static_cast<std::size_t> ((gliding - 1) / 2)]));
        filterStretch (stage, channels, from, gliding);
        stage.glideLogDistance = distances[static_cast<std::size_t> (gliding - 1)];
    }

    if (snaps)
    {
        stage.currentCutoffHz = target;
        stage.glideLogDistance = 0.0;
        stage.settled = true;
        stage.filter.setCutoffHz (target);
    }

    return from + gliding;
}

void ToneStages::filterStretch (Stage& stage, const Channels& channels, int from, int numSamples) noexcept
{
    // A stage that comes back is primed with its first input, so it starts without a click.
    const auto prime = ! stage.active;
    stage.active = true;

    for (int c = 0; c < channels.count; ++c)
    {
        auto* data = channels.data[static_cast<std::size_t> (c)] + from;

        if (prime)
            stage.filter.primeForInput (c, data[0]);

        stage.filter.processChannel (c, data, numSamples);
    }
}
} // namespace quenova
