#pragma once

#include "model/PlaybackOrder.h"
#include "model/StepMask.h"
#include "model/StepSettingsModel.h"
#include "model/StepVocabulary.h"
#include "model/ToneFilter.h"
#include <juce_audio_basics/juce_audio_basics.h>
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace quenova
{
/** A track's two tone stages, low cut (high-pass) then high cut (low-pass), and the tone step
    whose cut-off overrides are in force.

    The cut-off of each stage glides towards its target in log frequency with a 10 ms time
    constant; a stage that has settled on its neutral extreme (20 Hz low cut, 20000 Hz high
    cut) is bypassed, and primed with the input when it comes back, so it starts without a
    click. While playing, the tone step follows the step boundaries of the block: a step that
    is enabled or carries a cut-off override takes over and holds until the next such step.

    Threads: the track engine owns one; reset() runs from prepare and reset while the audio
    thread is not processing, apply() on the audio thread once per sub-block. The getters are
    for the engine and for tests on the same thread. Nothing allocates or locks.
*/
class ToneStages
{
public:
    static constexpr double glideTimeConstantSeconds = 0.01;
    static constexpr double snapDistanceHz = 0.05;

    /** While gliding, the coefficients are computed once per sub-block of this many samples from
        the cut-off of its middle sample. Every sample then hears a cut-off within a factor
        exp (+-|D| x (1 - o^8)) of the per-sample glide's, D being the natural-log distance to the
        target at the sub-block's start and o the per-sample glide coefficient: at most 1.8 % of
        the remaining log distance at 44.1 kHz (about 2.2 semitones at the very start of a jump
        across the whole 20 Hz..20 kHz range, 0.2 semitone at the start of an octave's jump),
        shrinking with the glide and with higher rates.
    */
    static constexpr int glideSubBlockSamples = 16;

    /** Where each stage is bypassed once settled. */
    static constexpr int lowCutNeutralHz = minCutoffHz;
    static constexpr int highCutNeutralHz = maxCutoffHz;

    struct StageState
    {
        double currentCutoffHz = 0.0;   // what the filter uses now
        int targetCutoffHz = 0;         // where the glide goes
        bool settled = true;
        bool active = false;
    };

    /** Low cut at 20 Hz, high cut at 20000 Hz, both settled and inactive, at 44100 Hz; no tone step. */
    ToneStages();

    /** Both stages at their targets, settled, inactive, with cleared filter states and the
        given rate (44100 Hz when it is not positive and finite); no tone step.
    */
    void reset (double sampleRateHz) noexcept;

    // Audio thread
    /** Filters the first eight channels of the block in place. `steps` are the block's
        effective enabled steps, `snapshot` the block's modulated step settings;
        `recomputeToneStep` is set when playback starts, restarts or changes speed (and may be
        set while stopped); `currentAbsoluteStep` is the step holding the block's first sample.
        `shuffles`, when given, is the caller's kept shuffle for the order's source steps.
    */
    void apply (juce::AudioBuffer<float>& buffer, const TransportBlock& transport, double samplesPerQuarter,
                double stepLength, const PlaybackOrder& order, StepMask steps,
                const StepSettingsPlaybackSnapshot& snapshot, bool recomputeToneStep,
                std::int64_t currentAbsoluteStep, PlaybackOrderShuffleCache* shuffles = nullptr) noexcept;

    /** The snapshot asks for no cut-off: no cut-off override, and track cut-offs on the neutral
        extremes once limited to the range.
    */
    static bool asksNoCutoff (const StepSettingsPlaybackSnapshot& snapshot) noexcept
    {
        return snapshot.lowCutOverrideMask.isEmpty() && snapshot.highCutOverrideMask.isEmpty()
            && std::clamp<int> (snapshot.trackLowCutHz, minCutoffHz, maxCutoffHz) == lowCutNeutralHz
            && std::clamp<int> (snapshot.trackHighCutHz, minCutoffHz, maxCutoffHz) == highCutNeutralHz;
    }

    /** apply() in a playing block that does not recompute the tone step, where apply() would
        change nothing but the buffer's clear flag: both stages rest bypassed on their neutral
        cut-offs, no step is enabled, and the block's snapshot asks for no cut-off
        (`snapshotAsksNoCutoff`, asksNoCutoff() of it), so nothing can move a stage or take the
        tone over. Does that much and returns true; returns false, having done nothing, where
        apply() must run. It reads one flag of this object instead of both stages.
    */
    bool passOverAtRest (juce::AudioBuffer<float>& buffer, bool playing, bool recomputeToneStep, StepMask steps,
                         bool snapshotAsksNoCutoff) noexcept
    {
        if (! (stagesRestBypassed && playing && ! recomputeToneStep && snapshotAsksNoCutoff && steps.isEmpty()))
            return false;

        if (buffer.getNumChannels() > 0 && buffer.getNumSamples() > 0)
            buffer.setNotClear();

        return true;
    }

    /** No tone step, and both stages settled on their neutral cut-offs and bypassed: a stopped
        block with the same targets leaves the samples and the stages as they are.
    */
    bool isBypassedAtRest() const noexcept { return stagesAreRestingBypassed() && getToneStep() == -1; }

    /** The pattern step whose cut-offs are in force, -1 for the track values. */
    int getToneStep() const noexcept;

    double getSampleRateHz() const noexcept { return sampleRateHz; }

    /** A kind other than low cut reads the high cut stage. */
    StageState getStageState (StepToneKind kind) const noexcept;
    const ToneFilter& getFilter (StepToneKind kind) const noexcept;

    /** Off only in the tests that compare with the path that follows every block's boundaries. */
    void setQuietSpans (bool enabled) noexcept
    {
        quietSpansEnabled = enabled;
        quietSpan.valid = false;
        quietCandidate.valid = false;
    }

private:
    struct Stage
    {
        Stage (ToneFilter::Mode mode, int neutralHz) noexcept;

        ToneFilter filter;
        int neutralCutoffHz;
        double currentCutoffHz;
        int targetCutoffHz;
        double glideLogDistance = 0.0;   // ln (current / target) while gliding
        double snapLogLow = 0.0;         // the snap window on that distance
        double snapLogHigh = 0.0;
        bool settled = true;
        bool active = false;
    };

    struct Channels
    {
        std::array<float*, ToneFilter::maxChannels> data {};
        int count = 0;
    };

    static double glideCoefficientFor (double sampleRateHz) noexcept;
    const Stage& stageFor (StepToneKind kind) const noexcept;
    void resetStage (Stage& stage) noexcept;

    void runStage (Stage&, int targetHz, const Channels&, int from, int to) noexcept;
    void startGlide (Stage&) const noexcept;
    int glideSubBlock (Stage&, const Channels&, int from, int to) const noexcept;
    static void filterStretch (Stage&, const Channels&, int from, int numSamples) noexcept;

    /** Both stages settled on their neutral cut-offs and inactive. */
    bool stagesAreRestingBypassed() const noexcept
    {
        const auto resting = [] (const Stage& stage)
        { return stage.settled && ! stage.active && stage.targetCutoffHz == stage.neutralCutoffHz; };
        return resting (lowCut) && resting (highCut);
    }
    void applyStages (juce::AudioBuffer<float>&, const TransportBlock&, double samplesPerQuarter, double stepLength,
                      const PlaybackOrder&, StepMask steps, const StepSettingsPlaybackSnapshot&, bool recomputeToneStep,
                      std::int64_t currentAbsoluteStep, PlaybackOrderShuffleCache*) noexcept;

    Stage lowCut { ToneFilter::Mode::highPass, lowCutNeutralHz };
    Stage highCut { ToneFilter::Mode::lowPass, highCutNeutralHz };
    double sampleRateHz = ToneFilter::defaultSampleRateHz;
    double glideCoefficient;   // o = exp (-1 / (rate x 10 ms)), per sample
    int toneStep = -1;
    /** Both stages settled on their neutral cut-offs and inactive; kept by every apply() and
        reset(). Beside the tone step, in what would otherwise be padding.
    */
    bool stagesRestBypassed = true;

    /** The held-step search a start or restart asked for, not made yet: most tracks never filter,
        and a step boundary that takes the tone over makes it needless. While `pending`, the tone
        step is the search's answer; it is made once a stage needs the tone step. Only an order
        without segments (as every start and restart has) is deferred: its header is all the
        search reads, and all that is copied into `order`.
    */
    struct DeferredToneStep
    {
        bool pending = false;
        std::int64_t absoluteStep = 0;
        StepMask toneMask;
        PlaybackOrder order;
    };

    void deferToneStep (std::int64_t absoluteStep, StepMask toneMask, const PlaybackOrder& order) noexcept;
    void resolveDeferredToneStep (const PlaybackOrderShuffleCache* shuffles) noexcept;

    DeferredToneStep deferred;

    /** What a bypassed block's boundaries depend on besides its start. */
    struct QuietTiming
    {
        int numSamples = 0;
        std::uint64_t stepLengthBits = 0;
        std::uint64_t samplesPerQuarterBits = 0;

        static QuietTiming of (int numSamples, double stepLength, double samplesPerQuarter) noexcept
        {
            return { numSamples, std::bit_cast<std::uint64_t> (stepLength), std::bit_cast<std::uint64_t> (samplesPerQuarter) };
        }

        bool operator== (const QuietTiming&) const noexcept = default;
    };

    /** Block starts, all in one step, at which a bypassed block acts on no boundary: the step's
        own lies before the block's first sample and the next one at or past its end. Such a
        block changes nothing, so it skips the boundaries' division and roundings. Both bounds
        are exact, so that skipping never changes which block acts.
    */
    struct QuietSpan
    {
        bool valid = false;
        QuietTiming timing;
        double firstPpq = 0.0;
        double lastPpq = -1.0;
    };

    /** The step and timing of the last quiet block outside the span: a span is searched from a
        step's second quiet block on, once, so a tempo that changes every block never pays for it.
    */
    struct QuietCandidate
    {
        bool valid = false;
        bool searched = false;
        double step = 0.0;
        QuietTiming timing;
    };

    void followQuietBlock (double step, double ppqPosition, double samplesPerQuarter, double stepLength,
                           int numSamples) noexcept;

    QuietSpan quietSpan;
    QuietCandidate quietCandidate;
    bool quietSpansEnabled = true;
};
} // namespace quenova
