/*
 * Compares the recorders of two tracks after the same input has been run through both. The state
 * comparison reads the kept fields, the timeline segments and the live entries of two buffers
 * without changing the tracks, while the event comparison takes pending events out of both. Each
 * comparison stops at the first difference and returns a plain bool, so a caller learns that the
 * tracks diverged but not where.
 */
#pragma once

#include "engine/TrackEngine.h"
#include "engine/TrackEngineTestAccess.h"

#include <array>
#include <cstring>
#include <type_traits>

/*  Bit-for-bit comparisons of two tracks' recorders, for the tests that run a fast path beside
    the reference path over random runs.
*/
namespace quenova::test
{
// Compares the stored bytes instead of using ==, so 0.0 and -0.0 count as different, and a NaN
// equals a NaN with the same bits.
template <typename T>
bool sameBits (const T& a, const T& b)
{
    // Structs are kept out because their padding bytes may differ while their members are equal.
    static_assert (std::is_scalar_v<T>);
    return std::memcmp (&a, &b, sizeof (T)) == 0;
}

// Goes member by member for the sake of padding. A member added to Segment has to be added here as
// well, or a difference in it goes unnoticed.
inline bool sameSegment (const HeardTimeline::Segment& a, const HeardTimeline::Segment& b)
{
    return sameBits (a.startSample, b.startSample) && sameBits (a.endSample, b.endSample)
        && sameBits (a.positional, b.positional) && sameBits (a.startPpq, b.startPpq)
        && sameBits (a.samplesPerQuarter, b.samplesPerQuarter) && sameBits (a.stepLength, b.stepLength)
        && sameBits (a.wrapTolerance, b.wrapTolerance) && sameBits (a.loopActive, b.loopActive)
        && sameBits (a.loopStart, b.loopStart) && sameBits (a.loopEnd, b.loopEnd) && sameBits (a.pass, b.pass)
        && sameBits (a.previousPass, b.previousPass) && sameBits (a.transportGeneration, b.transportGeneration)
        && sameBits (a.loopOffset, b.loopOffset) && sameBits (a.afterWrap, b.afterWrap);
}

/** Every field of the recorder kept between blocks, bit for bit. */
inline bool sameRecorderState (const TrackEngine& a, const TrackEngine& b)
{
    const auto& x = TrackEngineTestAccess::recorderState (a);
    const auto& y = TrackEngineTestAccess::recorderState (b);

    // heldNotes is compared with its own ==, the other fields by their bits. This check must come
    // before the loops: they use the counts and the start index of x for y too, which is right
    // only once both are known to agree.
    if (! (sameBits (x.lastMode, y.lastMode) && x.heldNotes == y.heldNotes && sameBits (x.sustainPedalDown, y.sustainPedalDown)
           && sameBits (x.lastPositional, y.lastPositional) && sameBits (x.lastEndPpq, y.lastEndPpq)
           && sameBits (x.lastEndLessHalfSamplePpq, y.lastEndLessHalfSamplePpq)
           && sameBits (x.lastTransportGeneration, y.lastTransportGeneration)
           && sameBits (x.loopOffsetQuarterNotes, y.loopOffsetQuarterNotes) && sameBits (x.pass, y.pass)
           && sameBits (x.previousPass, y.previousPass) && sameBits (x.nextPass, y.nextPass)
           && sameBits (x.afterWrap, y.afterWrap) && sameBits (x.captureReferencePpq, y.captureReferencePpq)
           && sameBits (x.timelineSamples, y.timelineSamples) && sameBits (x.lastHeardSample, y.lastHeardSample)
           && sameBits (x.heardStepStart, y.heardStepStart) && sameBits (x.heardStepCount, y.heardStepCount)
           && sameBits (x.suppressedCount, y.suppressedCount)
           && sameBits (x.lastSeenPlayheadResetCount, y.lastSeenPlayheadResetCount)))
        return false;

    // Equal sizes let the loop below index both timelines with one bound.
    if (x.timeline.size() != y.timeline.size() || x.timeline.overflowed != y.timeline.overflowed)
        return false;

    for (int i = 0; i < x.timeline.size(); ++i)
        if (! sameSegment (x.timeline.at (i), y.timeline.at (i)))
            return false;

    // heardSteps is a ring, read from heardStepStart for heardStepCount entries. With 8 slots,
    // start 6 and count 3 the indices are 6, 7 and 0. Slots outside that run are skipped, so
    // leftovers there do not count as a difference.
    for (int i = 0; i < x.heardStepCount; ++i)
    {
        const auto index = static_cast<std::size_t> ((x.heardStepStart + i) % static_cast<int> (x.heardSteps.size()));
        const auto& p = x.heardSteps[index];
        const auto& q = y.heardSteps[index];

        if (! (sameBits (p.pass, q.pass) && sameBits (p.sourceStep, q.sourceStep) && sameBits (p.absoluteStep, q.absoluteStep)
               && sameBits (p.stepLength, q.stepLength)))
            return false;
    }

    // suppressed is filled from index 0, so no wrap is needed; entries past the count are not
    // compared.
    for (int i = 0; i < x.suppressedCount; ++i)
    {
        const auto& p = x.suppressed[static_cast<std::size_t> (i)];
        const auto& q = y.suppressed[static_cast<std::size_t> (i)];

        if (! (sameBits (p.absoluteStep, q.absoluteStep) && sameBits (p.stepLength, q.stepLength)
               && sameBits (p.positionQuarterNotes, q.positionQuarterNotes)))
            return false;
    }

    return true;
}

// Takes up to 64 events from each track, which is why the tracks are not const. Events taken here
// are gone for later readers, so a second call compares the next ones.
inline bool sameRecorderEvents (TrackEngine& a, TrackEngine& b)
{
    std::array<RecorderEvent, 64> x {}, y {};
    const auto count = a.drainRecorderEvents (x.data(), static_cast<int> (x.size()));

    // b is drained before any event is compared, so both tracks have been read even when the
    // result is false.
    if (b.drainRecorderEvents (y.data(), static_cast<int> (y.size())) != count)
        return false;

    for (size_t i = 0; i < static_cast<size_t> (count); ++i)
    {
        const auto& p = x[i];
        const auto& q = y[i];

        if (! (p.kind == q.kind && p.mode == q.mode && p.note == q.note && p.velocity == q.velocity && p.timed == q.timed
               && sameBits (p.positionQuarterNotes, q.positionQuarterNotes)
               && sameBits (p.stepLengthQuarterNotes, q.stepLengthQuarterNotes) && p.pass == q.pass
               && p.transportGeneration == q.transportGeneration && p.absoluteStep == q.absoluteStep && p.step == q.step))
            return false;
    }

    return true;
}
} // namespace quenova::test
