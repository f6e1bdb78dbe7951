#include "hosting/AuthoringPreviewRunner.h"

#include <algorithm>
#include <cmath>
#include <limits>

// Implementation notes
// - The preview thread takes only the authoring instance's callback lock. prepare() and stop()
//   may run under the runtime lock and wait for the thread, so nothing the thread does may
//   wait for a runtime lock: the runtime is reached only through RuntimeAccess.
// - Blocks are paced from the start time of each block; a late thread restarts its schedule
//   instead of catching up, so a stalled child never gets a burst of blocks.
// - sampleRateHz, blockSamples and the buffers change only while the thread is stopped, so the
//   thread reads them without synchronisation (starting a thread orders the writes before it).

namespace quenova
{
namespace
{
constexpr double fallbackSampleRateHz = 44100.0;
constexpr double nanosecondsPerSecond = 1.0e9;
constexpr double barStartTolerance = 1.0e-10;
constexpr double lateWaitMilliseconds = 1.0;

/** Gives the instance a play head for the duration of one block, and takes it back even when
    the block throws, so the instance never keeps a pointer into a runner that may be gone. */
class ScopedPlayHead
{
public:
    ScopedPlayHead (juce::AudioProcessor& processorToUse, juce::AudioPlayHead& playHead) noexcept
        : processor (processorToUse)
    {
        processor.setPlayHead (&playHead);
    }

    ~ScopedPlayHead() { processor.setPlayHead (nullptr); }

    ScopedPlayHead (const ScopedPlayHead&) = delete;
    ScopedPlayHead& operator= (const ScopedPlayHead&) = delete;

private:
    juce::AudioProcessor& processor;
};

/** Marks the calling thread as the runtime's preview for one block; takes the marks back also
    when an exception passes. */
class ScopedPreviewMarkers
{
public:
    explicit ScopedPreviewMarkers (AuthoringPreviewRunner::RuntimeAccess& runtimeToMark) noexcept
        : runtime (runtimeToMark)
    {
        runtime.enterPreviewProcessing();
    }

    ~ScopedPreviewMarkers() { runtime.leavePreviewProcessing(); }

    ScopedPreviewMarkers (const ScopedPreviewMarkers&) = delete;
    ScopedPreviewMarkers& operator= (const ScopedPreviewMarkers&) = delete;

private:
    AuthoringPreviewRunner::RuntimeAccess& runtime;
};

/** Non-finite rates fall back to the default rather than pacing the thread with a NaN or
    zero block duration, which would turn it into a busy loop. */
double sanitisedSampleRateHz (double sampleRateHz) noexcept
{
    if (! std::isfinite (sampleRateHz))
        return fallbackSampleRateHz;

    return std::max (sampleRateHz, 1.0);
}

void advanceQuarterNotes (juce::AudioPlayHead::PositionInfo& position, double seconds) noexcept
{
    const auto tempo = position.getBpm();
    const auto quarterNotes = position.getPpqPosition();

    if (! tempo.hasValue() || ! quarterNotes.hasValue())
        return;

    if (! std::isfinite (*tempo) || *tempo <= 0.0 || ! std::isfinite (*quarterNotes))
        return;

    auto q = *quarterNotes + seconds * *tempo / 60.0;

    if (const auto loop = position.getLoopPoints(); position.getIsLooping() && loop.hasValue())
    {
        const auto loopLength = loop->ppqEnd - loop->ppqStart;

        if (loopLength > 0.0 && q >= loop->ppqEnd)
            q = loop->ppqStart + std::fmod (q - loop->ppqStart, loopLength);
    }

    const auto signature = position.getTimeSignature();
    const auto lastBarStart = position.getPpqPositionOfLastBarStart();

    if (signature.hasValue() && lastBarStart.hasValue() && signature->numerator > 0 && signature->denominator > 0)
    {
        const auto barQuarterNotes = signature->numerator * 4.0 / signature->denominator;

        if (std::isfinite (barQuarterNotes) && barQuarterNotes > 0.0)
        {
            const auto bars = std::floor ((q - *lastBarStart) / barQuarterNotes + barStartTolerance);

            // A bar start so far away that the bar count cannot be moved by it (or a
            // non-finite one) is left alone rather than converted out of range.
            constexpr auto barLimit = 9.0e18;

            if (bars != 0.0 && std::isfinite (bars) && std::abs (bars) < barLimit)
            {
                position.setPpqPositionOfLastBarStart (std::fma (bars, barQuarterNotes, *lastBarStart));

                if (const auto barCount = position.getBarCount(); barCount.hasValue())
                {
                    using Limits = std::numeric_limits<juce::int64>;
                    const auto step = static_cast<juce::int64> (bars);
                    const auto fits = step >= 0 ? *barCount <= Limits::max() - step
                                                : *barCount >= Limits::min() - step;

                    if (fits)
                        position.setBarCount (*barCount + step);
                }
            }
        }
    }

    position.setPpqPosition (q);
}
} // namespace

//==============================================================================
void AuthoringPreviewRunner::PreviewPlayHead::advancePosition (double rateHz, int numSamples) noexcept
{
    if (! position.hasValue())
        return;

    const auto samples = std::max (numSamples, 1);
    const auto seconds = samples / std::max (rateHz, 1.0);

    if (const auto hostTime = position->getHostTimeNs(); hostTime.hasValue())
    {
        const auto delta = std::round (seconds * nanosecondsPerSecond);
        constexpr auto largest = std::numeric_limits<std::uint64_t>::max();

        // Only a delta that fits, and a sum that does not wrap, moves the host time.
        if (std::isfinite (delta) && delta < 1.8e19)
        {
            const auto deltaNanoseconds = static_cast<std::uint64_t> (delta);

            if (*hostTime <= largest - deltaNanoseconds)
                position->setHostTimeNs (*hostTime + deltaNanoseconds);
        }
    }

    if (! position->getIsPlaying())
        return;

    if (const auto timeInSamples = position->getTimeInSamples(); timeInSamples.hasValue())
        if (*timeInSamples <= std::numeric_limits<juce::int64>::max() - samples)
            position->setTimeInSamples (*timeInSamples + samples);

    if (const auto timeInSeconds = position->getTimeInSeconds(); timeInSeconds.hasValue())
        position->setTimeInSeconds (*timeInSeconds + seconds);

    advanceQuarterNotes (*position, seconds);
}

//==============================================================================
AuthoringPreviewRunner::AuthoringPreviewRunner (RuntimeAccess& owningRuntime,
                                                std::shared_ptr<juce::AudioPluginInstance> instance)
    : juce::Thread (previewThreadName),
      runtime (owningRuntime),
      previewPlayHead (&owningRuntime),
      authoringInstance (std::move (instance)),
      activity (std::make_shared<AuthoringPreviewActivity>())
{
}

AuthoringPreviewRunner::~AuthoringPreviewRunner()
{
    stop();
}

void AuthoringPreviewRunner::prepare (double newSampleRateHz, int channels, int newBlockSamples)
{
    stop();

    sampleRateHz = sanitisedSampleRateHz (newSampleRateHz);
    blockSamples = std::max (newBlockSamples, 1);
    const auto numChannels = std::max (channels, 1);

    if (previewBuffer.getNumChannels() != numChannels || previewBuffer.getNumSamples() != blockSamples)
    {
        previewBuffer.setSize (numChannels, blockSamples);
        previewBuffer.clear();
    }

    previewMidi.clear();
    previewMidi.ensureSize (reservedMidiBytes);

    active.store (true);
    startThread (juce::Thread::Priority::high);
    activity->wake.signal();
}

void AuthoringPreviewRunner::stop()
{
    active.store (false);
    signalThreadShouldExit();
    activity->wake.signal();

    // The thread cannot wait for its own end; asked from inside a block it just leaves its loop.
    if (isThreadRunning() && juce::Thread::getCurrentThread() != this)
        waitForThreadToExit (-1);
}

void AuthoringPreviewRunner::requestImmediateProcess() noexcept
{
    activity->wake.signal();
}

void AuthoringPreviewRunner::markRetired() noexcept
{
    retired.store (true);
    activity->wake.signal();
}

//==============================================================================
void AuthoringPreviewRunner::run()
{
    const auto blockMilliseconds = blockSamples * 1000.0 / sampleRateHz;
    double nextMilliseconds = 0.0;

    while (! threadShouldExit())
    {
        const auto idle = authoringInstance == nullptr || retired.load() || ! active.load()
                          || activity->visibleEditorCount.load() < 1;

        if (idle)
        {
            activity->wake.wait (idleWaitMilliseconds);
            nextMilliseconds = 0.0;
            continue;
        }

        if (const auto now = juce::Time::getMillisecondCounterHiRes(); now < nextMilliseconds)
        {
            activity->wake.wait (nextMilliseconds - now);
            continue;
        }

        const auto blockStartMilliseconds = juce::Time::getMillisecondCounterHiRes();
        std::uint64_t revision = 0;
        bool requested = false;
        const auto processed = processDueBlock (revision, requested);
        nextMilliseconds = blockStartMilliseconds + blockMilliseconds;

        if (! processed)
            continue;

        // Edits that arrived while the block ran need another block, and the owner hears
        // about every block that consumed or left a request.
        if (revision < runtime.getAuthoringRevision())
        {
            runtime.setAuthoringProcessRequested();
            runtime.scheduleAuthoringControlService();
        }
        else if (requested || runtime.isAuthoringProcessRequested())
        {
            runtime.scheduleAuthoringControlService();
        }

        if (const auto now = juce::Time::getMillisecondCounterHiRes(); now > nextMilliseconds)
        {
            nextMilliseconds = now + blockMilliseconds;
            activity->wake.wait (lateWaitMilliseconds);
        }
    }
}

bool AuthoringPreviewRunner::processDueBlock (std::uint64_t& revision, bool& requested)
{
    const juce::ScopedNoDenormals noDenormals;
    const juce::ScopedLock callbackLock (authoringInstance->getCallbackLock());

    if (retired.load() || ! active.load() || threadShouldExit() || authoringInstance->isSuspended())
        return false;

    revision = runtime.getAuthoringRevision();
    requested = runtime.takeAuthoringProcessRequest();
    const auto startedSerial = runtime.beginPreviewBlock();

    {
        const ScopedPreviewMarkers markers (runtime);

        if (! previewBuffer.hasBeenCleared())
            previewBuffer.clear();

        previewMidi.clear();
        takeOverPosition();

        {
            const ScopedPlayHead playHead (*authoringInstance, previewPlayHead);
            authoringInstance->processBlock (previewBuffer, previewMidi);
        }

        runtime.completePreviewBlock (startedSerial, revision);
    }

    return true;
}

void AuthoringPreviewRunner::takeOverPosition() noexcept
{
    juce::Optional<juce::AudioPlayHead::PositionInfo> published;
    std::uint64_t sequence = 0;

    if (runtime.readPreviewPosition (published, sequence) && (! hasPositionSequence || sequence != lastPositionSequence))
    {
        previewPlayHead.setPosition (published);
        lastPositionSequence = sequence;
        hasPositionSequence = true;
        return;
    }

    previewPlayHead.advancePosition (sampleRateHz, blockSamples);
}
} // namespace quenova
