#pragma once

#include "model/SampleAsset.h"
#include "model/StepVocabulary.h"
#include <juce_audio_basics/juce_audio_basics.h>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>

namespace quenova
{
/** The one-voice player of a sample track: plays a region of a SampleAsset once, for a gate,
    looping forward or forward and backward, at any pitch with linear interpolation. Every
    change that would make the output jump (trigger, stop, a jump of the play position, a loop
    wrap, gain and fade changes, the end of the region or of the gate) is smoothed over a guard
    length G of 10 ms.

    Threads: audio thread only, inside the track engine's process(); prepare() and reset() are
    called by the engine while the audio thread is not processing. The voice owns no audio:
    the caller passes the (immutable) asset on every call and keeps it alive for the block.
    Nothing here allocates, locks or reports errors: bad numbers are absorbed.

    Units: positions and regions in frames of the sample; the increment in sample frames per
    output sample; percentages 0..100 of the sample; fades as fractions of the region.
*/
class SampleVoice
{
public:
    static constexpr int noStopSample = 2147483647;

    // Audio thread
    /** A rate that is not positive and finite becomes 44100 Hz; returns to idle. */
    void prepare (double outputRateHz) noexcept;

    /** Idle at once: silence, no ramp; the output rate stays. */
    void reset() noexcept;

    /** G: ceil (output rate x 10 ms), 1..2147483647 samples. */
    int getGuardSamples() const noexcept                { return guardSamples; }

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
    /** Idle with no declick left and a last output of +0: rendering silence would change nothing
        but a reset at a stop sample.
    */
    bool isSilent() const noexcept
    {
        return ! active && declickRemainingSamples == 0 && std::bit_cast<std::uint32_t> (lastOutput[0]) == 0
            && std::bit_cast<std::uint32_t> (lastOutput[1]) == 0;
    }
    SamplePlaybackMode getMode() const noexcept         { return mode; }
    double getPositionFrames() const noexcept           { return positionFrames; }
    double getRegionStartFrames() const noexcept        { return regionStartFrames; }
    double getRegionEndFrames() const noexcept          { return regionEndFrames; }
    double getIncrement() const noexcept                { return framesPerOutputSample; }
    int getLoopCrossfadeLength() const noexcept         { return loopCrossfadeLengthSamples; }
    double getOutputRateHz() const noexcept             { return outputRateHz; }
    /** The samples the region has played since the trigger. */
    std::uint64_t getRenderedSamples() const noexcept   { return renderedSamples; }

private:
    static int guardSamplesFor (double outputRateHz) noexcept;
    double cachedPitchRatio (int semitones) noexcept;
    static bool isLoop (SamplePlaybackMode) noexcept;
    static SamplePlaybackMode sanitisedMode (SamplePlaybackMode) noexcept;
    int loopCrossfadeLengthFor (double start, double end, double increment) const noexcept;
    double lastPlayablePosition() const noexcept;
    void startDeclick() noexcept;

    /** How the play position moves: once through the region, or round a loop. */
    enum class Travel { once, forward, pingPong };

    struct BlockConstants;
    BlockConstants makeBlockConstants (const SampleAsset* asset, int sourceChannels) const noexcept;
    void renderInternal (const SampleAsset* asset, juce::AudioBuffer<float>& buffer,
                         int startSample, int numSamples, int stopSample) noexcept;

    template <int sourceChannels, Travel travel>
    void renderSpan (const BlockConstants&, float* const* outputs, int numOutputChannels,
                     int startSample, int endSample, int stopSample) noexcept;

    double outputRateHz = 44100.0;
    int guardSamples = guardSamplesFor (outputRateHz);   // once per rate: asked for on every block
    int pitchRatioSemitones = 0;
    double pitchRatioForSemitones = 1.0;                 // 2^(semitones / 12)
    double positionFrames = 0.0;
    double regionStartFrames = 0.0;
    double regionEndFrames = 0.0;
    double framesPerOutputSample = 1.0;
    double loopPhaseFrames = 0.0;
    std::uint64_t renderedSamples = 0;
    double syncedLengthSeconds = 0.0;
    double syncedLengthQuarterNotes = 0.0;
    SamplePlaybackMode mode = SamplePlaybackMode::oneShot;
    std::array<float, 2> loopWrapHold {};
    std::int32_t loopCrossfadeRemainingSamples = 0;
    std::int32_t loopCrossfadeLengthSamples = 0;
    float gain = 1.0f;
    float targetGain = 1.0f;
    float gainStepPerSample = 0.0f;
    std::int32_t gainRampRemainingSamples = 0;
    float fadeInFraction = 0.0f;
    float fadeOutFraction = 0.0f;
    float fadeOffset = 0.0f;
    std::int32_t fadeOffsetRemainingSamples = 0;
    std::array<float, 2> lastOutput {};
    std::array<float, 2> heldOutput {};
    std::int32_t declickRemainingSamples = 0;
    std::int32_t declickLengthSamples = 0;
    bool active = false;
};
} // namespace quenova
