#include "engine/TrackEngine.h"

#include "engine/HeldParameterTarget.h"
#include "engine/SegmentPlayHead.h"
#include "engine/TrackModulation.h"
#include "model/WholeNumbers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

/*  Implementation notes

    - Audio thread only. The block's lock playback is prepared in renderHostedBlock, handed to
      the runtime's child renderer as a HostedRenderContext on the stack, and the bookkeeping
      for the next block is kept after the render. No allocation, and no lock but the render
      child's own callback lock, which the runtime already holds around every renderer call
      (it is recursive; taking it again here keeps the renderer safe on its own).
    - Lock values reach the child only through writeRealtimeParameterSeam, at the first sample
      of the segment that starts where the values change; the child renders each segment
      through a buffer view, in place.
    - The parameter-lock snapshot slot stays pinned from the block preparation to the end of
      the bookkeeping, so the lanes and references the sequence points to stay valid.
    - A block without lanes applies nothing, so it resolves no playback point on the way: the
      point it leaves the child at is resolved, from that block's kept sequence, only when a
      later block has lanes. Two sequences take turns while one is kept for that.
*/

namespace quenova
{
namespace
{
constexpr int lastEditTargetStep = StepMask::stepCount - 1;
constexpr int maxCarriedStepWalk = 8192;

int limitedEditTarget (int step) noexcept
{
    return step >= 0 && step <= lastEditTargetStep ? step : -1;
}

/** The order's header and the segments in use: nothing reads a segment past the count. */
void copyOrderInUse (PlaybackOrder& into, const PlaybackOrder& from) noexcept
{
    const auto count = static_cast<std::ptrdiff_t> (std::min<std::uint64_t> (from.segmentCount, PlaybackOrder::maxSegments));
    into.mode = from.mode;
    into.length = from.length;
    into.seed = from.seed;
    into.segmentCount = from.segmentCount;
    std::copy (from.segments.begin(), from.segments.begin() + count, into.segments.begin());
}

bool sameBits (float a, float b) noexcept
{
    return std::bit_cast<std::uint32_t> (a) == std::bit_cast<std::uint32_t> (b);
}

bool sameBits (double a, double b) noexcept
{
    return std::bit_cast<std::uint64_t> (a) == std::bit_cast<std::uint64_t> (b);
}

/** Whether some step of the mask resolves to other values than the held step, the step held
    before the last change, or the first step of the mask.
*/
bool anyEventStepDiffers (const ParameterTransitionSequence& sequence) noexcept
{
    int firstStep = -1;

    for (int step = 0; step < StepMask::stepCount; ++step)
    {
        if (! sequence.eventSteps.test (step))
            continue;

        if (sequence.endpointValuesDiffer (sequence.carried.heldStep, step))
            return true;

        if (sequence.carried.hasLastEvent && sequence.endpointValuesDiffer (sequence.carried.stepBeforeLastEvent, step))
            return true;

        if (firstStep < 0)
            firstStep = step;
        else if (sequence.endpointValuesDiffer (firstStep, step))
            return true;
    }

    return false;
}
} // namespace

/** What the child renderer needs of the block, on the audio thread's stack. */
struct TrackEngine::HostedRenderContext
{
    TrackEngine* engine = nullptr;
    int lockSlot = 0;
    const TransportBlock* transport = nullptr;
    const juce::Optional<juce::AudioPlayHead::PositionInfo>* hostPosition = nullptr;
    double samplesPerQuarter = 1.0;
    double stepLength = 0.25;
    bool applyAtStart = false;
    bool stateChanged = false;
    bool forceWhenStopped = false;
    int editTarget = -1;
    int lastPlaybackPoint = -1;
    int currentPlaybackPoint = -1;
    ParameterTransitionSequence* sequence = nullptr;
    int clickGuardSamples = 0;
    bool consistent = true;
    std::uint64_t renderBaselineRevision = 0;
    int clickGuardMicroseconds = 0;
    const std::array<float, 8>* macros = nullptr;
    GuardedParameterRebase* rebase = nullptr;
    int childLatencySamples = 0;
    // The current playback point is deferredPlaybackPointMark because a part without lanes ended
    // at this sample (and not because the stored point was carried over unresolved).
    bool pointDeferred = false;
    std::int64_t deferredSamplePosition = 0;
};

//==============================================================================
// Realtime parameter seams

void TrackEngine::writeRealtimeParameterSeam (const RealtimeParameterReference& reference, float value) noexcept
{
    hostedRuntime.applyRealtimeParameter (reference, value);
}

int TrackEngine::readParameterEditTargetSeam() const noexcept
{
    return hostedRuntime.getParameterEditTarget();
}

bool TrackEngine::createRealtimeParameterSetSeam (const std::vector<int>& indices, RealtimeParameterSet& set)
{
    return hostedRuntime.createRealtimeParameterSet (indices, set);
}

//==============================================================================
// Lock playback, audio thread

int TrackEngine::acquireParameterLockPlaybackSnapshot() const noexcept
{
    return parameterLockPlayback.acquire();
}

void TrackEngine::releaseParameterLockPlaybackSnapshot (int slot) const noexcept
{
    parameterLockPlayback.release (slot);
}

void TrackEngine::applyParameterLockPlaybackState (int slot, int fromStep, int toStep, bool force,
                                                   const std::array<float, 8>& macroValues) noexcept
{
    const auto& snapshot = parameterLockPlayback.get (slot);
    const auto& lanes = snapshot.lanes;
    const auto& references = snapshot.parameters.references;

    if (lanes.empty() || lanes.size() != references.size())
        return;

    const auto editTarget = structuralEdit.load (std::memory_order_acquire) != 0 ? -1 : readParameterEditTargetSeam();

    for (size_t i = 0; i < lanes.size(); ++i)
    {
        const auto from = resolveParameterEndpointValue (lanes[i], references[i], fromStep, editTarget, macroValues);
        const auto to = resolveParameterEndpointValue (lanes[i], references[i], toStep, editTarget, macroValues);

        if (force || std::abs (to - from) > 1.0e-6f)
            writeRealtimeParameterSeam (references[i], to);
    }
}

bool TrackEngine::parameterLockPlaybackStateDiffers (int slot, int fromStep, int toStep,
                                                     const std::array<float, 8>& macroValues) const noexcept
{
    const auto& snapshot = parameterLockPlayback.get (slot);
    const auto editTarget = structuralEdit.load (std::memory_order_acquire) != 0 ? -1 : readParameterEditTargetSeam();
    return parameterLockLanesDiffer (snapshot.lanes, snapshot.parameters.references, fromStep, toStep, editTarget,
                                     macroValues);
}

//==============================================================================
// The block: preparation, render, bookkeeping

bool TrackEngine::renderHostedBlock (juce::AudioBuffer<float>& buffer, const TransportBlock& transport,
                                     const juce::Optional<juce::AudioPlayHead::PositionInfo>& hostPosition,
                                     double samplesPerQuarter, double stepLength, const PlaybackOrder& workingOrder,
                                     StepMask effectiveSteps, std::int64_t currentStep, bool speedChanged,
                                     int clickGuardMicroseconds, const std::array<float, 8>& macros) noexcept
{
    const auto numSamples = buffer.getNumSamples();
    const auto playing = transport.playing;
    const auto restarted = transport.restarted;
    auto& stored = hostedRenderState;

    const decltype (parameterLockPlayback)::Pin lockPin (parameterLockPlayback);
    const auto& snapshot = lockPin.value();
    const auto hasLanes = ! snapshot.lanes.empty();
    hostedRuntime.publishPreviewPosition (hostPosition);

    // A point a block without lanes deferred is needed once lanes are back; until then its
    // sequence is kept and this block builds the other one.
    if (stored.lastPlaybackPoint == deferredPlaybackPointMark)
    {
        if (hasLanes || ! hostedSkipsEnabled)
            resolveDeferredPlaybackPoint();
        else
            hostedSequenceIndex = 1 - deferredPlaybackPoint.sequence;
    }

    // 1. A new guard time takes effect only when playback starts or restarts.
    auto guardMicroseconds = std::max (clickGuardMicroseconds, 0);

    if (playing && stored.locksAppliedWhilePlaying && ! restarted)
        guardMicroseconds = std::max (stored.clickGuardMicroseconds, 0);

    // 2.-4. The block's transition sequence.
    auto& sequence = hostedSequences[static_cast<size_t> (hostedSequenceIndex)];
    copyOrderInUse (sequence.order, workingOrder);
    sequence.nextGuardSearch = 0;
    sequence.eventSteps = snapshot.lockedSteps | effectiveSteps;
    sequence.lanes = &snapshot.lanes;
    sequence.references = &snapshot.parameters.references;
    sequence.editTarget = structuralEdit.load (std::memory_order_acquire) != 0 ? -1 : readParameterEditTargetSeam();
    sequence.macroValues = &macros;

    if (playing && (restarted || ! wasPlaying || speedChanged))
        sequence.carried = { resolveHeldParameterTarget (currentStep, sequence.eventSteps, workingOrder, -1, shufflesForBlock()),
                             0, -1, false };
    else if (playing)
        sequence.carried = stored.carried;
    else
        sequence.carried = {};

    sequence.active = ! sequence.eventSteps.isEmpty() && hasLanes
                   && snapshot.lanes.size() == snapshot.parameters.references.size()
                   && anyEventStepDiffers (sequence);

    // Only the click guard reads the caches, and only while the sequence is active.
    if (sequence.active || ! hostedSkipsEnabled)
        sequence.invalidateChangeCache();

    // 5. Guard length and the point the block starts on. Without lanes nothing is applied and
    // no rebase runs, so only the point the child is left at matters (the next block compares
    // with it): the renderer works it out at the end of the block.
    auto& kept = keptClickGuardLength;

    if (playing && (kept.microseconds != guardMicroseconds || ! sameBits (kept.sampleRateHz, sampleRateHz) || ! hostedSkipsEnabled))
        kept = { sampleRateHz, guardMicroseconds, clickGuardLengthSamples (sampleRateHz, guardMicroseconds) };

    const auto guardSamples = playing ? kept.samples : 0;
    const auto startPointMatters = hasLanes || numSamples < 1 || ! hostedSkipsEnabled;
    const auto startPoint = playing && startPointMatters
                                ? resolveParameterPlaybackPoint (transport.ppqPosition, samplesPerQuarter, stepLength, 0,
                                                                 sequence, guardSamples)
                                : ParameterPlaybackPoint {};

    // 6.-7. What changed since the state the child was left in.
    const auto revision = renderBaselineRevision.load (std::memory_order_acquire);
    auto macrosChanged = ! stored.macrosStored && snapshot.modulatedSources != 0;

    for (size_t i = 0; i < macros.size() && ! macrosChanged; ++i)
        if ((snapshot.modulatedSources >> i) & 1u)
            macrosChanged = ! sameBits (macros[i], stored.macros[i]);

    const auto stateChanged = snapshot.serial != stored.lockSnapshotSerial || revision != stored.renderBaselineRevision
                           || ! stored.valid || macrosChanged;

    // 8. When the state is applied, and the rebase around a speed change.
    HostedRenderContext context;
    context.engine = this;
    context.lockSlot = lockPin.slot();
    context.transport = &transport;
    context.hostPosition = &hostPosition;
    context.samplesPerQuarter = samplesPerQuarter;
    context.stepLength = stepLength;
    context.stateChanged = stateChanged;
    context.sequence = &sequence;
    context.clickGuardSamples = guardSamples;
    context.renderBaselineRevision = revision;
    context.clickGuardMicroseconds = guardMicroseconds;
    context.macros = &macros;
    context.rebase = &guardedRebase;

    if (playing)
    {
        const auto continuing = stored.locksAppliedWhilePlaying && ! restarted && ! speedChanged
                             && snapshot.serial == stored.lockSnapshotSerial && revision == stored.renderBaselineRevision;
        context.applyAtStart = ! continuing || guardMicroseconds != stored.clickGuardMicroseconds
                            || stored.lastPlaybackPoint != startPoint.point || macrosChanged || ! stored.valid;

        if (restarted || ! hasLanes)
        {
            guardedRebase.clear();
        }
        else if (speedChanged)
        {
            const auto lockStateDiffers = ! guardedRebase.isPending()
                                       && parameterLockPlaybackStateDiffers (context.lockSlot, stored.lastPlaybackPoint,
                                                                             startPoint.point, macros);
            setUpGuardedParameterRebase (guardedRebase, sampleRateHz, clickGuardGain, startPoint, guardSamples,
                                         lockStateDiffers, stateChanged);
        }
        else if (guardedRebase.isPending())
        {
            guardedRebase.fullReapply = guardedRebase.fullReapply || stateChanged;
        }
    }
    else
    {
        context.forceWhenStopped = stateChanged || stored.locksAppliedWhilePlaying;
        guardedRebase.clear();
    }

    // 9.
    context.editTarget = limitedEditTarget (sequence.editTarget);
    context.lastPlaybackPoint = stored.lastPlaybackPoint;
    context.currentPlaybackPoint = playing ? startPoint.point : stored.lastPlaybackPoint;

    const auto rendered = hostedRuntime.processWithChildRenderer (buffer, childMidi, &context, renderHostedSegments);

    // After the render: what the child now holds.
    if (rendered && context.consistent)
    {
        stored.locksAppliedWhilePlaying = playing;
        stored.lockSnapshotSerial = snapshot.serial;
        stored.renderBaselineRevision = context.renderBaselineRevision;
        stored.clickGuardMicroseconds = context.clickGuardMicroseconds;
        stored.macros = macros;
        stored.macrosStored = true;
        stored.valid = true;
        stored.lastPlaybackPoint = context.currentPlaybackPoint;

        if (context.pointDeferred && context.currentPlaybackPoint == deferredPlaybackPointMark)
            deferredPlaybackPoint = { transport.ppqPosition, samplesPerQuarter, stepLength, context.deferredSamplePosition,
                                      guardSamples, hostedSequenceIndex };
    }
    else
    {
        if (playing)
            stored.locksAppliedWhilePlaying = false;

        stored.macrosStored = false;
        stored.valid = false;
    }

    storeCarriedParameterState (transport, sequence, samplesPerQuarter, stepLength, numSamples);

    // The guard gain at the block's last sample: where a rebase in the next block fades out from.
    if (rendered && playing && numSamples >= 1 && (guardSamples > 0 || guardedRebase.armed))
        clickGuardGain = getCombinedClickGuardGain (transport.ppqPosition, samplesPerQuarter, stepLength, numSamples - 1,
                                                    context.childLatencySamples, sequence, guardSamples, sampleRateHz,
                                                    guardedRebase);
    else
        clickGuardGain = 1.0f;

    if (! rendered)
        guardedRebase.clear();

    if (guardedRebase.armed)
    {
        guardedRebase.elapsedSamples += numSamples;

        if (guardedRebase.applied
            && guardedRebase.elapsedSamples >= guardedRebase.applyAtSamples + guardedRebase.fadeInSamples + context.childLatencySamples)
            guardedRebase.clear();
    }

    return rendered;
}

void TrackEngine::resolveDeferredPlaybackPoint() noexcept
{
    auto& stored = hostedRenderState;

    if (stored.lastPlaybackPoint != deferredPlaybackPointMark)
        return;

    const auto& deferred = deferredPlaybackPoint;
    stored.lastPlaybackPoint = resolveParameterPlaybackPoint (deferred.ppqPosition, deferred.samplesPerQuarter,
                                                              deferred.stepLength, deferred.samplePosition,
                                                              hostedSequences[static_cast<size_t> (deferred.sequence)],
                                                              deferred.guardLength).point;
}

void TrackEngine::storeCarriedParameterState (const TransportBlock& transport, const ParameterTransitionSequence& sequence,
                                              double samplesPerQuarter, double stepLength, int numSamples) noexcept
{
    auto& carried = hostedRenderState.carried;

    if (! transport.playing || sequence.eventSteps.isEmpty() || numSamples < 1)
    {
        carried.heldStep = -1;
        carried.stepBeforeLastEvent = -1;
        carried.hasLastEvent = false;
        return;
    }

    carried = sequence.carried;
    const auto first = wholeNumbers::floor (transport.ppqPosition / stepLength);
    const auto last = wholeNumbers::ceil ((transport.ppqPosition + numSamples / samplesPerQuarter) / stepLength);

    if (! std::isfinite (first) || ! std::isfinite (last) || std::abs (first) >= 9.0e18 || std::abs (last) >= 9.0e18)
        return;

    const auto from = static_cast<std::int64_t> (first);
    const auto to = std::min (static_cast<std::int64_t> (last), from + maxCarriedStepWalk);

    for (auto k = from; k <= to; ++k)
    {
        if (! trackModulation::stepStartsInBlock (k, stepLength, transport.ppqPosition, numSamples, samplesPerQuarter))
            continue;

        const auto source = sequence.order.sourceStepForAbsoluteStep (k, shufflesForBlock());

        if (sequence.eventSteps.test (source))
        {
            carried.stepBeforeLastEvent = carried.heldStep;
            carried.heldStep = source;
            carried.lastEventAbsoluteStep = k;
            carried.hasLastEvent = true;
        }
    }
}

//==============================================================================
// The child renderer

void TrackEngine::renderHostedSegments (void* renderContext, juce::AudioPluginInstance& child,
                                        juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int startSample)
{
    auto& context = *static_cast<HostedRenderContext*> (renderContext);
    auto& engine = *context.engine;
    auto& sequence = *context.sequence;
    auto& rebase = *context.rebase;
    const auto& snapshot = engine.parameterLockPlayback.get (context.lockSlot);
    const auto& transport = *context.transport;
    const auto& macros = *context.macros;
    const auto ppq = transport.ppqPosition;
    const auto samples = buffer.getNumSamples();

    // 1. Lock values only go into the child the snapshot's references were made for. A snapshot
    // without lanes writes nothing, so it cannot disagree with any child.
    const auto consistentHere = snapshot.lanes.size() == snapshot.parameters.references.size()
                             && (snapshot.lanes.empty() || snapshot.parameters.renderInstance == &child);
    context.consistent = context.consistent && consistentHere;

    // 2.-4.
    const juce::ScopedLock childCallbackScope (child.getCallbackLock());
    context.childLatencySamples = child.getLatencySamples();

    const auto revision = engine.renderBaselineRevision.load (std::memory_order_acquire);
    const auto revisionChanged = revision != context.renderBaselineRevision;
    context.renderBaselineRevision = revision;

    // 5. Stopped: the edit target's values, whole parts.
    if (! transport.playing)
    {
        if (startSample == 0)
            context.editTarget = limitedEditTarget (engine.readParameterEditTargetSeam());

        if (context.forceWhenStopped && consistentHere)
        {
            engine.applyParameterLockPlaybackState (context.lockSlot, context.lastPlaybackPoint, context.editTarget,
                                                    context.stateChanged, macros);
            context.currentPlaybackPoint = context.editTarget;
        }

        engine.processHostedSegment (child, buffer, midi, startSample, 0, samples, *context.hostPosition);
        return;
    }

    // Without lanes nothing is applied (and no rebase is armed): the part renders whole, and
    // only the point it ends on is kept.
    if (snapshot.lanes.empty() && engine.hostedSkipsEnabled)
    {
        engine.renderHostedPartWhole (context, child, buffer, midi, startSample, true);
        return;
    }

    // 6. Playing: bring the child to the point in force at the part's start.
    const auto pointHere = resolveParameterPlaybackPoint (ppq, context.samplesPerQuarter, context.stepLength, startSample,
                                                          sequence, context.clickGuardSamples).point;
    auto lastApplied = pointHere;

    if (rebase.isPending())
    {
        if (revisionChanged)
            rebase.fullReapply = true;

        // Nothing is applied before the rebase's apply point.
        lastApplied = startSample == 0 ? context.lastPlaybackPoint : context.currentPlaybackPoint;
    }
    else if (consistentHere)
    {
        if ((startSample == 0 && context.applyAtStart) || revisionChanged)
            engine.applyParameterLockPlaybackState (context.lockSlot,
                                                    startSample == 0 ? context.lastPlaybackPoint : context.currentPlaybackPoint,
                                                    pointHere, context.stateChanged || revisionChanged, macros);
        else if (context.currentPlaybackPoint != pointHere)
            engine.applyParameterLockPlaybackState (context.lockSlot, context.currentPlaybackPoint, pointHere, false, macros);
    }

    // 7. Segments, or the whole part when nothing can be applied.
    if (! consistentHere || snapshot.lanes.empty())
    {
        engine.renderHostedPartWhole (context, child, buffer, midi, startSample, false);
        return;
    }

    for (int o = 0; o < samples;)
    {
        const auto t = static_cast<std::int64_t> (startSample) + o;
        const auto resolved = resolveParameterPlaybackPoint (ppq, context.samplesPerQuarter, context.stepLength, t, sequence,
                                                             context.clickGuardSamples);

        if (rebase.isPending())
        {
            if (rebase.elapsedSamples + t >= rebase.applyAtSamples)
            {
                engine.applyParameterLockPlaybackState (context.lockSlot, lastApplied, resolved.point, rebase.fullReapply, macros);
                rebase.applied = true;
                lastApplied = resolved.point;
            }
        }
        else if (resolved.point != lastApplied)
        {
            engine.applyParameterLockPlaybackState (context.lockSlot, lastApplied, resolved.point, false, macros);
            lastApplied = resolved.point;
        }

        const auto boundary = nextStepBoundarySample (ppq, context.samplesPerQuarter, context.stepLength, t);
        const auto m = hostedSegmentEnd (o, startSample, samples, boundary, resolved, rebase);
        engine.processHostedSegment (child, buffer, midi, startSample, o, m - o, *context.hostPosition);

        // The click guard, only where it can act.
        if (m > o && ((context.clickGuardSamples > 0 && sequence.active) || rebase.armed))
        {
            // Marks the buffer not clear once for the whole segment.
            auto* const* channels = buffer.getArrayOfWritePointers();

            for (int i = o; i < m; ++i)
            {
                const auto gain = getCombinedClickGuardGain (ppq, context.samplesPerQuarter, context.stepLength, startSample + i,
                                                             context.childLatencySamples, sequence, context.clickGuardSamples,
                                                             engine.sampleRateHz, rebase);

                if (gain < 1.0f)
                    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                        channels[channel][i] *= gain;
            }
        }

        context.currentPlaybackPoint = lastApplied;
        o = m;
    }
}

void TrackEngine::renderHostedPartWhole (HostedRenderContext& context, juce::AudioPluginInstance& child,
                                         juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, int startSample,
                                         bool deferPoint)
{
    const auto samples = buffer.getNumSamples();
    processHostedSegment (child, buffer, midi, startSample, 0, samples, *context.hostPosition);

    if (samples < 1)
        return;

    const auto last = static_cast<std::int64_t> (startSample) + samples - 1;

    if (deferPoint)
    {
        context.currentPlaybackPoint = deferredPlaybackPointMark;
        context.pointDeferred = true;
        context.deferredSamplePosition = last;
        return;
    }

    context.currentPlaybackPoint = resolveParameterPlaybackPoint (context.transport->ppqPosition, context.samplesPerQuarter,
                                                                  context.stepLength, last, *context.sequence,
                                                                  context.clickGuardSamples).point;
}

void TrackEngine::processHostedSegment (juce::AudioPluginInstance& child, juce::AudioBuffer<float>& buffer,
                                        const juce::MidiBuffer& midi, int startSample, int segmentStart, int segmentLength,
                                        const juce::Optional<juce::AudioPlayHead::PositionInfo>& hostPosition) noexcept
{
    if (segmentLength < 1)
        return;

    // getWritePointer marks the buffer not clear; the view renders in place, no copy.
    auto* const* channels = buffer.getArrayOfWritePointers();
    juce::AudioBuffer<float> view (channels, buffer.getNumChannels(), segmentStart, segmentLength);

    const auto sampleInSubBlock = startSample + segmentStart;
    segmentMidi.clear();
    segmentMidi.addEvents (midi, sampleInSubBlock, segmentLength, -sampleInSubBlock);

    if (hostPosition.hasValue())
    {
        SegmentPlayHead playHead (*hostPosition, sampleInSubBlock, sampleRateHz);
        child.setPlayHead (&playHead);
        child.processBlock (view, segmentMidi);
        child.setPlayHead (nullptr);
    }
    else
    {
        child.setPlayHead (nullptr);
        child.processBlock (view, segmentMidi);
    }
}
} // namespace quenova
