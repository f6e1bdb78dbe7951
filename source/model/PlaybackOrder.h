#pragma once

#include "model/StepMask.h"
#include "model/StepVocabulary.h"
#include <array>
#include <cstdint>

namespace quenova
{
class PlaybackOrderShuffleCache;

/** Which pattern step (the source step) sounds at each absolute step, the number of steps
    elapsed since the pattern origin: floor (position in quarter notes / step length).

    Four modes: forward, backward, a new shuffle on every pass and one fixed shuffle. The
    shuffles are keyed bijections, so every pass of a random order plays each step of the
    pattern exactly once, and a saved seed replays the same order.

    Because a change of mode, seed or length takes effect only from a later step on, the
    order carries a short history: the header (mode, length, seed) describes the order
    before any change, and up to 256 segments each govern the steps from their own start on.
    The writer (the track engine, on the audio thread) keeps the used segments in strictly
    increasing order of start, appends one only when mode, seed or length change, and folds
    the oldest into the header when a 257th would be needed.

    A fixed-size value without heap memory. Every function here is pure and real-time safe:
    no allocation, no lock, bounded work (a binary search over at most 256 segments and at
    most 256 shuffle rounds).
*/
struct PlaybackOrder
{
    static constexpr int maxSegments = 256;
    static constexpr int maxLength = 256;
    static constexpr std::uint16_t defaultLength = 32;

    struct Segment
    {
        std::int64_t startAbsoluteStep = 0;   // the first absolute step it governs
        std::uint64_t seed = 0;
        PlaybackMode mode = PlaybackMode::forward;
        std::uint16_t length = defaultLength;
    };

    // Audio thread (and any other: everything here is pure)

    /** The source step 0..length - 1 sounding at absolute step k; k may be negative. */
    int sourceStepForAbsoluteStep (long long absoluteStep) const noexcept;

    /** The same, with the shuffle that `shuffles` keeps when it is the one needed; else the
        shuffle is made and kept there in its place. A null `shuffles` is the call above.
    */
    int sourceStepForAbsoluteStep (long long absoluteStep, PlaybackOrderShuffleCache* shuffles) const noexcept;

    /** The source step of the first of absoluteStep, absoluteStep - 1, ... (at most stepCount
        steps, never below the lowest int64) whose source step is in `steps`, with that absolute
        step in foundAbsoluteStep; -1 when none is.

        The same answer as asking sourceStepForAbsoluteStep step by step, at a fraction of the
        cost: it works through whole stretches that share one pass and one segment, finds a
        forward or backward stretch's step with bit arithmetic and a shuffled stretch's by
        undoing the shuffle of each step in `steps`. A pass whose shuffle `shuffles` keeps is
        traced with it; the search never changes what `shuffles` keeps.
    */
    int findLatestSourceStep (StepMask steps, long long absoluteStep, long long stepCount,
                              long long& foundAbsoluteStep, const PlaybackOrderShuffleCache* shuffles = nullptr) const noexcept;

    /** The same forward: the first of absoluteStep, absoluteStep + 1, ... (at most stepCount
        steps, never beyond the highest int64) whose source step is in `steps`.
    */
    int findEarliestSourceStep (StepMask steps, long long absoluteStep, long long stepCount,
                                long long& foundAbsoluteStep, const PlaybackOrderShuffleCache* shuffles = nullptr) const noexcept;

    /** The seed of the last used segment, else the header's: the seed that new steps shuffle
        with, and the seed of the step probability draw.
    */
    std::uint64_t seedForNewSteps() const noexcept;

    /** The keyed shuffle of `position` (expected in 0..length - 1) for one pass `cycle`.
        Over all positions 0..length - 1 the results are a permutation of them.
    */
    static int permutePosition (int position, long long cycle, unsigned long long seed, int length) noexcept;

    /** A stored length as it is read: 0 and 1 give 1, anything above 256 gives 256. */
    static constexpr int readLength (int storedLength) noexcept
    {
        return storedLength < 1 ? 1 : (storedLength > maxLength ? maxLength : storedLength);
    }

    PlaybackMode mode = PlaybackMode::forward;   // before the first segment
    std::uint16_t length = defaultLength;        // before the first segment
    std::uint64_t seed = 0;                      // before the first segment
    // Beside the header: an order of no segments is read from this line alone.
    std::uint64_t segmentCount = 0;              // 0..256 in use
    std::array<Segment, maxSegments> segments {};
};
} // namespace quenova
