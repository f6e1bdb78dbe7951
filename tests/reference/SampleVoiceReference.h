/*
 * Plays one region of a sample as a one-shot, a gated note, a forward loop or a ping-pong loop and
 * adds it to an output buffer. trigger sets region, pitch and gain, updatePlayback moves them
 * under a sounding note, and renderInternal walks the buffer sample by sample, taking each value
 * from renderSourceSample, which then calls advancePosition. Jumps are hidden by a shared declick:
 * lastOutput follows what the voice puts out, startDeclick freezes it, and the render loop fades
 * it out under the new signal. prepare comes before the first note, because guard length and pitch
 * step depend on the output rate. The asset is not kept, so the caller passes it to each call that
 * needs it.
 */
#pragma once

#include "model/SampleAsset.h"
#include "model/StepVocabulary.h"
#include <juce_audio_basics/juce_audio_basics.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

/*  The sample voice exactly as it computed before its per-block work was hoisted out of the
    per-sample loop: the tests compare the voice against it sample for sample, and the
    benchmarks measure the voice against it in the same run. Do not optimise this copy.
*/

namespace quenova::reference
{
class SampleVoiceReference
{
public:
    // The largest int stands for no stop: no buffer index reaches it, and renderInternal then
    // leaves out the stop fade.
    static constexpr int noStopSample = 2147483647;

    // Audio thread
    /** A rate that is not positive and finite becomes 44100 Hz; returns to idle. */
    void prepare (double outputRateHz) noexcept;

    /** Idle at once: silence, no ramp; the output rate stays. */
    void reset() noexcept;

    /** G: ceil (output rate x 10 ms), 1..2147483647 samples. */
    int getGuardSamples() const noexcept;

    // Starts a note over whatever was sounding. A synced length that is positive and finite
    // replaces lengthPercent, and a synced start that is finite and not negative replaces
    // startPercent. With an empty asset, an unusable rate or a gain that is not finite, no note
    // starts, but the old sound still fades out.
    void trigger (const SampleAsset& asset, float startPercent, float lengthPercent, int semitones, float gain,
                  SamplePlaybackMode mode, double syncedLengthSeconds, double syncedLengthQuarterNotes,
                  double syncedStartSeconds, float fadeInPercent, float fadeOutPercent) noexcept;

    /** Retargets a playing voice; elapsedSeconds is the musical time since the note started,
        negative when unknown. A one-shot or gate note keeps its pitch; a loop takes the new
        one and stays in phase with the elapsed time.
    */
    void updatePlayback (const SampleAsset& asset, float startPercent, float lengthPercent, SamplePlaybackMode mode,
                         double syncedLengthSeconds, double elapsedSeconds, double syncedLengthQuarterNotes,
                         std::optional<int> semitones, double syncedStartSeconds) noexcept;

    void setGain (float gain) noexcept;
    void setFades (float fadeInPercent, float fadeOutPercent) noexcept;
    void stop() noexcept;

    /** Adds the voice into buffer samples startSample .. startSample + numSamples - 1 of
        every channel; at stopSample (an offset in the buffer) the gate ends and the voice
        returns to idle, reaching silence exactly there.
    */
    void render (const SampleAsset& asset, juce::AudioBuffer<float>& buffer,
                 int startSample, int numSamples, int stopSample) noexcept;

    /** Plays out a declick fade when there is no sample any more. */
    void renderTail (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

    float regionFadeGain() const noexcept;
    float smoothedRegionFadeGain() const noexcept;

    bool isActive() const noexcept                      { return active; }
    SamplePlaybackMode getMode() const noexcept         { return mode; }
    double getPositionFrames() const noexcept           { return positionFrames; }
    double getRegionStartFrames() const noexcept        { return regionStartFrames; }
    double getRegionEndFrames() const noexcept          { return regionEndFrames; }
    double getIncrement() const noexcept                { return framesPerOutputSample; }
    int getLoopCrossfadeLength() const noexcept         { return loopCrossfadeLengthSamples; }
    double getOutputRateHz() const noexcept             { return outputRateHz; }

private:
    static bool isLoop (SamplePlaybackMode) noexcept;
    static SamplePlaybackMode sanitisedMode (SamplePlaybackMode) noexcept;
    int loopCrossfadeLengthFor (double start, double end, double increment) const noexcept;
    double lastPlayablePosition() const noexcept;
    float fadeGainAt (double position) const noexcept;
    void startDeclick() noexcept;

    void renderInternal (const SampleAsset* asset, juce::AudioBuffer<float>& buffer,
                         int startSample, int numSamples, int stopSample) noexcept;
    std::array<float, 2> renderSourceSample (const SampleAsset& asset, int sourceChannels) noexcept;
    void advancePosition (const std::array<float, 2>& values) noexcept;

    double outputRateHz = 44100.0;
    // Fractional read position in source frames.
    double positionFrames = 0.0;
    // The region runs from its start up to, but not including, its end; both may be fractional.
    double regionStartFrames = 0.0;
    double regionEndFrames = 0.0;
    // Source frames per output sample: 2.0 for a note 12 semitones up when both rates are equal.
    double framesPerOutputSample = 1.0;
    // Distance travelled in the present loop cycle. In ping-pong a value above the span means the
    // backward leg.
    double loopPhaseFrames = 0.0;
    // Samples rendered since the trigger, from which updatePlayback works out the loop phase when
    // it has no musical time to use.
    std::uint64_t renderedSamples = 0;
    double syncedLengthSeconds = 0.0;
    double syncedLengthQuarterNotes = 0.0;
    SamplePlaybackMode mode = SamplePlaybackMode::oneShot;
    // The last values before a forward loop wrapped, faded out under the loop's new beginning.
    std::array<float, 2> loopWrapHold {};
    std::int32_t loopCrossfadeRemainingSamples = 0;
    std::int32_t loopCrossfadeLengthSamples = 0;
    float gain = 1.0f;
    float targetGain = 1.0f;
    float gainStepPerSample = 0.0f;
    std::int32_t gainRampRemainingSamples = 0;
    float fadeInFraction = 0.0f;
    float fadeOutFraction = 0.0f;
    // The heard fade gain minus the newly set one at the moment of setFades; it shrinks to nothing
    // over the guard time.
    float fadeOffset = 0.0f;
    std::int32_t fadeOffsetRemainingSamples = 0;
    // The voice's own share of the output, not the sum in the buffer.
    std::array<float, 2> lastOutput {};
    std::array<float, 2> heldOutput {};
    std::int32_t declickRemainingSamples = 0;
    // Keeps its value after the declick has run out, because the end ramp of one-shot and gate
    // notes is measured with it.
    std::int32_t declickLengthSamples = 0;
    // False as soon as the note ends, even while a declick is still fading out.
    bool active = false;
};

namespace referenceDetail
{
inline constexpr double defaultOutputRateHz = 44100.0;
inline constexpr double guardSeconds = 0.01;

inline bool isPositiveFinite (double x) noexcept
{
    return std::isfinite (x) && x > 0.0;
}

/** 0..100; not finite or negative reads as 0. */
inline float limitPercent (float percent) noexcept
{
    if (! std::isfinite (percent) || percent < 0.0f)
        return 0.0f;

    return std::min (percent, 100.0f);
}

inline double percentOf (float percent, double whole) noexcept
{
    // 25 percent of 48000 gives 12000.
    return static_cast<double> (limitPercent (percent)) / 100.0 * whole;
}

inline float limitGain (float gain) noexcept
{
    return std::clamp (gain, 0.0f, 1.0f);
}

inline double pitchRatio (int semitones) noexcept
{
    // Equal temperament: 12 gives 2.0, -12 gives 0.5.
    return std::exp2 (static_cast<double> (semitones) / 12.0);
}

// Keeps a position inside a region whose end does not belong to it.
inline double largestBelow (double x) noexcept
{
    return std::nextafter (x, -std::numeric_limits<double>::infinity());
}
} // namespace referenceDetail
using namespace referenceDetail;

//==============================================================================
inline void SampleVoiceReference::prepare (double newOutputRateHz) noexcept
{
    outputRateHz = isPositiveFinite (newOutputRateHz) ? newOutputRateHz : defaultOutputRateHz;
    // Comes after the rate is stored, because reset() carries the stored rate over.
    reset();
}

inline void SampleVoiceReference::reset() noexcept
{
    // The assignment below replaces every field with its default, the rate included, so the rate
    // is saved first.
    const auto rate = outputRateHz;
    *this = SampleVoiceReference();
    outputRateHz = rate;
}

inline int SampleVoiceReference::getGuardSamples() const noexcept
{
    const auto samples = std::ceil (outputRateHz * guardSeconds);
    // Clamped while still a double, as converting an out-of-range double to int is undefined. At
    // 48000 Hz the guard is 480 samples.
    return static_cast<int> (std::clamp (samples, 1.0, 2147483647.0));
}

inline bool SampleVoiceReference::isLoop (SamplePlaybackMode m) noexcept
{
    return m == SamplePlaybackMode::loopForward || m == SamplePlaybackMode::loopPingPong;
}

inline SamplePlaybackMode SampleVoiceReference::sanitisedMode (SamplePlaybackMode m) noexcept
{
    // A value outside the enum plays as a one-shot, so the rest of the voice sees only known
    // modes.
    return isValidSamplePlaybackMode (m) ? m : SamplePlaybackMode::oneShot;
}

inline int SampleVoiceReference::loopCrossfadeLengthFor (double start, double end, double increment) const noexcept
{
    // A quarter of the loop, counted in output samples, and no more than the guard. At 48000 Hz
    // and a step of 1, a loop of 1000 frames gets 250 samples and one of 4000 gets 480. A loop
    // shorter than 4 samples gets no crossfade.
    const auto quarterLoop = std::floor ((end - start) / increment * 0.25);
    return static_cast<int> (std::clamp (quarterLoop, 0.0, static_cast<double> (getGuardSamples())));
}

// Reads the stored mode and region, so updatePlayback must store the new ones before it calls
// this. Ping-pong turns on its last frame, end - 1; the other modes may come as close to the end
// as a double allows.
inline double SampleVoiceReference::lastPlayablePosition() const noexcept
{
    if (mode == SamplePlaybackMode::loopPingPong)
        return regionStartFrames + std::max (regionEndFrames - regionStartFrames - 1.0, 0.0);

    return largestBelow (regionEndFrames);
}

inline void SampleVoiceReference::startDeclick() noexcept
{
    // If a declick is still running, this holds the already mixed output, so starting again makes
    // no step.
    heldOutput = lastOutput;
    declickRemainingSamples = declickLengthSamples = getGuardSamples();
}

//==============================================================================
inline void SampleVoiceReference::trigger (const SampleAsset& asset, float startPercent, float lengthPercent, int semitones, float newGain,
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
    // Cleared before the checks below, so that an early return leaves only the declick to play
    // out.
    active = false;

    const auto assetRateHz = asset.getSampleRateHz();

    if (asset.getNumFrames() <= 0 || ! std::isfinite (newGain) || ! isPositiveFinite (assetRateHz))
        return;

    const auto frames = static_cast<double> (asset.getNumFrames());
    const auto ratio = pitchRatio (semitones);

    auto start = percentOf (startPercent, frames);
    // Cut at the end of the sample: start 75 and length 50 percent of 1000 frames give 750..1000.
    auto end = std::min (start + percentOf (lengthPercent, frames), frames);

    if (std::isfinite (syncedStartSeconds) && syncedStartSeconds >= 0.0)
    {
        start = std::min (syncedStartSeconds * assetRateHz, frames);
        // The end is measured again, because it hangs on the start that was just replaced.
        end = std::min (start + percentOf (lengthPercent, frames), frames);
    }

    if (syncedLengthSeconds > 0.0)
    {
        // A ping-pong leg spans end - start - 1 frames. The extra frame makes the leg last the
        // full synced length.
        const auto pingPongEnd = mode == SamplePlaybackMode::loopPingPong ? 1.0 : 0.0;
        // The length is a time, so a higher pitch covers more frames in it: half a second at 48000
        // Hz is 24000 frames, and 48000 an octave up.
        end = std::min (start + syncedLengthSeconds * ratio * assetRateHz + pingPongEnd, frames);
    }

    positionFrames = regionStartFrames = start;
    regionEndFrames = end;
    framesPerOutputSample = ratio * assetRateHz / outputRateHz;

    // Set without a ramp, since the declick already fades the new note in.
    gain = targetGain = limitGain (newGain);
    gainStepPerSample = 0.0f;
    gainRampRemainingSamples = 0;
    fadeInFraction = limitPercent (fadeInPercent) / 100.0f;
    fadeOutFraction = limitPercent (fadeOutPercent) / 100.0f;
    fadeOffset = 0.0f;
    fadeOffsetRemainingSamples = 0;

    // A start at the very end or a length of 0 leaves an empty region, and the note does not
    // sound.
    active = start < end && isPositiveFinite (framesPerOutputSample);

    // Only the forward loop jumps from its end to its start; ping-pong turns round without a jump.
    if (active && mode == SamplePlaybackMode::loopForward)
        loopCrossfadeLengthSamples = loopCrossfadeLengthFor (start, end, framesPerOutputSample);
}

inline void SampleVoiceReference::updatePlayback (const SampleAsset& asset, float startPercent, float lengthPercent, SamplePlaybackMode requestedMode,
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

    // An asset without frames leaves the region at 0..0, which stops the voice further down.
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

    // Returns with the voice untouched, so it plays on with its old values.
    if (! isPositiveFinite (increment))
        return;

    const auto syncedSeconds = isPositiveFinite (newSyncedLengthSeconds) ? newSyncedLengthSeconds : 0.0;
    const auto syncedQuarterNotes = (isPositiveFinite (newSyncedLengthQuarterNotes) && syncedSeconds > 0.0)
                                        ? newSyncedLengthQuarterNotes : 0.0;

    // The step times the output rate is the number of frames covered in a second, so the synced
    // length holds at the pitch the note really has.
    if (syncedSeconds > 0.0)
        end = std::min (start + syncedSeconds * increment * outputRateHz + (pingPong ? 1.0 : 0.0), frames);

    // Exact comparison is intended: a call that brings the stored values again must leave position
    // and fades alone. The length in quarter notes serves only this comparison.
    const bool sameShape = start == regionStartFrames && end == regionEndFrames && increment == framesPerOutputSample
                        && syncedSeconds == syncedLengthSeconds && syncedQuarterNotes == syncedLengthQuarterNotes;

    if (sameShape && newMode == mode)
        return;

    // An empty region is not stored; the voice fades out from where it was.
    if (end <= start)
    {
        stop();
        return;
    }

    // 3. What the old state says about the jump.
    const auto oldMode = mode;
    const auto oldPosition = positionFrames;
    // These values describe the old region and must be taken before step 4 overwrites it.
    const auto oldSpan = std::max (regionEndFrames - regionStartFrames - 1.0, 0.0);
    const bool wasOnBackwardLeg = oldMode == SamplePlaybackMode::loopPingPong && loopPhaseFrames > oldSpan;
    const bool onlyModeChanged = sameShape;
    const bool oldWasOnce = oldMode == SamplePlaybackMode::oneShot || oldMode == SamplePlaybackMode::gate;
    // A one-shot or gate note is faded by how near its end is. Moving the end while the nearer of
    // the old and new ends lies within that ramp would make the level jump, so a declick has to
    // cover it.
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
    // On the backward leg the phase is mirrored: with a span of 100, a position 30 frames into the
    // region is phase 170. Any other case counts forward from the start.
    loopPhaseFrames = (wasOnBackwardLeg && pingPong) ? 2.0 * span - (positionFrames - start)
                                                     : positionFrames - start;

    // 5. A loop follows the musical time, so it stays in step with the song.
    if (isLoop (newMode) && ! onlyModeChanged)
    {
        // Musical time counts only for a synced loop. Otherwise the distance is estimated from the
        // samples rendered so far at the new step.
        const bool useElapsed = syncedSeconds > 0.0 && std::isfinite (elapsedSeconds) && elapsedSeconds >= 0.0;
        const auto distance = useElapsed ? elapsedSeconds * increment * outputRateHz
                                         : increment * static_cast<double> (renderedSamples);
        const auto cycle = pingPong ? 2.0 * span : end - start;
        auto phase = 0.0;

        if (std::isfinite (distance) && cycle > 0.0)
        {
            // 2500 frames travelled in a cycle of 1000 give a phase of 500.
            phase = std::fmod (distance, cycle);
            // Rounding can put a whole number of cycles just before or after the wrap. The
            // tolerance grows with the distance but stays within a billionth of the cycle, and a
            // phase that close counts as 0.
            const auto tolerance = std::min (std::max (std::abs (distance), cycle) * 0x1p-48, cycle * 1.0e-9);

            if (phase <= tolerance || cycle - phase <= tolerance)
                phase = 0.0;
        }

        loopPhaseFrames = phase;
        // A phase beyond the span is on the way back: span 100 and phase 170 give 30 frames after
        // the start.
        const auto position = (pingPong && phase > span) ? start + 2.0 * span - phase : start + phase;
        positionFrames = std::clamp (position, start, lastPlayable);
    }

    // Fades only where the output could jump. A running loop crossfade counts too, as it is cut
    // off just below, so this test must come before the counter is cleared.
    if (positionFrames != oldPosition || newMode != oldMode || wasNearEnd || loopCrossfadeRemainingSamples > 0)
        startDeclick();

    loopCrossfadeRemainingSamples = 0;
    loopCrossfadeLengthSamples = newMode == SamplePlaybackMode::loopForward
                                     ? loopCrossfadeLengthFor (start, end, increment) : 0;
}

inline void SampleVoiceReference::setGain (float newGain) noexcept
{
    // A gain that is not finite is ignored, and the old target stays.
    if (! std::isfinite (newGain) || ! active)
        return;

    const auto limited = limitGain (newGain);

    // The same target again must not restart a ramp that is under way.
    if (limited == targetGain)
        return;

    const auto guard = getGuardSamples();
    targetGain = limited;
    gainRampRemainingSamples = guard;
    // Starts from the gain reached so far, so a change in the middle of a ramp goes on without a
    // step.
    gainStepPerSample = (targetGain - gain) / static_cast<float> (guard);
}

inline void SampleVoiceReference::setFades (float fadeInPercent, float fadeOutPercent) noexcept
{
    if (! std::isfinite (fadeInPercent) || ! std::isfinite (fadeOutPercent) || ! active)
        return;

    const auto newFadeIn = limitPercent (fadeInPercent) / 100.0f;
    const auto newFadeOut = limitPercent (fadeOutPercent) / 100.0f;

    if (newFadeIn == fadeInFraction && newFadeOut == fadeOutFraction)
        return;

    // Taken before the fractions change. If 0.8 was heard and the new fades give 0.5, the offset
    // is 0.3 and the first sample still gets 0.8.
    const auto heard = smoothedRegionFadeGain();
    fadeInFraction = newFadeIn;
    fadeOutFraction = newFadeOut;
    fadeOffset = heard - regionFadeGain();
    fadeOffsetRemainingSamples = getGuardSamples();
}

inline void SampleVoiceReference::stop() noexcept
{
    if (! active)
        return;

    active = false;

    // Fades only if there was sound on either channel; after silence there is nothing to hold.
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
inline float SampleVoiceReference::regionFadeGain() const noexcept
{
    // A ping-pong position goes no further than end - 1, so its fades are measured over one frame
    // less.
    const auto length = mode == SamplePlaybackMode::loopPingPong
                            ? std::max (regionEndFrames - regionStartFrames - 1.0, 0.0)
                            : regionEndFrames - regionStartFrames;
    const auto p = length > 0.0 ? std::clamp (positionFrames - regionStartFrames, 0.0, length) : 0.0;
    auto g = 1.0;

    // With a length of 1000 and a fade-in of 25 percent, position 125 gives 0.5. A fade-out
    // multiplies onto this, so the two may overlap.
    if (fadeInFraction > 0.0f)
        g = length > 0.0 ? std::clamp (p / (length * fadeInFraction), 0.0, 1.0) : 0.0;

    if (fadeOutFraction > 0.0f)
        g *= length > 0.0 ? std::clamp ((length - p) / (length * fadeOutFraction), 0.0, 1.0) : 0.0;

    return static_cast<float> (g);
}

inline float SampleVoiceReference::smoothedRegionFadeGain() const noexcept
{
    auto g = regionFadeGain();

    // The offset weighs full at first and falls in a straight line to 0 over the guard time.
    if (fadeOffsetRemainingSamples > 0)
        g += fadeOffset * (static_cast<float> (fadeOffsetRemainingSamples) / static_cast<float> (getGuardSamples()));

    return std::clamp (g, 0.0f, 1.0f);
}

//==============================================================================
inline void SampleVoiceReference::render (const SampleAsset& asset, juce::AudioBuffer<float>& buffer,
                          int startSample, int numSamples, int stopSample) noexcept
{
    renderInternal (&asset, buffer, startSample, numSamples, stopSample);
}

inline void SampleVoiceReference::renderTail (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    renderInternal (nullptr, buffer, startSample, numSamples, noStopSample);
}

inline void SampleVoiceReference::renderInternal (const SampleAsset* asset, juce::AudioBuffer<float>& buffer,
                                  int startSample, int numSamples, int stopSample) noexcept
{
    const auto numOutputChannels = buffer.getNumChannels();

    // The sum is taken in 64 bits, as two large ints could overflow. A range outside the buffer
    // writes nothing and does not move the voice on.
    if (startSample < 0 || numSamples <= 0 || numOutputChannels <= 0
        || static_cast<std::int64_t> (startSample) + numSamples > buffer.getNumSamples())
        return;

    // 0 without an asset or frames: then only the held output is faded out. Channels beyond the
    // second are not read.
    const auto sourceChannels = (asset != nullptr && asset->getNumFrames() > 0) ? std::min (asset->getNumChannels(), 2) : 0;
    // A mono sample feeds both outputs from its single channel.
    const auto secondSource = sourceChannels == 2 ? 1 : 0;
    const auto guard = static_cast<float> (getGuardSamples());
    auto* const* outputs = buffer.getArrayOfWritePointers();
    const auto endSample = startSample + numSamples;

    for (int i = startSample; i < endSample; ++i)
    {
        // Nothing is written from the stop sample on, and the voice forgets its state but for the
        // output rate.
        if (i >= stopSample)
        {
            reset();
            return;
        }

        // Reaches silence exactly at the stop sample.
        const auto stopFade = stopSample == noStopSample
                                  ? 1.0f
                                  : std::clamp (static_cast<float> (stopSample - i) / guard, 0.0f, 1.0f);

        std::array<float, 2> values {};

        if (sourceChannels > 0 && active && positionFrames < regionEndFrames)
            values = renderSourceSample (*asset, sourceChannels);

        // Share of the held output: 1 on the first sample, then falling by an equal step each
        // time. The live signal gets the rest, so the two cross over.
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

        // Stored with the stop fade and declick already applied, so a later startDeclick holds
        // exactly what was put out.
        lastOutput = { left, right };

        if (declickRemainingSamples > 0)
            --declickRemainingSamples;

        // Once an ended voice has faded out, the next trigger starts from silence and not from an
        // old value.
        if (declickRemainingSamples == 0 && ! active)
            lastOutput = {};
    }
}

inline std::array<float, 2> SampleVoiceReference::renderSourceSample (const SampleAsset& asset, int sourceChannels) noexcept
{
    ++renderedSamples;

    if (gainRampRemainingSamples > 0)
    {
        --gainRampRemainingSamples;
        // The last step sets the target itself, so summed rounding errors do not remain in the
        // gain.
        gain = gainRampRemainingSamples == 0 ? targetGain : gain + gainStepPerSample;
    }

    // Read before the counter goes down, so the first sample after setFades gets the whole offset.
    const auto fadeGain = smoothedRegionFadeGain();

    if (fadeOffsetRemainingSamples > 0)
        --fadeOffsetRemainingSamples;

    auto limit = static_cast<std::int64_t> (asset.getNumFrames()) - 1;

    // A loop does not interpolate into frames behind its end: an end at 100.5 makes 100 the last
    // frame. One-shot and gate notes may read up to the sample's last frame.
    if (isLoop (mode))
        limit = std::clamp (static_cast<std::int64_t> (std::ceil (regionEndFrames)) - 1, std::int64_t { 0 }, limit);

    // Clamped, not only limited above by next: the asset at hand may be shorter than the region.
    const auto index = std::clamp (static_cast<std::int64_t> (positionFrames), std::int64_t { 0 }, limit);
    // On the last frame both neighbours are the same, so interpolation returns that frame.
    const auto next = std::min (limit, index + 1);
    // Position 10.25 reads between frames 10 and 11 with a weight of 0.25.
    const auto t = static_cast<float> (positionFrames - static_cast<double> (index));

    auto endRamp = 1.0f;

    // Output samples left before the end, divided by the declick length: 240 left of 480 gives
    // 0.5. This lets a one-shot or gate note reach its end near silence. Loops have no such end.
    if (! isLoop (mode))
        endRamp = static_cast<float> (std::clamp ((regionEndFrames - positionFrames) / framesPerOutputSample
                                                      / static_cast<double> (std::max (declickLengthSamples, 1)),
                                                  0.0, 1.0));

    const auto scale = fadeGain * endRamp * gain;
    std::array<float, 2> values {};

    for (int channel = 0; channel < sourceChannels; ++channel)
    {
        const auto* x = asset.getAudio().getReadPointer (channel);
        const auto a = x[index];
        const auto b = x[next];
        auto& v = values[static_cast<size_t> (channel)];
        v = scale * (a + t * (b - a));

        if (loopCrossfadeRemainingSamples > 0)
        {
            // With a length of 250 the held value weighs 250/251 at first and 1/251 at last. The
            // added 1 keeps it from sounding at full weight a second time.
            const auto w = static_cast<float> (loopCrossfadeRemainingSamples) / static_cast<float> (loopCrossfadeLengthSamples + 1);
            v = v * (1.0f - w) + w * loopWrapHold[static_cast<size_t> (channel)];
        }
    }

    // Counted down after the channel loop, so that both channels use the same weight.
    if (loopCrossfadeRemainingSamples > 0)
        --loopCrossfadeRemainingSamples;

    // Moves on only now, because a forward loop that wraps keeps the finished values for its
    // crossfade.
    advancePosition (values);
    return values;
}

inline void SampleVoiceReference::advancePosition (const std::array<float, 2>& values) noexcept
{
    const auto start = regionStartFrames;
    const auto end = regionEndFrames;

    switch (mode)
    {
        case SamplePlaybackMode::loopPingPong:
        {
            const auto span = end - start - 1.0;

            if (span > 0.0)
            {
                // The cycle is one leg up and one leg down. With a span of 100, phase 99.5 and a
                // step of 1 lead to 100.5, which is position 99.5 on the way back.
                loopPhaseFrames = std::fmod (loopPhaseFrames + framesPerOutputSample, 2.0 * span);
                positionFrames = start + (loopPhaseFrames <= span ? loopPhaseFrames : 2.0 * span - loopPhaseFrames);
            }
            else
            {
                // A region of one frame or less has no leg to travel, so the position stands
                // still.
                positionFrames = start;
            }

            break;
        }

        case SamplePlaybackMode::loopForward:
        {
            const auto length = end - start;
            loopPhaseFrames += framesPerOutputSample;

            if (loopPhaseFrames >= length)
            {
                // Keeps the overshoot, so the loop does not drift: phase 99.5 plus 1 in a loop of
                // 100 goes on at 0.5. The remainder also holds when one step is longer than the
                // loop.
                loopPhaseFrames = std::fmod (loopPhaseFrames, length);
                loopWrapHold = values;
                loopCrossfadeRemainingSamples = loopCrossfadeLengthSamples;
            }

            // The sum can round up to the end itself, and renderInternal plays nothing at a
            // position that is not below the end.
            positionFrames = std::min (start + loopPhaseFrames, largestBelow (end));
            break;
        }

        case SamplePlaybackMode::oneShot:
        case SamplePlaybackMode::gate:
        default:
            positionFrames += framesPerOutputSample;

            // No declick is started here, since the end ramp has already brought the level down.
            if (positionFrames >= end)
                active = false;

            break;
    }
}
} // namespace quenova::reference
