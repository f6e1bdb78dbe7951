#pragma once

#include "model/PlaybackOrder.h"
#include "model/StepMask.h"
#include "model/StepSettingsModel.h"
#include "model/StepVocabulary.h"
#include "model/ToneFilter.h"
#include "reference/HeldParameterTargetReference.h"
#include <juce_audio_basics/juce_audio_basics.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

/*  The tone stages exactly as they computed before they skipped bypassed work and computed
    coefficients per sub-block while gliding: the tests compare against this copy, the
    benchmarks measure against it in the same run. Do not optimise it.
*/

namespace quenova::reference
{
class ToneStagesReference
{
public:
    static constexpr double glideTimeConstantSeconds = 0.01;
    static constexpr double snapDistanceHz = 0.05;

    struct StageState
    {
        double currentCutoffHz = 0.0;   // what the filter uses now
        int targetCutoffHz = 0;         // where the glide goes
        bool settled = true;
        bool active = false;
    };

    /** Low cut at 20 Hz, high cut at 20000 Hz, both settled and inactive, at 44100 Hz; no tone step. */
    ToneStagesReference();

    /** Both stages at their targets, settled, inactive, with cleared filter states and the
        given rate (44100 Hz when it is not positive and finite); no tone step.
    */
    void reset (double sampleRateHz) noexcept;

    // Audio thread
    /** Filters the first eight channels of the block in place. `steps` are the block's
        effective enabled steps, `snapshot` the block's modulated step settings;
        `recomputeToneStep` is set when playback starts, restarts or changes speed (and may be
        set while stopped); `currentAbsoluteStep` is the step holding the block's first sample.
    */
    void apply (juce::AudioBuffer<float>& buffer, const TransportBlock& transport, double samplesPerQuarter,
                double stepLength, const PlaybackOrder& order, StepMask steps,
                const StepSettingsPlaybackSnapshot& snapshot, bool recomputeToneStep,
                std::int64_t currentAbsoluteStep) noexcept;

    /** The pattern step whose cut-offs are in force, -1 for the track values. */
    int getToneStep() const noexcept { return toneStep; }

    double getSampleRateHz() const noexcept { return sampleRateHz; }

    /** A kind other than low cut reads the high cut stage. */
    StageState getStageState (StepToneKind kind) const noexcept;
    const ToneFilter& getFilter (StepToneKind kind) const noexcept;

private:
    struct Stage
    {
        Stage (ToneFilter::Mode mode, int neutralHz) noexcept;

        ToneFilter filter;
        int neutralCutoffHz;
        double currentCutoffHz;
        int targetCutoffHz;
        bool settled = true;
        bool active = false;
    };

    const Stage& stageFor (StepToneKind kind) const noexcept;
    void resetStage (Stage& stage) noexcept;

    Stage lowCut { ToneFilter::Mode::highPass, minCutoffHz };
    Stage highCut { ToneFilter::Mode::lowPass, maxCutoffHz };
    double sampleRateHz = ToneFilter::defaultSampleRateHz;
    int toneStep = -1;
};

namespace toneReferenceDetail
{
inline constexpr double fallbackStepQuarterNotes = 0.25;
inline constexpr double trackingLimit = 4611686018427387904.0;   // 2^62

inline double readSampleRate (double sampleRateHz) noexcept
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
        count = std::floor (ppqPosition / stepLength);
        tracking = std::isfinite (count) && std::abs (count) < trackingLimit;
        budget = 2 * std::int64_t { numSamples } + 4;

        if (tracking)
            updateNextBoundary();
    }

    void updateNextBoundary() noexcept
    {
        nextBoundary = std::round (samplesPerQuarter * (count * stepLength - ppqPosition));
    }
};
} // namespace toneReferenceDetail
using namespace toneReferenceDetail;

//==============================================================================
inline ToneStagesReference::Stage::Stage (ToneFilter::Mode mode, int neutralHz) noexcept
    : filter (mode),
      neutralCutoffHz (neutralHz),
      currentCutoffHz (neutralHz),
      targetCutoffHz (neutralHz)
{
    filter.setCutoffHz (currentCutoffHz);
}

inline ToneStagesReference::ToneStagesReference() = default;

inline void ToneStagesReference::reset (double newSampleRateHz) noexcept
{
    sampleRateHz = readSampleRate (newSampleRateHz);
    resetStage (lowCut);
    resetStage (highCut);
    toneStep = -1;
}

inline void ToneStagesReference::resetStage (Stage& stage) noexcept
{
    stage.filter.setSampleRate (sampleRateHz);
    stage.filter.reset();
    stage.currentCutoffHz = stage.targetCutoffHz;
    stage.filter.setCutoffHz (stage.currentCutoffHz);
    stage.settled = true;
    stage.active = false;
}

inline ToneStagesReference::StageState ToneStagesReference::getStageState (StepToneKind kind) const noexcept
{
    const auto& stage = stageFor (kind);
    return { stage.currentCutoffHz, stage.targetCutoffHz, stage.settled, stage.active };
}

inline const ToneFilter& ToneStagesReference::getFilter (StepToneKind kind) const noexcept
{
    return stageFor (kind).filter;
}

inline const ToneStagesReference::Stage& ToneStagesReference::stageFor (StepToneKind kind) const noexcept
{
    return kind == StepToneKind::lowCut ? lowCut : highCut;
}

//==============================================================================
namespace toneReferenceDetail
{
/** One sample of a stage's glide and activity; returns whether the stage must be primed. */
template <typename StageType>
inline bool advanceStage (StageType& stage, int targetHz, double glideCoefficient) noexcept
{
    if (targetHz != stage.targetCutoffHz)
    {
        stage.targetCutoffHz = targetHz;
        stage.settled = false;
    }

    if (! stage.settled)
    {
        const auto target = static_cast<double> (stage.targetCutoffHz);
        stage.currentCutoffHz *= std::pow (target / stage.currentCutoffHz, 1.0 - glideCoefficient);

        if (std::abs (stage.currentCutoffHz - target) < ToneStagesReference::snapDistanceHz)
        {
            stage.currentCutoffHz = target;
            stage.settled = true;
        }

        stage.filter.setCutoffHz (stage.currentCutoffHz);
    }

    if (stage.settled && stage.targetCutoffHz == stage.neutralCutoffHz)
    {
        stage.active = false;
        return false;
    }

    if (stage.active)
        return false;

    stage.active = true;
    return true;
}

inline int stepCutoffHz (int toneStep, const StepMask& overrides, const std::array<std::uint16_t, maxSteps>& stepValues,
                  int trackHz) noexcept
{
    const auto hz = overrides.test (toneStep) ? static_cast<int> (stepValues[static_cast<std::size_t> (toneStep)])
                                              : trackHz;

    // The glide works in log frequency: a cut-off outside the range would reach 0 or infinity.
    return std::clamp (hz, minCutoffHz, maxCutoffHz);
}
} // namespace toneReferenceDetail
using namespace toneReferenceDetail;

inline void ToneStagesReference::apply (juce::AudioBuffer<float>& buffer, const TransportBlock& transport, double samplesPerQuarter,
                        double stepLength, const PlaybackOrder& order, StepMask steps,
                        const StepSettingsPlaybackSnapshot& snapshot, bool recomputeToneStep,
                        std::int64_t currentAbsoluteStep) noexcept
{
    const auto numChannels = buffer.getNumChannels();
    const auto numSamples = buffer.getNumSamples();

    if (numChannels <= 0 || numSamples <= 0)
        return;

    const auto toneMask = steps | snapshot.lowCutOverrideMask | snapshot.highCutOverrideMask;
    BoundaryTracker boundaries;

    if (transport.playing)
    {
        if (recomputeToneStep)
            toneStep = resolveHeldParameterTargetReference (currentAbsoluteStep, toneMask, order, -1);

        if (! (std::isfinite (stepLength) && stepLength > 0.0))
            stepLength = fallbackStepQuarterNotes;

        if (samplesPerQuarter > 0.0)
            boundaries.start (transport, samplesPerQuarter, stepLength, numSamples);
    }
    else
    {
        toneStep = -1;
    }

    const auto glideCoefficient = std::exp (-1.0 / (sampleRateHz * glideTimeConstantSeconds));
    buffer.setNotClear();

    const auto filteredChannels = std::min (numChannels, ToneFilter::maxChannels);
    std::array<float*, ToneFilter::maxChannels> channels {};

    for (int c = 0; c < filteredChannels; ++c)
        channels[static_cast<std::size_t> (c)] = buffer.getWritePointer (c);

    for (int i = 0; i < numSamples; ++i)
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
                const auto source = order.sourceStepForAbsoluteStep (static_cast<long long> (boundaries.count));

                if (toneMask.test (source))
                    toneStep = source;
            }

            boundaries.count += 1.0;
            boundaries.updateNextBoundary();
        }

        const auto lowTargetHz = stepCutoffHz (toneStep, snapshot.lowCutOverrideMask, snapshot.stepLowCutHz,
                                               snapshot.trackLowCutHz);
        const bool primeLow = advanceStage (lowCut, lowTargetHz, glideCoefficient);

        const auto highTargetHz = stepCutoffHz (toneStep, snapshot.highCutOverrideMask, snapshot.stepHighCutHz,
                                                snapshot.trackHighCutHz);
        const bool primeHigh = advanceStage (highCut, highTargetHz, glideCoefficient);

        if (! lowCut.active && ! highCut.active)
            continue;

        for (int c = 0; c < filteredChannels; ++c)
        {
            auto& sample = channels[static_cast<std::size_t> (c)][i];
            auto x = sample;

            if (lowCut.active)
            {
                if (primeLow)
                    lowCut.filter.primeForInput (c, x);

                x = lowCut.filter.processSample (c, x);
            }

            if (highCut.active)
            {
                if (primeHigh)
                    highCut.filter.primeForInput (c, x);

                x = highCut.filter.processSample (c, x);
            }

            sample = x;
        }
    }
}
} // namespace quenova::reference
