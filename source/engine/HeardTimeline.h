#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quenova
{
/** The recent transport history of one track, as stretches of blocks with continuous timing,
    so the recorder can map a note back to the position that was audible when it was played
    (the sound reaches the speakers one heard latency after it is rendered).

    Audio thread only (and the engine's prepare/release/reset while it does not process).
    A fixed ring of 256 segments: appending to a full ring drops the oldest and remembers that
    it overflowed. Nothing allocates.
*/
struct HeardTimeline
{
    static constexpr int capacity = 256;
    /** How far, in quarter notes, a block may start from where the newest segment's timing puts it
        and still extend that segment.
    */
    static constexpr double positionTolerance = 1.0e-7;

    struct Segment
    {
        std::int64_t startSample = 0;   // on the engine's timeline sample counter
        std::int64_t endSample = 0;     // exclusive
        bool positional = false;        // valid, playing position; false segments carry no musical time
        double startPpq = 0.0;          // quarter notes from the pattern origin at startSample
        double samplesPerQuarter = 0.0;
        double stepLength = 0.0;        // quarter notes
        double wrapTolerance = 0.0;     // quarter notes
        bool loopActive = false;
        double loopStart = 0.0;         // quarter notes from the pattern origin
        double loopEnd = 0.0;
        std::int32_t pass = 0;
        std::int32_t previousPass = 0;
        std::int32_t transportGeneration = 0;
        double loopOffset = 0.0;        // quarter notes added at every wrap
        bool afterWrap = false;

        /** Positional, looping, and the loop end lies strictly inside the segment. */
        bool crossesLoopEnd() const noexcept;
    };

    /** Whether `next`, which starts where `last` ends, may extend `last`: the same musical
        context and a position that runs on without a jump. `continuous` says the block
        continues the last one without a wrap.
    */
    static bool joins (const Segment& last, const Segment& next, bool continuous) noexcept;

    /** Extends the newest segment with `next` when they join, else appends it. Empty segments
        are ignored.
    */
    void add (const Segment& next, bool continuous) noexcept;

    /** A positional block with no host loop, continuing the last block without a wrap: the
        fields its segment would hold that can differ from the newest segment's (the loop ones
        are all off).
    */
    struct Continuation
    {
        std::int64_t startSample = 0;
        std::int64_t endSample = 0;
        double startPpq = 0.0;
        double samplesPerQuarter = 0.0;
        double quarterNotesPerSample = 0.0;   // 1 / samplesPerQuarter, as divided
        double stepLength = 0.0;
        double wrapTolerance = 0.0;
        std::int32_t pass = 0;
        std::int32_t previousPass = 0;
        std::int32_t transportGeneration = 0;
        double loopOffset = 0.0;
        bool afterWrap = false;
    };

    /** add (segment, true) for such a block where the segment would extend the newest one: does
        just that and returns true. Returns false, having changed nothing, where add() must run
        (to append, or to pass over an empty block). The same join test as joins(), without the
        loop cases that two segments without a loop never meet, and with no segment filled in.
    */
    bool extendByContinuation (const Continuation&) noexcept;

    /** joins()'s position test for a block starting `samples` after a segment that starts at
        `startPpq`, decided from the product with `quarterNotesPerSample` where it can be: +1 when
        the block surely starts within the tolerance of where the segment's timing puts it, -1
        when surely not, 0 when only joins()'s division can tell.
    */
    static int continuationVerdict (double startPpq, double samples, double quarterNotesPerSample,
                                    double nextStartPpq) noexcept
    {
        // The reciprocal, the product, the sum and the difference each round once where joins()
        // rounds the quotient, the sum and the difference: the distance moves by under 8 units of
        // 2^-53 times the sizes involved. The margin is twice that, plus a tolerance-sized term
        // that covers rounding the two bounds themselves and results below the normal range.
        const auto quotient = samples * quarterNotesPerSample;
        const auto distance = std::abs (startPpq + quotient - nextStartPpq);
        const auto margin = 0x1p-49 * (std::abs (startPpq) + std::abs (quotient) + distance + positionTolerance);

        if (distance > positionTolerance + margin)
            return -1;

        return distance <= positionTolerance - margin ? 1 : 0;
    }

    /** A distance up to which continuationVerdict() answers +1 for a segment starting at
        `startPpq`, as long as the product stays within 0 and `quotientBound`: its margin at the
        largest product and distance it then sees, doubled to cover the rounding of the sums.
        Negative where no distance is sure.
    */
    static double surelyJoiningDistance (double startPpq, double quotientBound) noexcept
    {
        return positionTolerance - 0x1p-48 * (std::abs (startPpq) + quotientBound + 2.0 * positionTolerance);
    }

    /** Extends the newest segment, which is not positional, to `endSample`: what add() does with
        a following segment that is not positional either and starts where it ends.
    */
    void extendNewest (std::int64_t endSample) noexcept;

    /** The logical index (0 oldest .. count - 1 newest) of the segment holding `sample`,
        searching from the newest; the oldest when the sample lies before every segment and the
        ring has overflowed; -1 when none.
    */
    int find (std::int64_t sample) const noexcept;

    const Segment& at (int logicalIndex) const noexcept;

    /** Starts fetching the newest segment into the cache, for an add() or an extension soon
        after: it lies anywhere in the ring, and is usually the one slow memory read of a block.
    */
    void prefetchNewest() const noexcept
    {
        if (count > 0)
            __builtin_prefetch (&segments[static_cast<std::size_t> (newestSlot())]);
    }

    /** The ring slot of the newest segment, -1 when there is none. */
    int newestSlot() const noexcept { return count > 0 ? (start + count - 1) % capacity : -1; }

    int size() const noexcept { return count; }
    void clear() noexcept;

    std::array<Segment, capacity> segments {};
    int start = 0;
    int count = 0;
    bool overflowed = false;
};
} // namespace quenova
