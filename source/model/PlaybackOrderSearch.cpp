#include "model/PlaybackOrder.h"

#include "model/PlaybackOrderShuffle.h"
#include "model/PlaybackOrderShuffleCache.h"
#include <algorithm>
#include <array>
#include <bit>
#include <limits>

namespace quenova
{
using namespace playback_order_detail;

namespace
{
/** The highest step in lo..hi (within 0..255) that is in `steps`, else -1. */
int highestStepIn (const StepMask& steps, int lo, int hi) noexcept
{
    for (int word = hi / StepMask::stepsPerWord; word >= 0 && word >= lo / StepMask::stepsPerWord; --word)
    {
        const auto first = word * StepMask::stepsPerWord;
        auto bits = steps.words[static_cast<std::size_t> (word)];

        if (hi < first + 31)
            bits &= (std::uint32_t { 2 } << (hi - first)) - 1u;

        if (lo > first)
            bits &= ~((std::uint32_t { 1 } << (lo - first)) - 1u);

        if (bits != 0)
            return first + 31 - std::countl_zero (bits);
    }

    return -1;
}

/** The lowest step in lo..hi (within 0..255) that is in `steps`, else -1. */
int lowestStepIn (const StepMask& steps, int lo, int hi) noexcept
{
    for (int word = lo / StepMask::stepsPerWord; word < StepMask::wordCount && word <= hi / StepMask::stepsPerWord; ++word)
    {
        const auto first = word * StepMask::stepsPerWord;
        auto bits = steps.words[static_cast<std::size_t> (word)];

        if (hi < first + 31)
            bits &= (std::uint32_t { 2 } << (hi - first)) - 1u;

        if (lo > first)
            bits &= ~((std::uint32_t { 1 } << (lo - first)) - 1u);

        if (bits != 0)
            return first + std::countr_zero (bits);
    }

    return -1;
}

enum class SearchDirection { latest, earliest };

/** Tracing a member back costs about what trying one position does: a set of up to 16 members
    is traced at once, a larger one is likely met within the first 16 positions.
*/
constexpr int tracedSetLimit = 16;

/** The bits set in x. std::popcount is a library call where the build does not assume the
    popcnt instruction, and the shuffled search counts a set on every stretch.
*/
constexpr int countBits (std::uint32_t x) noexcept
{
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0Fu;
    return static_cast<int> ((x * 0x01010101u) >> 24);
}

/** What one search keeps from stretch to stretch: the set's members within the pattern
    length last asked for, and the shuffle last made. Most stretches of a search share their
    length, and a fixed shuffle is the same in every pass. A shuffle the caller's cache already
    keeps (most often the pass under the playhead) is read from there and never made again.
*/
class SearchMemo
{
public:
    SearchMemo (const StepMask& s, const PlaybackOrderShuffleCache* callerShuffles) noexcept
        : steps (s), kept (callerShuffles) {}

    /** The members of the set below n; up to tracedSetLimit of them are also listed. */
    int membersBelow (int n) noexcept
    {
        if (n != membersLength)
        {
            members = 0;

            for (int word = 0; word < StepMask::wordCount && word * StepMask::stepsPerWord < n; ++word)
            {
                auto bits = steps.words[static_cast<std::size_t> (word)];

                if (const auto beyond = n - word * StepMask::stepsPerWord; beyond < StepMask::stepsPerWord)
                    bits &= (std::uint32_t { 1 } << beyond) - 1u;

                const auto wordMembers = countBits (bits);

                if (members + wordMembers <= tracedSetLimit)
                    for (; bits != 0; bits &= bits - 1u)
                        listed[static_cast<std::size_t> (members++)] = word * StepMask::stepsPerWord + std::countr_zero (bits);
                else
                    members += wordMembers;
            }

            membersLength = n;
        }

        return members;
    }

    /** The members below the length last counted, when there are at most tracedSetLimit. */
    int listedMember (int index) const noexcept { return listed[static_cast<std::size_t> (index)]; }

    const ShuffleRounds& roundsFor (long long cycle, std::uint64_t seed, bool smallDomain) noexcept
    {
        if (kept != nullptr)
            if (const auto* rounds = kept->find (cycle, seed, smallDomain))
                return *rounds;

        return made.roundsFor (cycle, seed, smallDomain);
    }

    const StepMask& steps;

private:
    int membersLength = -1;
    int members = 0;
    std::array<int, tracedSetLimit> listed {};
    const PlaybackOrderShuffleCache* kept;
    PlaybackOrderShuffleCache made;
};

/** The highest (latest) or lowest (earliest) position in lo..hi of one shuffled pass whose
    source step is in the memo's set (restricted to 0..n - 1), with that source step; -1 when
    none is. A few positions are tried first, which finds a dense set at once; then each member
    of a sparse set is traced back to its position.
*/
int shuffledPositionIn (SearchMemo& memo, int lo, int hi, long long cycle, std::uint64_t seed, int n,
                        SearchDirection direction, int& source) noexcept
{
    const auto& steps = memo.steps;

    const auto members = memo.membersBelow (n);

    if (members == 0)
        return -1;

    const bool smallDomain = n <= 32;
    const auto& rounds = memo.roundsFor (cycle, seed, smallDomain);

    const int maxWalk = smallDomain ? 32 : 256;
    const auto domainSize = static_cast<std::uint32_t> (n);
    const auto latest = direction == SearchDirection::latest;
    const auto stride = latest ? -1 : 1;

    auto tries = members <= tracedSetLimit ? 0 : 16;

    // Positions lo..hi not yet tried.
    auto untriedLo = lo;
    auto untriedHi = hi;

    for (; untriedLo <= untriedHi && tries > 0; --tries)
    {
        const auto p = latest ? untriedHi : untriedLo;
        const auto s = walkShuffle (static_cast<std::uint32_t> (p), rounds, domainSize, maxWalk);

        if (s >= 0 && steps.test (s))
        {
            source = s;
            return p;
        }

        (latest ? untriedHi : untriedLo) += stride;
    }

    if (untriedLo > untriedHi)
        return -1;

    // Every member is traced, its position kept without a branch on where it lands: which
    // members fall inside the stretch differs from pass to pass and cannot be predicted.
    const InverseShuffle inverse (rounds);
    auto best = latest ? -1 : std::numeric_limits<int>::max();
    auto bestSource = -1;
    auto traced = true;

    const auto consider = [&] (int s)
    {
        const auto position = inverse.positionOf (static_cast<std::uint32_t> (s), domainSize, maxWalk);
        traced = traced & (position >= 0);

        const auto better = latest ? position > best : position < best;
        const auto take = better & (position >= untriedLo) & (position <= untriedHi);
        best = take ? position : best;
        bestSource = take ? s : bestSource;
    };

    if (members <= tracedSetLimit)
    {
        for (int i = 0; i < members; ++i)
            consider (memo.listedMember (i));
    }
    else
    {
        for (int word = 0; word < StepMask::wordCount && word * StepMask::stepsPerWord < n; ++word)
        {
            for (auto bits = steps.words[static_cast<std::size_t> (word)]; bits != 0; bits &= bits - 1u)
            {
                if (const auto s = word * StepMask::stepsPerWord + std::countr_zero (bits); s < n)
                    consider (s);
            }
        }
    }

    if (traced)
    {
        source = bestSource;
        return bestSource < 0 ? -1 : best;
    }

    // Not reached for a valid pass; the plain walk keeps the answer exact all the same.
    for (auto p = latest ? untriedHi : untriedLo; p >= untriedLo && p <= untriedHi; p += stride)
    {
        if (const auto s = PlaybackOrder::permutePosition (p, cycle, seed, n); steps.test (s))
        {
            source = s;
            return p;
        }
    }

    return -1;
}

/** Whether the segments in use start in order, as the writer keeps them; the stretch search
    relies on it and a damaged order takes the step-by-step walk instead.
*/
bool segmentsInOrder (const PlaybackOrder& order) noexcept
{
    const auto usedSegments = static_cast<std::size_t> (std::min<std::uint64_t> (order.segmentCount,
                                                                                 PlaybackOrder::maxSegments));

    for (std::size_t i = 1; i < usedSegments; ++i)
        if (order.segments[i].startAbsoluteStep < order.segments[i - 1].startAbsoluteStep)
            return false;

    return true;
}

/** The position in lo..hi of one pass whose source step is in the memo's set and comes first in
    the search's direction (the highest position searching back, the lowest searching on), with
    that source step; -1 when none is.
*/
int positionInStretch (SearchMemo& memo, const OrderInForce& inForce, int n, long long pass, int lo, int hi,
                       SearchDirection direction, int& source) noexcept
{
    const auto& steps = memo.steps;
    const auto latest = direction == SearchDirection::latest;

    switch (inForce.mode)
    {
        case PlaybackMode::backward:
            // Position p plays source n - 1 - p: the highest position holds the lowest source.
            source = latest ? lowestStepIn (steps, n - 1 - hi, n - 1 - lo) : highestStepIn (steps, n - 1 - hi, n - 1 - lo);
            return source < 0 ? -1 : n - 1 - source;
        case PlaybackMode::random:
            return shuffledPositionIn (memo, lo, hi, pass, inForce.seed, n, direction, source);
        case PlaybackMode::randomFixed:
            return shuffledPositionIn (memo, lo, hi, 0, inForce.seed, n, direction, source);
        case PlaybackMode::forward:
        default:
            source = latest ? highestStepIn (steps, lo, hi) : lowestStepIn (steps, lo, hi);
            return source;
    }
}

/** A damaged order's search: step by step from `a`, `stride` at a time, over `remaining` steps. */
int walkStepByStep (const PlaybackOrder& order, StepMask steps, long long a, std::uint64_t remaining, long long stride,
                    long long& foundAbsoluteStep) noexcept
{
    for (;; a += stride)
    {
        if (const auto source = order.sourceStepForAbsoluteStep (a); steps.test (source))
        {
            foundAbsoluteStep = a;
            return source;
        }

        if (--remaining == 0)
            return -1;
    }
}
} // namespace

int PlaybackOrder::findLatestSourceStep (StepMask steps, long long absoluteStep, long long stepCount,
                                         long long& foundAbsoluteStep, const PlaybackOrderShuffleCache* shuffles) const noexcept
{
    if (stepCount <= 0 || steps.isEmpty())
        return -1;

    // Never below the lowest int64: at most its distance + 1 steps.
    auto remaining = static_cast<std::uint64_t> (stepCount);
    const auto distanceToLowest = static_cast<std::uint64_t> (absoluteStep)
                                - static_cast<std::uint64_t> (std::numeric_limits<long long>::min());

    if (distanceToLowest < remaining - 1)
        remaining = distanceToLowest + 1;

    if (! segmentsInOrder (*this))
        return walkStepByStep (*this, steps, absoluteStep, remaining, -1, foundAbsoluteStep);

    auto a = absoluteStep;
    SearchMemo memo (steps, shuffles);

    while (remaining > 0)
    {
        // One stretch: the steps from a back to the start of its pass, of its segment or of the
        // search, whichever comes first. Positions hi down to lo.
        const auto inForce = findOrderInForce (*this, a);
        const auto n = readLength (inForce.length);
        long long pass = 0;
        long long position = 0;
        splitIntoPass (a, n, pass, position);

        auto count = std::min (static_cast<std::uint64_t> (position) + 1, remaining);

        if (const auto sinceStart = static_cast<std::uint64_t> (a) - static_cast<std::uint64_t> (inForce.startAbsoluteStep);
            inForce.bounded && sinceStart < count - 1)
            count = sinceStart + 1;

        const auto hi = static_cast<int> (position);
        const auto lo = hi - static_cast<int> (count) + 1;
        auto source = -1;
        const auto found = positionInStretch (memo, inForce, n, pass, lo, hi, SearchDirection::latest, source);

        if (found >= 0)
        {
            foundAbsoluteStep = a - (hi - found);
            return source;
        }

        remaining -= count;

        if (remaining == 0)
            break;

        a -= static_cast<long long> (count);
    }

    return -1;
}

int PlaybackOrder::findEarliestSourceStep (StepMask steps, long long absoluteStep, long long stepCount,
                                           long long& foundAbsoluteStep, const PlaybackOrderShuffleCache* shuffles) const noexcept
{
    if (stepCount <= 0 || steps.isEmpty())
        return -1;

    // Never beyond the highest int64: at most its distance + 1 steps.
    auto remaining = static_cast<std::uint64_t> (stepCount);
    const auto distanceToHighest = static_cast<std::uint64_t> (std::numeric_limits<long long>::max())
                                 - static_cast<std::uint64_t> (absoluteStep);

    if (distanceToHighest < remaining - 1)
        remaining = distanceToHighest + 1;

    if (! segmentsInOrder (*this))
        return walkStepByStep (*this, steps, absoluteStep, remaining, +1, foundAbsoluteStep);

    auto a = absoluteStep;
    SearchMemo memo (steps, shuffles);

    while (remaining > 0)
    {
        // One stretch: the steps from a on to the end of its pass, of its segment or of the
        // search, whichever comes first. Positions lo up to hi.
        const auto inForce = findOrderInForce (*this, a);
        const auto n = readLength (inForce.length);
        long long pass = 0;
        long long position = 0;
        splitIntoPass (a, n, pass, position);

        auto count = std::min (static_cast<std::uint64_t> (n - position), remaining);

        if (const auto untilNext = static_cast<std::uint64_t> (inForce.nextStartAbsoluteStep) - static_cast<std::uint64_t> (a);
            inForce.ends && untilNext < count)
            count = untilNext;

        const auto lo = static_cast<int> (position);
        const auto hi = lo + static_cast<int> (count) - 1;
        auto source = -1;
        const auto found = positionInStretch (memo, inForce, n, pass, lo, hi, SearchDirection::earliest, source);

        if (found >= 0)
        {
            foundAbsoluteStep = a + (found - lo);
            return source;
        }

        remaining -= count;

        if (remaining == 0)
            break;

        a += static_cast<long long> (count);
    }

    return -1;
}
} // namespace quenova
