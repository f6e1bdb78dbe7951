/*
 * Merges the blocks of a track into timed segments and looks samples up in them again. add() takes
 * a block and either lengthens the newest segment, when joins() agrees, or writes a new one after
 * it. extendByContinuation() and extendNewest() only ever lengthen, and the first returns false
 * when add() has to run instead. All of them rely on start and count to say which slots are in
 * use. Blocks have to arrive in ascending sample order, because find() gives up at the first gap
 * it meets going back.
 */
#include "engine/HeardTimeline.h"

#include <cmath>

namespace quenova
{
namespace
{
// With start 250, logical index 10 lands in slot 260 % 256 = 4. The sum must not be negative, or
// the cast would give a huge index.
std::size_t slotIndex (int start, int logicalIndex) noexcept
{
    return static_cast<std::size_t> ((start + logicalIndex) % HeardTimeline::capacity);
}
} // namespace

bool HeardTimeline::Segment::crossesLoopEnd() const noexcept
{
    if (! positional || ! loopActive || ! (samplesPerQuarter > 0.0))
        return false;

    const auto endPpq = startPpq + static_cast<double> (endSample - startSample) / samplesPerQuarter;
    // Both comparisons are strict: from 3.5 to 4.5 quarter notes a loop end at 4 is crossed, one
    // at 4.5 is not.
    return startPpq < loopEnd && loopEnd < endPpq;
}

bool HeardTimeline::joins (const Segment& last, const Segment& next, bool continuous) noexcept
{
    if (! last.positional || ! next.positional)
        return ! last.positional && ! next.positional;

    if (! continuous)
        return false;

    // Exact comparisons: a segment holds blocks of one unchanged musical context.
    if (last.samplesPerQuarter != next.samplesPerQuarter || last.stepLength != next.stepLength
        || last.loopActive != next.loopActive || last.loopStart != next.loopStart || last.loopEnd != next.loopEnd
        || last.pass != next.pass || last.previousPass != next.previousPass
        || last.transportGeneration != next.transportGeneration || last.loopOffset != next.loopOffset
        || last.afterWrap != next.afterWrap)
        return false;

    if (last.crossesLoopEnd() || next.crossesLoopEnd())
        return false;

    // Passing the loop end without wrapping starts a segment of its own.
    if (next.loopActive && last.startPpq < next.loopEnd && next.startPpq >= next.loopEnd)
        return false;

    // Projected from the start of the whole segment, not from the previous block, so small errors
    // cannot add up unnoticed over many blocks.
    const auto expected = last.startPpq + static_cast<double> (next.startSample - last.startSample) / last.samplesPerQuarter;
    return std::abs (expected - next.startPpq) <= positionTolerance;
}

void HeardTimeline::add (const Segment& next, bool continuous) noexcept
{
    if (next.endSample <= next.startSample)
        return;

    if (count > 0)
    {
        auto& newest = segments[static_cast<std::size_t> (newestSlot())];

        if (newest.endSample == next.startSample && joins (newest, next, continuous))
        {
            newest.endSample = next.endSample;
            // joins() does not compare this field, so a merged segment carries the value of its
            // latest block.
            newest.wrapTolerance = next.wrapTolerance;
            return;
        }
    }

    // Moving start on frees exactly the slot that the write below then fills. The flag stays set
    // until clear().
    if (count == capacity)
    {
        start = (start + 1) % capacity;
        --count;
        overflowed = true;
    }

    segments[slotIndex (start, count)] = next;
    ++count;
}

bool HeardTimeline::extendByContinuation (const Continuation& next) noexcept
{
    // The count is tested first because newestSlot() is -1 for an empty ring.
    if (count == 0 || next.endSample <= next.startSample)
        return false;

    auto& newest = segments[static_cast<std::size_t> (newestSlot())];

    if (newest.endSample != next.startSample || ! newest.positional || newest.loopActive || newest.loopStart != 0.0
        || newest.loopEnd != 0.0 || newest.samplesPerQuarter != next.samplesPerQuarter
        || newest.stepLength != next.stepLength || newest.pass != next.pass || newest.previousPass != next.previousPass
        || newest.transportGeneration != next.transportGeneration || newest.loopOffset != next.loopOffset
        || newest.afterWrap != next.afterWrap)
        return false;

    // joins()'s position test, decided from a product where it can be: only a distance within the
    // margin of the tolerance's edge (or not a number) needs the division.
    const auto samples = static_cast<double> (next.startSample - newest.startSample);
    const auto verdict = continuationVerdict (newest.startPpq, samples, next.quarterNotesPerSample, next.startPpq);

    if (verdict < 0)
        return false;

    if (verdict == 0)
    {
        const auto expected = newest.startPpq + samples / newest.samplesPerQuarter;

        // Written as a negation so that a distance that is not a number is turned down, as in
        // joins().
        if (! (std::abs (expected - next.startPpq) <= positionTolerance))
            return false;
    }

    newest.endSample = next.endSample;
    newest.wrapTolerance = next.wrapTolerance;
    return true;
}

// Needs at least one segment; the caller has to make sure of that.
void HeardTimeline::extendNewest (std::int64_t endSample) noexcept
{
    auto& newest = segments[static_cast<std::size_t> (newestSlot())];
    newest.endSample = endSample;
    newest.wrapTolerance = 0.0;
}

int HeardTimeline::find (std::int64_t sample) const noexcept
{
    for (int i = count - 1; i >= 0; --i)
    {
        const auto& segment = at (i);

        if (sample >= segment.startSample && sample < segment.endSample)
            return i;

        if (sample >= segment.endSample)
            return -1;   // a gap: segments only grow in time
    }

    // Older history was dropped, so the oldest segment left is the nearest answer.
    if (count > 0 && overflowed && sample < at (0).startSample)
        return 0;

    return -1;
}

const HeardTimeline::Segment& HeardTimeline::at (int logicalIndex) const noexcept
{
    return segments[slotIndex (start, logicalIndex)];
}

void HeardTimeline::clear() noexcept
{
    start = 0;
    count = 0;
    overflowed = false;
}
} // namespace quenova
