#include "model/SampleVoice.h"

#include <algorithm>
#include <cmath>
#include <limits>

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
    reset();
}

void SampleVoice::reset() noexcept
{
    const auto rate = outputRateHz;
    *this = SampleVoice();
    outputRateHz = rate;
}

int SampleVoice::getGuardSamples() const noexcept
{
    const auto samples = std::ceil (outputRateHz * guardSeconds);
    return static_cast<int> (std::clamp (samples, 1.0, 2147483647.0));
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
    const auto ratio = pitchRatio (semitones);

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
    const auto ratio = semitones.has_value() ? pitchRatio (*semitones) : 1.0;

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
    region, mode, fades and declick length stay fixed for the whole call. Working them out once
    keeps `ceil`, `nextafter` and most divisions out of the per-sample loop; every value is the
    same double or float expression the per-sample form evaluated, so the output is unchanged.
*/
struct SampleVoice::BlockConstants
{
    float guard = 1.0f;
    bool loop = false;
    std::int64_t limit = 0;
    std::array<const float*, 2> source {};

    double fadeLength = 0.0;     // the region length the fades are fractions of
    double fadeInSpan = 0.0;     // fadeLength x fade in, as the per-sample form multiplied it
    double fadeOutSpan = 0.0;

    double endRampSamples = 1.0;        // max (declick length, 1)
    double endRampFullFrames = 0.0;     // at least this far from the end, the end ramp is 1

    double pingPongSpan = 0.0;
    double forwardLength = 0.0;
    double lastBeforeEnd = 0.0;
};

SampleVoice::BlockConstants SampleVoice::makeBlockConstants (const SampleAsset* asset, int sourceChannels) const noexcept
{
    BlockConstants k;
    k.guard = static_cast<float> (getGuardSamples());
    k.loop = isLoop (mode);

    if (sourceChannels > 0)
    {
        k.limit = static_cast<std::int64_t> (asset->getNumFrames()) - 1;

        if (k.loop)
            k.limit = std::clamp (static_cast<std::int64_t> (std::ceil (regionEndFrames)) - 1, std::int64_t { 0 }, k.limit);

        for (int channel = 0; channel < sourceChannels; ++channel)
            k.source[static_cast<size_t> (channel)] = asset->getAudio().getReadPointer (channel);
    }

    k.fadeLength = mode == SamplePlaybackMode::loopPingPong ? std::max (regionEndFrames - regionStartFrames - 1.0, 0.0)
                                                            : regionEndFrames - regionStartFrames;
    k.fadeInSpan = k.fadeLength * fadeInFraction;
    k.fadeOutSpan = k.fadeLength * fadeOutFraction;

    // Past this distance (end - position) / increment / D is at least 1 whatever the rounding: a
    // margin of 2^-40 covers the two roundings of the product.
    k.endRampSamples = static_cast<double> (std::max (declickLengthSamples, 1));
    k.endRampFullFrames = framesPerOutputSample * k.endRampSamples * (1.0 + 0x1p-40);

    k.pingPongSpan = regionEndFrames - regionStartFrames - 1.0;
    k.forwardLength = regionEndFrames - regionStartFrames;
    k.lastBeforeEnd = largestBelow (regionEndFrames);
    return k;
}

float SampleVoice::smoothedFadeGainIn (const BlockConstants& k) const noexcept
{
    const auto length = k.fadeLength;
    const auto p = length > 0.0 ? std::clamp (positionFrames - regionStartFrames, 0.0, length) : 0.0;
    auto g = 1.0;

    // Outside the fade zones the clamped quotients are exactly 1: skip their divisions there.
    if (fadeInFraction > 0.0f)
    {
        if (length <= 0.0)
            g = 0.0;
        else if (! (p >= k.fadeInSpan && k.fadeInSpan > 0.0))
            g = std::clamp (p / k.fadeInSpan, 0.0, 1.0);
    }

    if (fadeOutFraction > 0.0f)
    {
        if (length <= 0.0)
            g *= 0.0;
        else if (! (length - p >= k.fadeOutSpan && k.fadeOutSpan > 0.0))
            g *= std::clamp ((length - p) / k.fadeOutSpan, 0.0, 1.0);
    }

    auto fadeGain = static_cast<float> (g);

    if (fadeOffsetRemainingSamples > 0)
        fadeGain += fadeOffset * (static_cast<float> (fadeOffsetRemainingSamples) / k.guard);

    return std::clamp (fadeGain, 0.0f, 1.0f);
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

    const auto secondSource = sourceChannels == 2 ? 1 : 0;
    const auto k = makeBlockConstants (asset, sourceChannels);
    auto* const* outputs = buffer.getArrayOfWritePointers();

    for (int i = startSample; i < endSample; ++i)
    {
        if (i >= stopSample)
        {
            reset();
            return;
        }

        // Reaches silence exactly at the stop sample.
        const auto stopFade = stopSample == noStopSample
                                  ? 1.0f
                                  : std::clamp (static_cast<float> (stopSample - i) / k.guard, 0.0f, 1.0f);

        std::array<float, 2> values {};

        if (sourceChannels > 0 && active && positionFrames < regionEndFrames)
            values = renderSourceSample (k, sourceChannels);

        const auto m = (declickRemainingSamples > 0 && declickLengthSamples > 0)
                           ? static_cast<float> (declickRemainingSamples) / static_cast<float> (declickLengthSamples)
                           : 0.0f;
        const auto left = stopFade * ((1.0f - m) * values[0] + m * heldOutput[0]);
        const auto right = stopFade * ((1.0f - m) * values[static_cast<size_t> (secondSource)] + m * heldOutput[1]);

        outputs[0][i] += left;

        if (numOutputChannels > 1)
            outputs[1][i] += right;

        // Further outputs carry the left signal, its live and held parts together.
        for (int channel = 2; channel < numOutputChannels; ++channel)
            outputs[channel][i] += left;

        lastOutput = { left, right };

        if (declickRemainingSamples > 0)
            --declickRemainingSamples;

        if (declickRemainingSamples == 0 && ! active)
            lastOutput = {};
    }
}

std::array<float, 2> SampleVoice::renderSourceSample (const BlockConstants& k, int sourceChannels) noexcept
{
    ++renderedSamples;

    if (gainRampRemainingSamples > 0)
    {
        --gainRampRemainingSamples;
        gain = gainRampRemainingSamples == 0 ? targetGain : gain + gainStepPerSample;
    }

    const auto fadeGain = smoothedFadeGainIn (k);

    if (fadeOffsetRemainingSamples > 0)
        --fadeOffsetRemainingSamples;

    // Clamped, not only limited above by next: the asset at hand may be shorter than the region.
    const auto index = std::clamp (static_cast<std::int64_t> (positionFrames), std::int64_t { 0 }, k.limit);
    const auto next = std::min (k.limit, index + 1);
    const auto t = static_cast<float> (positionFrames - static_cast<double> (index));

    auto endRamp = 1.0f;

    if (! k.loop)
    {
        const auto framesLeft = regionEndFrames - positionFrames;

        if (! (framesLeft >= k.endRampFullFrames))
            endRamp = static_cast<float> (std::clamp (framesLeft / framesPerOutputSample / k.endRampSamples, 0.0, 1.0));
    }

    const auto scale = fadeGain * endRamp * gain;
    std::array<float, 2> values {};

    for (int channel = 0; channel < sourceChannels; ++channel)
    {
        const auto* x = k.source[static_cast<size_t> (channel)];
        const auto a = x[index];
        const auto b = x[next];
        auto& v = values[static_cast<size_t> (channel)];
        v = scale * (a + t * (b - a));

        if (loopCrossfadeRemainingSamples > 0)
        {
            const auto w = static_cast<float> (loopCrossfadeRemainingSamples) / static_cast<float> (loopCrossfadeLengthSamples + 1);
            v = v * (1.0f - w) + w * loopWrapHold[static_cast<size_t> (channel)];
        }
    }

    if (loopCrossfadeRemainingSamples > 0)
        --loopCrossfadeRemainingSamples;

    advancePosition (k, values);
    return values;
}

void SampleVoice::advancePosition (const BlockConstants& k, const std::array<float, 2>& values) noexcept
{
    const auto start = regionStartFrames;

    switch (mode)
    {
        case SamplePlaybackMode::loopPingPong:
        {
            const auto span = k.pingPongSpan;

            if (span > 0.0)
            {
                // fmod leaves a value already inside the cycle exactly as it is.
                const auto cycle = 2.0 * span;
                auto phase = loopPhaseFrames + framesPerOutputSample;

                if (! (phase < cycle && phase > -cycle))
                    phase = std::fmod (phase, cycle);

                loopPhaseFrames = phase;
                positionFrames = start + (loopPhaseFrames <= span ? loopPhaseFrames : 2.0 * span - loopPhaseFrames);
            }
            else
            {
                positionFrames = start;
            }

            break;
        }

        case SamplePlaybackMode::loopForward:
        {
            const auto length = k.forwardLength;
            loopPhaseFrames += framesPerOutputSample;

            if (loopPhaseFrames >= length)
            {
                loopPhaseFrames = std::fmod (loopPhaseFrames, length);
                loopWrapHold = values;
                loopCrossfadeRemainingSamples = loopCrossfadeLengthSamples;
            }

            positionFrames = std::min (start + loopPhaseFrames, k.lastBeforeEnd);
            break;
        }

        case SamplePlaybackMode::oneShot:
        case SamplePlaybackMode::gate:
        default:
            positionFrames += framesPerOutputSample;

            if (positionFrames >= regionEndFrames)
                active = false;

            break;
    }
}
} // namespace quenova
