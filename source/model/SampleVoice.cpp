#include "model/SampleVoice.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#if defined (__SSE2__) || defined (_M_X64)
 #include <emmintrin.h>
 #define QUENOVA_SAMPLE_VOICE_SSE2 1
#endif

/*  Implementation notes

    The caller passes the asset on every call, and nothing ties it to the asset of the last
    trigger: every read index is clamped to the frames of the asset at hand, so a shorter
    asset is never read past its end.
*/

namespace quenova
{
namespace
{
constexpr double defaultOutputRateHz = 44100.0;
constexpr double guardSeconds = 0.01;

bool isPositiveFinite (double x) noexcept
{
    return std::isfinite (x) && x > 0.0;
}

/** 0..100; not finite or negative reads as 0. */
float limitPercent (float percent) noexcept
{
    if (! std::isfinite (percent) || percent < 0.0f)
        return 0.0f;

    return std::min (percent, 100.0f);
}

double percentOf (float percent, double whole) noexcept
{
    return static_cast<double> (limitPercent (percent)) / 100.0 * whole;
}

float limitGain (float gain) noexcept
{
    return std::clamp (gain, 0.0f, 1.0f);
}

double pitchRatio (int semitones) noexcept
{
    return std::exp2 (static_cast<double> (semitones) / 12.0);
}

double largestBelow (double x) noexcept
{
    return std::nextafter (x, -std::numeric_limits<double>::infinity());
}
} // namespace

//==============================================================================
void SampleVoice::prepare (double newOutputRateHz) noexcept
{
    outputRateHz = isPositiveFinite (newOutputRateHz) ? newOutputRateHz : defaultOutputRateHz;
    guardSamples = guardSamplesFor (outputRateHz);
    reset();
}

void SampleVoice::reset() noexcept
{
    const auto rate = outputRateHz;
    const auto guard = guardSamples;
    *this = SampleVoice();
    outputRateHz = rate;
    guardSamples = guard;
}

int SampleVoice::guardSamplesFor (double rateHz) noexcept
{
    const auto samples = std::ceil (rateHz * guardSeconds);
    return static_cast<int> (std::clamp (samples, 1.0, 2147483647.0));
}

double SampleVoice::cachedPitchRatio (int semitones) noexcept
{
    // The engine retargets a sounding voice every block, nearly always with the same note.
    if (semitones != pitchRatioSemitones)
    {
        pitchRatioSemitones = semitones;
        pitchRatioForSemitones = pitchRatio (semitones);
    }

    return pitchRatioForSemitones;
}

bool SampleVoice::isLoop (SamplePlaybackMode m) noexcept
{
    return m == SamplePlaybackMode::loopForward || m == SamplePlaybackMode::loopPingPong;
}

SamplePlaybackMode SampleVoice::sanitisedMode (SamplePlaybackMode m) noexcept
{
    return isValidSamplePlaybackMode (m) ? m : SamplePlaybackMode::oneShot;
}

int SampleVoice::loopCrossfadeLengthFor (double start, double end, double increment) const noexcept
{
    const auto quarterLoop = std::floor ((end - start) / increment * 0.25);
    return static_cast<int> (std::clamp (quarterLoop, 0.0, static_cast<double> (getGuardSamples())));
}

double SampleVoice::lastPlayablePosition() const noexcept
{
    if (mode == SamplePlaybackMode::loopPingPong)
        return regionStartFrames + std::max (regionEndFrames - regionStartFrames - 1.0, 0.0);

    return largestBelow (regionEndFrames);
}

void SampleVoice::startDeclick() noexcept
{
    heldOutput = lastOutput;
    declickRemainingSamples = declickLengthSamples = getGuardSamples();
}

//==============================================================================
void SampleVoice::trigger (const SampleAsset& asset, float startPercent, float lengthPercent, int semitones, float newGain,
                           SamplePlaybackMode newMode, double newSyncedLengthSeconds, double newSyncedLengthQuarterNotes,
                           double syncedStartSeconds, float fadeInPercent, float fadeOutPercent) noexcept
{
    mode = sanitisedMode (newMode);
    loopPhaseFrames = 0.0;
    renderedSamples = 0;
    loopCrossfadeRemainingSamples = 0;
    loopCrossfadeLengthSamples = 0;
    syncedLengthSeconds = isPositiveFinite (newSyncedLengthSeconds) ? newSyncedLengthSeconds : 0.0;
    syncedLengthQuarterNotes = (isPositiveFinite (newSyncedLengthQuarterNotes) && syncedLengthSeconds > 0.0)
                                   ? newSyncedLengthQuarterNotes : 0.0;

    // The new note fades in from whatever the previous one last produced.
    startDeclick();
    active = false;

    const auto assetRateHz = asset.getSampleRateHz();

    if (asset.getNumFrames() <= 0 || ! std::isfinite (newGain) || ! isPositiveFinite (assetRateHz))
        return;

    const auto frames = static_cast<double> (asset.getNumFrames());
    const auto ratio = cachedPitchRatio (semitones);

    auto start = percentOf (startPercent, frames);
    auto end = std::min (start + percentOf (lengthPercent, frames), frames);

    if (std::isfinite (syncedStartSeconds) && syncedStartSeconds >= 0.0)
    {
        start = std::min (syncedStartSeconds * assetRateHz, frames);
        end = std::min (start + percentOf (lengthPercent, frames), frames);
    }

    if (syncedLengthSeconds > 0.0)
    {
        const auto pingPongEnd = mode == SamplePlaybackMode::loopPingPong ? 1.0 : 0.0;
        end = std::min (start + syncedLengthSeconds * ratio * assetRateHz + pingPongEnd, frames);
    }

    positionFrames = regionStartFrames = start;
    regionEndFrames = end;
    framesPerOutputSample = ratio * assetRateHz / outputRateHz;

    gain = targetGain = limitGain (newGain);
    gainStepPerSample = 0.0f;
    gainRampRemainingSamples = 0;
    fadeInFraction = limitPercent (fadeInPercent) / 100.0f;
    fadeOutFraction = limitPercent (fadeOutPercent) / 100.0f;
    fadeOffset = 0.0f;
    fadeOffsetRemainingSamples = 0;

    active = start < end && isPositiveFinite (framesPerOutputSample);

    if (active && mode == SamplePlaybackMode::loopForward)
        loopCrossfadeLengthSamples = loopCrossfadeLengthFor (start, end, framesPerOutputSample);
}

void SampleVoice::updatePlayback (const SampleAsset& asset, float startPercent, float lengthPercent, SamplePlaybackMode requestedMode,
                                  double newSyncedLengthSeconds, double elapsedSeconds, double newSyncedLengthQuarterNotes,
                                  std::optional<int> semitones, double syncedStartSeconds) noexcept
{
    if (! active)
        return;

    const auto newMode = sanitisedMode (requestedMode);
    const bool pingPong = newMode == SamplePlaybackMode::loopPingPong;
    const auto frames = static_cast<double> (asset.getNumFrames());
    const auto assetRateHz = asset.getSampleRateHz();
    const auto ratio = semitones.has_value() ? cachedPitchRatio (*semitones) : 1.0;

    // 1. The new region.
    double start = 0.0;
    double end = 0.0;

    if (frames >= 1.0 && isPositiveFinite (ratio))
    {
        start = percentOf (startPercent, frames);
        end = std::min (start + percentOf (lengthPercent, frames), frames);

        if (std::isfinite (syncedStartSeconds) && syncedStartSeconds >= 0.0 && isPositiveFinite (assetRateHz))
        {
            start = std::min (syncedStartSeconds * assetRateHz, frames);
            end = std::min (start + percentOf (lengthPercent, frames), frames);
        }
    }

    // 2. A one-shot or gate note keeps its pitch; a loop takes the new one.
    auto increment = framesPerOutputSample;

    if (isLoop (newMode) && semitones.has_value())
        increment = ratio * assetRateHz / outputRateHz;

    if (! isPositiveFinite (increment))
        return;

    const auto syncedSeconds = isPositiveFinite (newSyncedLengthSeconds) ? newSyncedLengthSeconds : 0.0;
    const auto syncedQuarterNotes = (isPositiveFinite (newSyncedLengthQuarterNotes) && syncedSeconds > 0.0)
                                        ? newSyncedLengthQuarterNotes : 0.0;

    if (syncedSeconds > 0.0)
        end = std::min (start + syncedSeconds * increment * outputRateHz + (pingPong ? 1.0 : 0.0), frames);

    const bool sameShape = start == regionStartFrames && end == regionEndFrames && increment == framesPerOutputSample
                        && syncedSeconds == syncedLengthSeconds && syncedQuarterNotes == syncedLengthQuarterNotes;

    if (sameShape && newMode == mode)
        return;

    if (end <= start)
    {
        stop();
        return;
    }

    // 3. What the old state says about the jump.
    const auto oldMode = mode;
    const auto oldPosition = positionFrames;
    const auto oldSpan = std::max (regionEndFrames - regionStartFrames - 1.0, 0.0);
    const bool wasOnBackwardLeg = oldMode == SamplePlaybackMode::loopPingPong && loopPhaseFrames > oldSpan;
    const bool onlyModeChanged = sameShape;
    const bool oldWasOnce = oldMode == SamplePlaybackMode::oneShot || oldMode == SamplePlaybackMode::gate;
    const bool wasNearEnd = oldWasOnce && end != regionEndFrames
                         && std::min (end, regionEndFrames) - oldPosition
                                < framesPerOutputSample * std::max (declickLengthSamples, 1);

    // 4. Store, and keep the position inside the new region.
    regionStartFrames = start;
    regionEndFrames = end;
    framesPerOutputSample = increment;
    mode = newMode;
    syncedLengthSeconds = syncedSeconds;
    syncedLengthQuarterNotes = syncedQuarterNotes;

    const auto span = std::max (end - start - 1.0, 0.0);
    const auto lastPlayable = lastPlayablePosition();
    positionFrames = std::clamp (oldPosition, start, lastPlayable);
    loopPhaseFrames = (wasOnBackwardLeg && pingPong) ? 2.0 * span - (positionFrames - start)
                                                     : positionFrames - start;

    // 5. A loop follows the musical time, so it stays in step with the song.
    if (isLoop (newMode) && ! onlyModeChanged)
    {
        const bool useElapsed = syncedSeconds > 0.0 && std::isfinite (elapsedSeconds) && elapsedSeconds >= 0.0;
        const auto distance = useElapsed ? elapsedSeconds * increment * outputRateHz
                                         : increment * static_cast<double> (renderedSamples);
        const auto cycle = pingPong ? 2.0 * span : end - start;
        auto phase = 0.0;

        if (std::isfinite (distance) && cycle > 0.0)
        {
            phase = std::fmod (distance, cycle);
            const auto tolerance = std::min (std::max (std::abs (distance), cycle) * 0x1p-48, cycle * 1.0e-9);

            if (phase <= tolerance || cycle - phase <= tolerance)
                phase = 0.0;
        }

        loopPhaseFrames = phase;
        const auto position = (pingPong && phase > span) ? start + 2.0 * span - phase : start + phase;
        positionFrames = std::clamp (position, start, lastPlayable);
    }

    if (positionFrames != oldPosition || newMode != oldMode || wasNearEnd || loopCrossfadeRemainingSamples > 0)
        startDeclick();

    loopCrossfadeRemainingSamples = 0;
    loopCrossfadeLengthSamples = newMode == SamplePlaybackMode::loopForward
                                     ? loopCrossfadeLengthFor (start, end, increment) : 0;
}

void SampleVoice::setGain (float newGain) noexcept
{
    if (! std::isfinite (newGain) || ! active)
        return;

    const auto limited = limitGain (newGain);

    if (limited == targetGain)
        return;

    const auto guard = getGuardSamples();
    targetGain = limited;
    gainRampRemainingSamples = guard;
    gainStepPerSample = (targetGain - gain) / static_cast<float> (guard);
}

void SampleVoice::setFades (float fadeInPercent, float fadeOutPercent) noexcept
{
    if (! std::isfinite (fadeInPercent) || ! std::isfinite (fadeOutPercent) || ! active)
        return;

    const auto newFadeIn = limitPercent (fadeInPercent) / 100.0f;
    const auto newFadeOut = limitPercent (fadeOutPercent) / 100.0f;

    if (newFadeIn == fadeInFraction && newFadeOut == fadeOutFraction)
        return;

    const auto heard = smoothedRegionFadeGain();
    fadeInFraction = newFadeIn;
    fadeOutFraction = newFadeOut;
    fadeOffset = heard - regionFadeGain();
    fadeOffsetRemainingSamples = getGuardSamples();
}

void SampleVoice::stop() noexcept
{
    if (! active)
        return;

    active = false;

    if (lastOutput[0] != 0.0f || lastOutput[1] != 0.0f)
    {
        startDeclick();
    }
    else
    {
        heldOutput = {};
        declickRemainingSamples = declickLengthSamples = 0;
    }
}

//==============================================================================
float SampleVoice::regionFadeGain() const noexcept
{
    const auto length = mode == SamplePlaybackMode::loopPingPong
                            ? std::max (regionEndFrames - regionStartFrames - 1.0, 0.0)
                            : regionEndFrames - regionStartFrames;
    const auto p = length > 0.0 ? std::clamp (positionFrames - regionStartFrames, 0.0, length) : 0.0;
    auto g = 1.0;

    if (fadeInFraction > 0.0f)
        g = length > 0.0 ? std::clamp (p / (length * fadeInFraction), 0.0, 1.0) : 0.0;

    if (fadeOutFraction > 0.0f)
        g *= length > 0.0 ? std::clamp ((length - p) / (length * fadeOutFraction), 0.0, 1.0) : 0.0;

    return static_cast<float> (g);
}

float SampleVoice::smoothedRegionFadeGain() const noexcept
{
    auto g = regionFadeGain();

    if (fadeOffsetRemainingSamples > 0)
        g += fadeOffset * (static_cast<float> (fadeOffsetRemainingSamples) / static_cast<float> (getGuardSamples()));

    return std::clamp (g, 0.0f, 1.0f);
}

//==============================================================================
void SampleVoice::render (const SampleAsset& asset, juce::AudioBuffer<float>& buffer,
                          int startSample, int numSamples, int stopSample) noexcept
{
    renderInternal (&asset, buffer, startSample, numSamples, stopSample);
}

void SampleVoice::renderTail (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    renderInternal (nullptr, buffer, startSample, numSamples, noStopSample);
}


/** What a render call needs that does not change from one output sample to the next: the
    region, mode, gains, fades and declick length stay fixed for the whole call. Working them out
    once keeps `ceil`, `nextafter` and most divisions out of the per-sample loop; every value is
    the same double or float expression the per-sample form evaluated, so the output is unchanged.
*/
struct SampleVoice::BlockConstants
{
    int guardSamples = 1;
    float guard = 1.0f;
    std::int64_t limit = 0;
    std::array<const float*, 2> source {};

    double regionStart = 0.0;
    double regionEnd = 0.0;
    double increment = 1.0;

    float targetGain = 1.0f;
    float gainStep = 0.0f;

    float fadeIn = 0.0f;         // fractions of the region
    float fadeOut = 0.0f;
    float fadeOffset = 0.0f;
    double fadeLength = 0.0;     // the region length the fades are fractions of
    double fadeInSpan = 0.0;     // fadeLength x fade in, as the per-sample form multiplied it
    double fadeOutSpan = 0.0;

    double endRampSamples = 1.0;        // max (declick length, 1)
    double endRampFullFrames = 0.0;     // at least this far from the end, the end ramp is 1

    double pingPongSpan = 0.0;
    double forwardLength = 0.0;
    double lastBeforeEnd = 0.0;
    std::int32_t crossfadeLength = 0;
    float crossfadeDivisor = 1.0f;      // crossfade length + 1

    std::int32_t declickLength = 0;
    std::array<float, 2> held {};
};

SampleVoice::BlockConstants SampleVoice::makeBlockConstants (const SampleAsset* asset, int sourceChannels) const noexcept
{
    std::int64_t limit = 0;
    std::array<const float*, 2> source {};

    if (sourceChannels > 0)
    {
        limit = static_cast<std::int64_t> (asset->getNumFrames()) - 1;

        if (isLoop (mode))
            limit = std::clamp (static_cast<std::int64_t> (std::ceil (regionEndFrames)) - 1, std::int64_t { 0 }, limit);

        for (int channel = 0; channel < sourceChannels; ++channel)
            source[static_cast<size_t> (channel)] = asset->getAudio().getReadPointer (channel);
    }

    const auto fadeLength = mode == SamplePlaybackMode::loopPingPong ? std::max (regionEndFrames - regionStartFrames - 1.0, 0.0)
                                                                     : regionEndFrames - regionStartFrames;
    const auto endRampSamples = static_cast<double> (std::max (declickLengthSamples, 1));

    // Built member by member in one expression: filled in after a default construction, the
    // compiler cleared the whole struct first with a slow string store on every block.
    return {
        .guardSamples = getGuardSamples(),
        .guard = static_cast<float> (getGuardSamples()),
        .limit = limit,
        .source = source,
        .regionStart = regionStartFrames,
        .regionEnd = regionEndFrames,
        .increment = framesPerOutputSample,
        .targetGain = targetGain,
        .gainStep = gainStepPerSample,
        .fadeIn = fadeInFraction,
        .fadeOut = fadeOutFraction,
        .fadeOffset = fadeOffset,
        .fadeLength = fadeLength,
        .fadeInSpan = fadeLength * fadeInFraction,
        .fadeOutSpan = fadeLength * fadeOutFraction,
        .endRampSamples = endRampSamples,
        // Past this distance (end - position) / increment / D is at least 1 whatever the
        // rounding: a margin of 2^-40 covers the two roundings of the product.
        .endRampFullFrames = framesPerOutputSample * endRampSamples * (1.0 + 0x1p-40),
        .pingPongSpan = regionEndFrames - regionStartFrames - 1.0,
        .forwardLength = regionEndFrames - regionStartFrames,
        .lastBeforeEnd = mode == SamplePlaybackMode::loopForward ? largestBelow (regionEndFrames) : 0.0,
        .crossfadeLength = loopCrossfadeLengthSamples,
        .crossfadeDivisor = static_cast<float> (static_cast<std::int64_t> (loopCrossfadeLengthSamples) + 1),
        .declickLength = declickLengthSamples,
        .held = heldOutput,
    };
}

void SampleVoice::renderInternal (const SampleAsset* asset, juce::AudioBuffer<float>& buffer,
                                  int startSample, int numSamples, int stopSample) noexcept
{
    const auto numOutputChannels = buffer.getNumChannels();

    if (startSample < 0 || numSamples <= 0 || numOutputChannels <= 0
        || static_cast<std::int64_t> (startSample) + numSamples > buffer.getNumSamples())
        return;

    const auto sourceChannels = (asset != nullptr && asset->getNumFrames() > 0) ? std::min (asset->getNumChannels(), 2) : 0;
    const auto endSample = startSample + numSamples;

    // Silent and unchanging until the stop sample: every sample would add zero and write zero
    // as the last output, so skip them.
    if (declickRemainingSamples == 0 && (! active || sourceChannels == 0))
    {
        if (stopSample < endSample)
            reset();
        else
            lastOutput = {};

        return;
    }

    const auto k = makeBlockConstants (asset, sourceChannels);
    auto* const* outputs = buffer.getArrayOfWritePointers();

    // The gate ends at the stop sample: everything from there on is silence and idle.
    const auto renderEnd = std::clamp (stopSample, startSample, endSample);

    if (renderEnd > startSample)
    {
        const auto run = [&] (auto channels)
        {
            constexpr int sourceCount = decltype (channels)::value;

            switch (mode)
            {
                case SamplePlaybackMode::loopForward:
                    renderSpan<sourceCount, Travel::forward> (k, outputs, numOutputChannels, startSample, renderEnd, stopSample);
                    break;

                case SamplePlaybackMode::loopPingPong:
                    renderSpan<sourceCount, Travel::pingPong> (k, outputs, numOutputChannels, startSample, renderEnd, stopSample);
                    break;

                case SamplePlaybackMode::oneShot:
                case SamplePlaybackMode::gate:
                default:
                    renderSpan<sourceCount, Travel::once> (k, outputs, numOutputChannels, startSample, renderEnd, stopSample);
                    break;
            }
        };

        if (sourceChannels == 2)
            run (std::integral_constant<int, 2>());
        else if (sourceChannels == 1)
            run (std::integral_constant<int, 1>());
        else
            renderSpan<0, Travel::once> (k, outputs, numOutputChannels, startSample, renderEnd, stopSample);
    }

    if (stopSample < endSample)
        reset();
}

namespace
{
/** The region fade at a position, plus what is left of a fade change's offset. */
template <typename Constants>
inline float regionFadeGainAt (const Constants& k, double position, std::int32_t fadeOffsetRemainingSamples) noexcept
{
    const auto length = k.fadeLength;
    const auto p = length > 0.0 ? std::clamp (position - k.regionStart, 0.0, length) : 0.0;
    auto g = 1.0;

    // Outside the fade zones the clamped quotients are exactly 1: skip their divisions there.
    if (k.fadeIn > 0.0f)
    {
        if (length <= 0.0)
            g = 0.0;
        else if (! (p >= k.fadeInSpan && k.fadeInSpan > 0.0))
            g = std::clamp (p / k.fadeInSpan, 0.0, 1.0);
    }

    if (k.fadeOut > 0.0f)
    {
        if (length <= 0.0)
            g *= 0.0;
        else if (! (length - p >= k.fadeOutSpan && k.fadeOutSpan > 0.0))
            g *= std::clamp ((length - p) / k.fadeOutSpan, 0.0, 1.0);
    }

    auto fadeGain = static_cast<float> (g);

    if (fadeOffsetRemainingSamples > 0)
        fadeGain += k.fadeOffset * (static_cast<float> (fadeOffsetRemainingSamples) / k.guard);

    return std::clamp (fadeGain, 0.0f, 1.0f);
}

/** Samples a plain run works out together: their positions first, then their output. */
constexpr int laneChunk = 64;

/** Continues `sum += step` for up to `count` steps, writing each new value to `sums`, and stops
    after the first value at or above `bound`; returns how many it wrote. Every value is the one
    the step-by-step loop gives, bit for bit.

    Within one binade [2^e, 2^(e+1)) every double is a multiple of u = 2^(e-52), so adding a
    positive step rounds it to the same multiple r of u each time (r = (sum + step) - sum, exact),
    unless the step lies exactly halfway between two multiples, where the rounding to even
    depends on the sum: then, and at binade changes, it steps one by one. Otherwise the j-th value
    is sum + j * r: j * r is below 2^e and a multiple of u, so exact, and so is the sum. This
    breaks the chain of dependent additions the step-by-step loop waits on.
*/
int continueSum (double& sum, double step, double bound, double* sums, int count) noexcept
{
    int n = 0;

    while (n < count)
    {
        if (sum > 0.0 && sum < bound)
        {
            const auto low = std::bit_cast<double> (std::bit_cast<std::uint64_t> (sum) & 0x7ff0000000000000ull);
            const auto top = 2.0 * low;
            const auto halfUlp = low * 0x1p-53;
            const auto first = sum + step;
            const auto r = first - sum;
            const auto off = step - r;

            if (first < top && r > 0.0 && off != halfUlp && off != -halfUlp)
            {
                auto steps = count - n;

                if (! (sum + static_cast<double> (steps) * r < top))
                {
                    steps = static_cast<int> (std::min ((top - sum) / r, static_cast<double> (steps)));

                    while (steps > 0 && ! (sum + static_cast<double> (steps) * r < top))
                        --steps;
                }

                if (steps > 0)
                {
                    const auto base = sum;
                    auto* const out = sums + n;

                    for (int j = 0; j < steps; ++j)
                        out[j] = base + static_cast<double> (j + 1) * r;

                    // The values rise: only the last can tell whether one reached the bound.
                    if (out[steps - 1] >= bound)
                    {
                        int reached = 0;

                        while (out[reached] < bound)
                            ++reached;

                        sum = out[reached];
                        return n + reached + 1;
                    }

                    n += steps;
                    sum = out[steps - 1];
                    continue;
                }
            }
        }

        sum += step;
        sums[n++] = sum;

        if (sum >= bound)
            return n;
    }

    return n;
}

/** The scales of a note's last stretch without region fades: (1 x endRamp) x gain, where
    endRamp = float (clamp ((end - p) / increment / D, 0, 1)) unless end - p is at least
    `fullFrames`, where it is 1. Four at a time where SSE2 is there; max (0, q) and min (1, q)
    in that operand order pick as the clamp does, so each lane is the scalar expression.
*/
void endRampScales (const double* at, int count, double end, double increment, double rampSamples,
                    double fullFrames, float gain, float* scales) noexcept
{
    int j = 0;

   #if QUENOVA_SAMPLE_VOICE_SSE2
    {
        const auto endD = _mm_set1_pd (end);
        const auto incrementD = _mm_set1_pd (increment);
        const auto rampD = _mm_set1_pd (rampSamples);
        const auto fullD = _mm_set1_pd (fullFrames);
        const auto zeroD = _mm_setzero_pd();
        const auto oneD = _mm_set1_pd (1.0);
        const auto one = _mm_set1_ps (1.0f);
        const auto gain4 = _mm_set1_ps (gain);

        for (; j + 4 <= count; j += 4)
        {
            const auto leftA = _mm_sub_pd (endD, _mm_loadu_pd (at + j));
            const auto leftB = _mm_sub_pd (endD, _mm_loadu_pd (at + j + 2));
            const auto rampA = _mm_min_pd (oneD, _mm_max_pd (zeroD, _mm_div_pd (_mm_div_pd (leftA, incrementD), rampD)));
            const auto rampB = _mm_min_pd (oneD, _mm_max_pd (zeroD, _mm_div_pd (_mm_div_pd (leftB, incrementD), rampD)));
            const auto ramp = _mm_movelh_ps (_mm_cvtpd_ps (rampA), _mm_cvtpd_ps (rampB));
            const auto full = _mm_shuffle_ps (_mm_castpd_ps (_mm_cmpge_pd (leftA, fullD)),
                                              _mm_castpd_ps (_mm_cmpge_pd (leftB, fullD)), _MM_SHUFFLE (2, 0, 2, 0));
            const auto endRamp = _mm_or_ps (_mm_and_ps (full, one), _mm_andnot_ps (full, ramp));
            _mm_storeu_ps (scales + j, _mm_mul_ps (_mm_mul_ps (one, endRamp), gain4));
        }
    }
   #endif

    for (; j < count; ++j)
    {
        const auto framesLeft = end - at[j];
        const auto endRamp = framesLeft >= fullFrames ? 1.0f
                                                      : static_cast<float> (std::clamp (framesLeft / increment / rampSamples, 0.0, 1.0));
        scales[j] = 1.0f * endRamp * gain;
    }
}

/** Turns the loop phases at[1..count] into play positions as the step-by-step loop does:
    start + (phase <= span ? phase : 2 x span - phase) round a ping-pong loop, min (start + phase,
    last before end) round a forward one. Two at a time where SSE2 is there; the operand orders
    of the select and of min pick as the scalar forms do.
*/
template <bool pingPong>
void positionsFromPhases (double* at, int count, double regionStart, double span, double lastBeforeEnd) noexcept
{
    int j = 1;

   #if QUENOVA_SAMPLE_VOICE_SSE2
    {
        const auto start = _mm_set1_pd (regionStart);
        const auto spanD = _mm_set1_pd (span);
        const auto twoSpan = _mm_set1_pd (2.0 * span);
        const auto last = _mm_set1_pd (lastBeforeEnd);

        for (; j + 1 <= count; j += 2)
        {
            const auto phase = _mm_loadu_pd (at + j);

            if constexpr (pingPong)
            {
                const auto forward = _mm_cmple_pd (phase, spanD);
                const auto folded = _mm_or_pd (_mm_and_pd (forward, phase), _mm_andnot_pd (forward, _mm_sub_pd (twoSpan, phase)));
                _mm_storeu_pd (at + j, _mm_add_pd (start, folded));
            }
            else
            {
                _mm_storeu_pd (at + j, _mm_min_pd (last, _mm_add_pd (start, phase)));
            }
        }
    }
   #endif

    for (; j <= count; ++j)
    {
        if constexpr (pingPong)
            at[j] = regionStart + (at[j] <= span ? at[j] : 2.0 * span - at[j]);
        else
            at[j] = std::min (regionStart + at[j], lastBeforeEnd);
    }
}

/** The lowest and highest of `count` finite values. */
std::pair<double, double> extremesOf (const double* at, int count) noexcept
{
    auto lowest = at[0];
    auto highest = at[0];
    int j = 0;

   #if QUENOVA_SAMPLE_VOICE_SSE2
    if (count >= 4)
    {
        auto lowA = _mm_loadu_pd (at), lowB = _mm_loadu_pd (at + 2);
        auto highA = lowA, highB = lowB;

        for (j = 4; j + 4 <= count; j += 4)
        {
            const auto a = _mm_loadu_pd (at + j);
            const auto b = _mm_loadu_pd (at + j + 2);
            lowA = _mm_min_pd (lowA, a);
            lowB = _mm_min_pd (lowB, b);
            highA = _mm_max_pd (highA, a);
            highB = _mm_max_pd (highB, b);
        }

        alignas (16) double lows[2], highs[2];
        _mm_store_pd (lows, _mm_min_pd (lowA, lowB));
        _mm_store_pd (highs, _mm_max_pd (highA, highB));
        lowest = std::min (lows[0], lows[1]);
        highest = std::max (highs[0], highs[1]);
    }
   #endif

    for (; j < count; ++j)
    {
        lowest = std::min (lowest, at[j]);
        highest = std::max (highest, at[j]);
    }

    return { lowest, highest };
}

/** The last sample a lane run rendered: what it interpolated, and what it added. */
struct LastLane
{
    float v0 = 0.0f, v1 = 0.0f, left = 0.0f, right = 0.0f;
};

/** Interpolates the source at `count` positions (finite, below 2^31) and adds the result into the
    outputs from `offset` on (`inRange`: all of them at least 0 and below the last frame),
    each sample by the expression of the step-by-step loop:
    v = scale * (a + t * (b - a)), then (1 - m) * v + m * held with the declick's mix m, into the
    first output; the right signal into the second; the left into the rest. During a loop's
    crossfade, v first becomes v * (1 - w) + w * hold with the crossfade's weight w. Without a declick
    m is 0, and the loop's v + 0 x held is the same bits. Four samples at a time where SSE2 is
    there; each lane computes the scalar expression, so the bits are the same.
*/
template <int sourceChannels, bool declick, bool crossfade>
LastLane interpolateLanes (const double* at, bool inRange, const float* scales, float uniformScale, const float* mixes, int count,
                           const float* x0, const float* x1, std::int64_t limit,
                           float* const* outputs, int numOutputChannels, int offset,
                           std::array<float, 2> held, std::array<float, 2> wrapHold) noexcept
{
    const auto zeroHeld0 = 0.0f * held[0];
    const auto zeroHeld1 = 0.0f * held[1];

    juce::ignoreUnused (inRange);   // only the SSE2 lanes skip the clamp
    float* const out0 = outputs[0] + offset;
    float* const out1 = numOutputChannels > 1 ? outputs[1] + offset : nullptr;
    int j = 0;

   #if QUENOVA_SAMPLE_VOICE_SSE2
    {
        // The index clamp in doubles: trunc (min (max (p, 0), limit)) is clamp (trunc (p), 0, limit).
        const auto zero = _mm_setzero_pd();
        const auto limitAsDouble = _mm_set1_pd (static_cast<double> (limit));
        const auto limitAsInt = _mm_set1_epi32 (static_cast<int> (limit));
        const auto zeroHeldLeft = _mm_set1_ps (zeroHeld0);
        const auto zeroHeldRight = _mm_set1_ps (zeroHeld1);
        const auto heldLeft = _mm_set1_ps (held[0]);
        const auto heldRight = _mm_set1_ps (held[1]);
        const auto one = _mm_set1_ps (1.0f);
        const auto wrapHoldLeft = _mm_set1_ps (wrapHold[0]);
        const auto wrapHoldRight = _mm_set1_ps (wrapHold[1]);
        const auto uniform = _mm_set1_ps (uniformScale);
        alignas (16) std::int32_t index[4];
        alignas (16) std::int32_t next[4];

        // The last lane goes to the scalar tail, which keeps its values.
        for (; j + 4 < count; j += 4)
        {
            const auto pa = _mm_loadu_pd (at + j);
            const auto pb = _mm_loadu_pd (at + j + 2);
            __m128i ia, ib;
            bool pairs = true;

            if (inRange)
            {
                // No clamp to do, and the next frame is always there.
                ia = _mm_cvttpd_epi32 (pa);
                ib = _mm_cvttpd_epi32 (pb);

                for (int lane = 0; lane < 4; ++lane)
                    index[lane] = static_cast<std::int32_t> (at[j + lane]);
            }
            else
            {
                ia = _mm_cvttpd_epi32 (_mm_min_pd (_mm_max_pd (pa, zero), limitAsDouble));
                ib = _mm_cvttpd_epi32 (_mm_min_pd (_mm_max_pd (pb, zero), limitAsDouble));
                const auto i4 = _mm_unpacklo_epi64 (ia, ib);
                const auto belowLimit = _mm_cmplt_epi32 (i4, limitAsInt);
                _mm_store_si128 (reinterpret_cast<__m128i*> (index), i4);
                _mm_store_si128 (reinterpret_cast<__m128i*> (next), _mm_sub_epi32 (i4, belowLimit));

                // Away from the last frame a and b sit side by side: one load fetches both.
                pairs = _mm_movemask_ps (_mm_castsi128_ps (belowLimit)) == 15;
            }

            const auto t = _mm_movelh_ps (_mm_cvtpd_ps (_mm_sub_pd (pa, _mm_cvtepi32_pd (ia))),
                                          _mm_cvtpd_ps (_mm_sub_pd (pb, _mm_cvtepi32_pd (ib))));
            const auto scale = scales != nullptr ? _mm_loadu_ps (scales + j) : uniform;

            const auto gather = [&] (const float* x, __m128& a, __m128& b)
            {
                if (pairs)
                {
                    const auto pair = [x] (std::int32_t at4)
                    {
                        return _mm_loadl_epi64 (reinterpret_cast<const __m128i*> (x + at4));
                    };
                    const auto low = _mm_castsi128_ps (_mm_unpacklo_epi64 (pair (index[0]), pair (index[1])));
                    const auto high = _mm_castsi128_ps (_mm_unpacklo_epi64 (pair (index[2]), pair (index[3])));
                    a = _mm_shuffle_ps (low, high, _MM_SHUFFLE (2, 0, 2, 0));
                    b = _mm_shuffle_ps (low, high, _MM_SHUFFLE (3, 1, 3, 1));
                }
                else
                {
                    a = _mm_setr_ps (x[index[0]], x[index[1]], x[index[2]], x[index[3]]);
                    b = _mm_setr_ps (x[next[0]], x[next[1]], x[next[2]], x[next[3]]);
                }
            };

            __m128 a0, b0;
            gather (x0, a0, b0);
            auto v0 = _mm_mul_ps (scale, _mm_add_ps (a0, _mm_mul_ps (t, _mm_sub_ps (b0, a0))));
            auto v1 = v0;

            if constexpr (sourceChannels == 2)
            {
                __m128 a1, b1;
                gather (x1, a1, b1);
                v1 = _mm_mul_ps (scale, _mm_add_ps (a1, _mm_mul_ps (t, _mm_sub_ps (b1, a1))));
            }

            if constexpr (crossfade)
            {
                const auto w = _mm_loadu_ps (mixes + j);
                const auto live = _mm_sub_ps (one, w);
                v0 = _mm_add_ps (_mm_mul_ps (v0, live), _mm_mul_ps (w, wrapHoldLeft));
                v1 = sourceChannels == 2 ? _mm_add_ps (_mm_mul_ps (v1, live), _mm_mul_ps (w, wrapHoldRight)) : v0;
            }

            __m128 left, right;

            if constexpr (declick)
            {
                const auto m = _mm_loadu_ps (mixes + j);
                const auto live = _mm_sub_ps (one, m);
                left = _mm_add_ps (_mm_mul_ps (live, v0), _mm_mul_ps (m, heldLeft));
                right = _mm_add_ps (_mm_mul_ps (live, v1), _mm_mul_ps (m, heldRight));
            }
            else
            {
                left = _mm_add_ps (v0, zeroHeldLeft);
                right = _mm_add_ps (v1, zeroHeldRight);
            }

            _mm_storeu_ps (out0 + j, _mm_add_ps (_mm_loadu_ps (out0 + j), left));

            if (out1 != nullptr)
                _mm_storeu_ps (out1 + j, _mm_add_ps (_mm_loadu_ps (out1 + j), right));

            for (int channel = 2; channel < numOutputChannels; ++channel)
            {
                auto* const out = outputs[channel] + offset + j;
                _mm_storeu_ps (out, _mm_add_ps (_mm_loadu_ps (out), left));
            }
        }
    }
   #endif

    LastLane last;

    for (; j < count; ++j)
    {
        const auto position = at[j];
        const auto scale = scales != nullptr ? scales[j] : uniformScale;
        const auto index = std::clamp (static_cast<std::int64_t> (position), std::int64_t { 0 }, limit);
        const auto next = std::min (limit, index + 1);
        const auto t = static_cast<float> (position - static_cast<double> (index));
        const auto a0 = x0[index];
        const auto b0 = x0[next];
        last.v0 = scale * (a0 + t * (b0 - a0));

        if constexpr (sourceChannels == 2)
        {
            const auto a1 = x1[index];
            const auto b1 = x1[next];
            last.v1 = scale * (a1 + t * (b1 - a1));
        }

        if constexpr (crossfade)
        {
            const auto w = mixes[j];
            last.v0 = last.v0 * (1.0f - w) + w * wrapHold[0];

            if constexpr (sourceChannels == 2)
                last.v1 = last.v1 * (1.0f - w) + w * wrapHold[1];
        }

        const auto rightSignal = sourceChannels == 2 ? last.v1 : last.v0;

        if constexpr (declick)
        {
            const auto m = mixes[j];
            last.left = (1.0f - m) * last.v0 + m * held[0];
            last.right = (1.0f - m) * rightSignal + m * held[1];
        }
        else
        {
            last.left = last.v0 + zeroHeld0;
            last.right = rightSignal + zeroHeld1;
        }
        out0[j] += last.left;

        if (out1 != nullptr)
            out1[j] += last.right;

        for (int channel = 2; channel < numOutputChannels; ++channel)
            outputs[channel][offset + j] += last.left;
    }

    return last;
}
} // namespace

/*  The per-sample loop. Everything that changes from one sample to the next is a local for the
    call and goes back into the members once at the end: kept in members, every store to the
    output (a float) could alias the voice's float members, and the compiler would reload and
    store the whole state around each sample. The arithmetic and its order are the per-sample
    form's, so the output is bit for bit the same.

    Most samples of a note are plain: no gain ramp, no fade change, no loop crossfade, no
    declick, and the stop (if any) at least a guard away. There the stop fade is exactly 1 and
    the declick mix exactly 0, so `stopFade * ((1 - m) * v + m * held)` is `v + 0 * held` to the
    bit, and a plain run computes only that. A run may also carry a declick or a loop's
    crossfade (not both): then the stop fade alone is exactly 1. Such runs go in lanes: the
    positions of up to 64 samples first, then their samples, four at a time. Any other sample
    takes the full per-sample form.
*/
template <int sourceChannels, SampleVoice::Travel travel>
void SampleVoice::renderSpan (const BlockConstants& constants, float* const* outputs, int numOutputChannels,
                              int startSample, int endSample, int stopSample) noexcept
{
    const auto k = constants;
    const bool noStop = stopSample == noStopSample;
    const bool hasFades = k.fadeIn > 0.0f || k.fadeOut > 0.0f;
    float* const out0 = outputs[0];
    float* const out1 = numOutputChannels > 1 ? outputs[1] : nullptr;
    const auto* const x0 = k.source[0];
    const auto* const x1 = k.source[sourceChannels == 2 ? 1 : 0];

    auto position = positionFrames;
    auto loopPhase = loopPhaseFrames;
    auto rendered = renderedSamples;
    auto currentGain = gain;
    auto gainRemaining = gainRampRemainingSamples;
    auto fadeOffsetRemaining = fadeOffsetRemainingSamples;
    auto crossfadeRemaining = loopCrossfadeRemainingSamples;
    auto declickRemaining = declickRemainingSamples;
    auto wrapHold = loopWrapHold;
    auto last = lastOutput;
    auto playing = active;

    const auto addToOutputs = [&] (int i, float left, float right)
    {
        out0[i] += left;

        if (out1 != nullptr)
            out1[i] += right;

        // Further outputs carry the left signal, its live and held parts together.
        for (int channel = 2; channel < numOutputChannels; ++channel)
            outputs[channel][i] += left;
    };

    // The source under the play position, interpolated and scaled.
    const auto interpolate = [&] (const float* x, std::int64_t index, std::int64_t next, float t, float scale)
    {
        const auto a = x[index];
        const auto b = x[next];
        return scale * (a + t * (b - a));
    };

    const auto endRampAt = [&] (double at)
    {
        auto endRamp = 1.0f;

        if constexpr (travel == Travel::once)
        {
            const auto framesLeft = k.regionEnd - at;

            if (! (framesLeft >= k.endRampFullFrames))
                endRamp = static_cast<float> (std::clamp (framesLeft / k.increment / k.endRampSamples, 0.0, 1.0));
        }

        return endRamp;
    };

    /** Moves the play position one output sample on; true when a loop wrap starts a crossfade. */
    const auto advance = [&] (float v0, float v1)
    {
        if constexpr (travel == Travel::pingPong)
        {
            const auto span = k.pingPongSpan;

            if (span > 0.0)
            {
                // fmod leaves a value already inside the cycle exactly as it is.
                const auto cycle = 2.0 * span;
                auto phase = loopPhase + k.increment;

                if (! (phase < cycle && phase > -cycle))
                    phase = std::fmod (phase, cycle);

                loopPhase = phase;
                position = k.regionStart + (loopPhase <= span ? loopPhase : 2.0 * span - loopPhase);
            }
            else
            {
                position = k.regionStart;
            }
        }
        else if constexpr (travel == Travel::forward)
        {
            loopPhase += k.increment;

            if (loopPhase >= k.forwardLength)
            {
                loopPhase = std::fmod (loopPhase, k.forwardLength);
                wrapHold = { v0, v1 };
                crossfadeRemaining = k.crossfadeLength;
            }

            position = std::min (k.regionStart + loopPhase, k.lastBeforeEnd);
        }
        else
        {
            position += k.increment;

            if (position >= k.regionEnd)
                playing = false;
        }
    };

    const auto renderFullSample = [&] (int i)
    {
        // Reaches silence exactly at the stop sample.
        const auto stopFade = noStop ? 1.0f : std::clamp (static_cast<float> (stopSample - i) / k.guard, 0.0f, 1.0f);

        auto v0 = 0.0f;
        auto v1 = 0.0f;

        if (sourceChannels > 0 && playing && position < k.regionEnd)
        {
            ++rendered;

            if (gainRemaining > 0)
            {
                --gainRemaining;
                currentGain = gainRemaining == 0 ? k.targetGain : currentGain + k.gainStep;
            }

            const auto fadeGain = regionFadeGainAt (k, position, fadeOffsetRemaining);

            if (fadeOffsetRemaining > 0)
                --fadeOffsetRemaining;

            // Clamped, not only limited above by next: the asset at hand may be shorter than the region.
            const auto index = std::clamp (static_cast<std::int64_t> (position), std::int64_t { 0 }, k.limit);
            const auto next = std::min (k.limit, index + 1);
            const auto t = static_cast<float> (position - static_cast<double> (index));
            const auto scale = fadeGain * endRampAt (position) * currentGain;

            v0 = interpolate (x0, index, next, t, scale);

            if constexpr (sourceChannels == 2)
                v1 = interpolate (x1, index, next, t, scale);

            if (crossfadeRemaining > 0)
            {
                const auto w = static_cast<float> (crossfadeRemaining) / k.crossfadeDivisor;
                v0 = v0 * (1.0f - w) + w * wrapHold[0];

                if constexpr (sourceChannels == 2)
                    v1 = v1 * (1.0f - w) + w * wrapHold[1];

                --crossfadeRemaining;
            }

            advance (v0, v1);
        }

        const auto right = sourceChannels == 2 ? v1 : v0;
        const auto m = (declickRemaining > 0 && k.declickLength > 0)
                           ? static_cast<float> (declickRemaining) / static_cast<float> (k.declickLength)
                           : 0.0f;
        const auto leftOut = stopFade * ((1.0f - m) * v0 + m * k.held[0]);
        const auto rightOut = stopFade * ((1.0f - m) * right + m * k.held[1]);
        addToOutputs (i, leftOut, rightOut);
        last = { leftOut, rightOut };

        if (declickRemaining > 0)
            --declickRemaining;

        if (declickRemaining == 0 && ! playing)
            last = {};
    };

    /** Renders plain samples from `from` up to `to`; returns where it stopped. */
    const auto renderPlainRun = [&] (int from, int to, auto withFades)
    {
        constexpr bool fades = decltype (withFades)::value;
        const auto zeroHeld0 = 0.0f * k.held[0];
        const auto zeroHeld1 = 0.0f * k.held[1];
        auto leftOut = 0.0f;
        auto rightOut = 0.0f;
        int i = from;

        while (i < to && position < k.regionEnd)
        {
            const auto fadeGain = fades ? regionFadeGainAt (k, position, 0) : 1.0f;
            const auto index = std::clamp (static_cast<std::int64_t> (position), std::int64_t { 0 }, k.limit);
            const auto next = std::min (k.limit, index + 1);
            const auto t = static_cast<float> (position - static_cast<double> (index));
            const auto scale = fadeGain * endRampAt (position) * currentGain;
            const auto v0 = interpolate (x0, index, next, t, scale);
            const auto v1 = sourceChannels == 2 ? interpolate (x1, index, next, t, scale) : 0.0f;

            advance (v0, v1);
            leftOut = v0 + zeroHeld0;
            rightOut = (sourceChannels == 2 ? v1 : v0) + zeroHeld1;
            addToOutputs (i, leftOut, rightOut);
            ++i;

            if (crossfadeRemaining > 0 || ! playing)
                break;
        }

        if (i > from)
        {
            rendered += static_cast<std::uint64_t> (i - from);
            last = playing ? std::array<float, 2> { leftOut, rightOut } : std::array<float, 2> {};
        }

        return i;
    };

    /** True when every one of `count` positions from `at` has the full region fade, 1. The
        fade-in quotient only grows with the position and the fade-out one only shrinks, so the
        lowest and highest positions decide.
    */
    const auto fadesFullBetween = [&] (double lowest, double highest)
    {
        const auto length = k.fadeLength;

        if (! (length > 0.0))
            return false;

        const auto pLow = std::clamp (lowest - k.regionStart, 0.0, length);
        const auto pHigh = std::clamp (highest - k.regionStart, 0.0, length);

        if (k.fadeIn > 0.0f && ! (pLow >= k.fadeInSpan && k.fadeInSpan > 0.0))
            return false;

        return ! (k.fadeOut > 0.0f && ! (length - pHigh >= k.fadeOutSpan && k.fadeOutSpan > 0.0));
    };

    /** The plain run in chunks: the positions of a chunk first (the same sequential sums, most of
        them without waiting on each other), then its samples, four at a time. With `declicking`,
        the run also mixes in the held output of a declick, and with `crossfading` the hold of a
        loop wrap, and ends with it. Returns where it stopped; from a state it does not expect,
        it hands over to the sample-by-sample run.
    */
    const auto renderPlainRunInLanes = [&] (int from, int to, auto declicking, auto crossfading)
    {
        constexpr bool declick = decltype (declicking)::value;
        constexpr bool crossfade = decltype (crossfading)::value;
        static_assert (! (declick && crossfade));
        alignas (16) double at[laneChunk + 1];
        alignas (16) float scales[laneChunk];
        alignas (16) float mixes[laneChunk];
        const auto cycle = 2.0 * k.pingPongSpan;
        LastLane lane;
        int i = from;
        bool endRun = false;

        while (i < to && ! endRun)
        {
            const auto want = declick   ? std::min ({ to - i, laneChunk, declickRemaining })
                            : crossfade ? std::min ({ to - i, laneChunk, crossfadeRemaining })
                                        : std::min (to - i, laneChunk);
            const auto chunkPosition = position;
            const auto chunkPhase = loopPhase;
            bool wrapped = false;
            int count = 0;
            at[0] = position;

            if constexpr (travel == Travel::once)
            {
                count = continueSum (position, k.increment, k.regionEnd, at + 1, want);

                if (position >= k.regionEnd)
                {
                    playing = false;
                    endRun = true;
                }
            }
            else if constexpr (travel == Travel::forward)
            {
                // A wrap ends the chunk: the wrap holds that sample's values.
                count = continueSum (loopPhase, k.increment, k.forwardLength, at + 1, want);

                if (loopPhase >= k.forwardLength)
                {
                    loopPhase = std::fmod (loopPhase, k.forwardLength);
                    at[count] = loopPhase;
                    wrapped = true;
                }

                positionsFromPhases<false> (at, count, k.regionStart, k.pingPongSpan, k.lastBeforeEnd);
                position = at[count];
            }
            else
            {
                while (count < want)
                {
                    count += continueSum (loopPhase, k.increment, cycle, at + 1 + count, want - count);

                    if (loopPhase >= cycle)
                    {
                        loopPhase = std::fmod (loopPhase, cycle);
                        at[count] = loopPhase;
                    }
                }

                positionsFromPhases<true> (at, count, k.regionStart, k.pingPongSpan, k.lastBeforeEnd);
                position = at[count];
            }

            auto lowest = at[0];
            auto highest = at[count - 1];

            if constexpr (travel != Travel::once)
            {
                // Every position of a loop is below the region end; were one not, the
                // sample-by-sample run would stop before it.
                const auto extremes = extremesOf (at, count);
                lowest = extremes.first;
                highest = extremes.second;

                if (! (highest < k.regionEnd && lowest > -2147483648.0))
                {
                    position = chunkPosition;
                    loopPhase = chunkPhase;
                    break;
                }
            }

            const bool fullFade = ! hasFades || fadesFullBetween (lowest, highest);
            const bool fullEndRamp = travel != Travel::once || k.regionEnd - highest >= k.endRampFullFrames;
            const float* laneScales = nullptr;

            if (! (fullFade && fullEndRamp))
            {
                if (travel == Travel::once && ! hasFades)
                {
                    endRampScales (at, count, k.regionEnd, k.increment, k.endRampSamples, k.endRampFullFrames,
                                   currentGain, scales);
                }
                else
                {
                    for (int j = 0; j < count; ++j)
                        scales[j] = (hasFades ? regionFadeGainAt (k, at[j], 0) : 1.0f) * endRampAt (at[j]) * currentGain;
                }

                laneScales = scales;
            }

            if constexpr (declick)
            {
                const auto length = static_cast<float> (k.declickLength);

                for (int j = 0; j < count; ++j)
                    mixes[j] = static_cast<float> (declickRemaining - j) / length;

                declickRemaining -= count;

                if (declickRemaining == 0)
                    endRun = true;
            }

            if constexpr (crossfade)
            {
                for (int j = 0; j < count; ++j)
                    mixes[j] = static_cast<float> (crossfadeRemaining - j) / k.crossfadeDivisor;

                crossfadeRemaining -= count;

                if (crossfadeRemaining == 0)
                    endRun = true;
            }

            const bool inRange = lowest >= 0.0 && highest < static_cast<double> (k.limit);
            lane = interpolateLanes<sourceChannels, declick, crossfade> (at, inRange, laneScales, currentGain, mixes, count,
                                                                         x0, x1, k.limit, outputs, numOutputChannels, i,
                                                                         k.held, wrapHold);
            i += count;

            if (wrapped)
            {
                wrapHold = { lane.v0, lane.v1 };
                crossfadeRemaining = k.crossfadeLength;

                if (crossfadeRemaining > 0)
                    endRun = true;
            }
        }

        if (i > from)
        {
            rendered += static_cast<std::uint64_t> (i - from);
            last = (playing || declickRemaining > 0) ? std::array<float, 2> { lane.left, lane.right } : std::array<float, 2> {};
        }

        if (endRun || i >= to || declick || crossfade)
            return i;

        return hasFades ? renderPlainRun (i, to, std::true_type())
                        : renderPlainRun (i, to, std::false_type());
    };

    // The lanes take finite positions moving forward; anything else goes sample by sample.
    const auto lanesFit = [&]
    {
        if (! (std::isfinite (position) && std::isfinite (loopPhase) && k.increment > 0.0 && k.increment < 1.0e9
               && k.limit < 2147483647))
            return false;

        if constexpr (travel == Travel::forward)
            return k.forwardLength > 0.0 && loopPhase >= 0.0;

        if constexpr (travel == Travel::pingPong)
            return k.pingPongSpan > 0.0 && loopPhase >= 0.0 && loopPhase < 2.0 * k.pingPongSpan;

        return position < k.regionEnd;
    };

    for (int i = startSample; i < endSample;)
    {
        if constexpr (sourceChannels > 0)
        {
            const bool mixing = declickRemaining > 0 || crossfadeRemaining > 0;

            if (playing && gainRemaining == 0 && fadeOffsetRemaining == 0
                && (! mixing || ((declickRemaining == 0 || crossfadeRemaining == 0) && (declickRemaining == 0 || k.declickLength > 0)
                                 && lanesFit())))
            {
                const auto plainEnd = noStop ? endSample
                                             : static_cast<int> (std::clamp (std::int64_t { stopSample } - k.guardSamples + 1,
                                                                             std::int64_t { i }, std::int64_t { endSample }));
                const auto reached = plainEnd <= i        ? i
                                   : declickRemaining > 0 ? renderPlainRunInLanes (i, plainEnd, std::true_type(), std::false_type())
                                   : crossfadeRemaining > 0 ? renderPlainRunInLanes (i, plainEnd, std::false_type(), std::true_type())
                                   : lanesFit()           ? renderPlainRunInLanes (i, plainEnd, std::false_type(), std::false_type())
                                   : hasFades      ? renderPlainRun (i, plainEnd, std::true_type())
                                                   : renderPlainRun (i, plainEnd, std::false_type());

                if (reached > i)
                {
                    i = reached;
                    continue;
                }
            }
        }

        renderFullSample (i);
        ++i;
    }

    positionFrames = position;
    loopPhaseFrames = loopPhase;
    renderedSamples = rendered;
    gain = currentGain;
    gainRampRemainingSamples = gainRemaining;
    fadeOffsetRemainingSamples = fadeOffsetRemaining;
    loopCrossfadeRemainingSamples = crossfadeRemaining;
    declickRemainingSamples = declickRemaining;
    loopWrapHold = wrapHold;
    lastOutput = last;
    active = playing;
}
} // namespace quenova
