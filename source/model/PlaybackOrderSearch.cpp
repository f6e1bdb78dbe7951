#include "model/PlaybackOrder.h"

#include "model/PlaybackOrderShuffle.h"
#include <algorithm>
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

/** The highest (latest) or lowest (earliest) position in lo..hi of one shuffled pass whose
    source step is in `steps` (restricted to 0..n - 1), with that source step; -1 when none is.
    A few positions are tried first, which finds a dense set at once; then each member of a
    sparse set is traced back to its position.
*/
int shuffledPositionIn (const StepMask& steps, int lo, int hi, long long cycle, std::uint64_t seed, int n,
                        SearchDirection direction, int& source) noexcept
{
    // Tracing a member back costs about what trying one position does: a set of up to 16 members
    // is traced at once, a larger one is likely met within the first 16 positions.
    auto members = 0;

    for (int word = 0; word < StepMask::wordCount && word * StepMask::stepsPerWord < n; ++word)
    {
        auto bits = steps.words[static_cast<std::size_t> (word)];

        if (const auto beyond = n - word * StepMask::stepsPerWord; beyond < StepMask::stepsPerWord)
            bits &= (std::uint32_t { 1 } << beyond) - 1u;

        members += std::popcount (bits);
    }

    if (members == 0)
        return -1;

    const bool smallDomain = n <= 32;
    const auto rounds = makeShuffleRounds (cycle, seed, smallDomain);
    const int maxWalk = smallDomain ? 32 : 256;
    const auto domainSize = static_cast<std::uint32_t> (n);
    const auto latest = direction == SearchDirection::latest;
    const auto stride = latest ? -1 : 1;

    constexpr int largestTracedSet = 16;
    auto tries = members <= largestTracedSet ? 0 : 16;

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

    const InverseShuffle inverse (rounds);
    auto best = -1;
    auto bestSource = -1;
    auto traced = true;

    for (int word = 0; word < StepMask::wordCount && word * StepMask::stepsPerWord < n && traced; ++word)
    {
        for (auto bits = steps.words[static_cast<std::size_t> (word)]; bits != 0; bits &= bits - 1u)
        {
            const auto s = word * StepMask::stepsPerWord + std::countr_zero (bits);

            if (s >= n)
                break;

            const auto position = inverse.positionOf (static_cast<std::uint32_t> (s), domainSize, maxWalk);

            if (position < 0)
            {
                traced = false;
                break;
            }

            if (position >= untriedLo && position <= untriedHi
                && (best < 0 || (latest ? position > best : position < best)))
            {
                best = position;
                bestSource = s;
            }
        }
    }

    if (traced)
    {
        source = bestSource;
        return best;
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
} // namespace

int PlaybackOrder::findLatestSourceStep (StepMask steps, long long absoluteStep, long long stepCount,
                                         long long& foundAbsoluteStep) const noexcept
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
    {
        for (auto a = absoluteStep;; --a)
        {
            if (const auto source = sourceStepForAbsoluteStep (a); steps.test (source))
            {
                foundAbsoluteStep = a;
                return source;
            }

            if (--remaining == 0)
                return -1;
        }
    }

    auto a = absoluteStep;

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
        auto found = -1;
        auto source = -1;

        switch (inForce.mode)
        {
            case PlaybackMode::backward:
                source = lowestStepIn (steps, n - 1 - hi, n - 1 - lo);
                found = source < 0 ? -1 : n - 1 - source;
                break;
            case PlaybackMode::random:
                found = shuffledPositionIn (steps, lo, hi, pass, inForce.seed, n, SearchDirection::latest, source);
                break;
            case PlaybackMode::randomFixed:
                found = shuffledPositionIn (steps, lo, hi, 0, inForce.seed, n, SearchDirection::latest, source);
                break;
            case PlaybackMode::forward:
            default:
                source = highestStepIn (steps, lo, hi);
                found = source;
                break;
        }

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
                                           long long& foundAbsoluteStep) const noexcept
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
    {
        for (auto a = absoluteStep;; ++a)
        {
            if (const auto source = sourceStepForAbsoluteStep (a); steps.test (source))
            {
                foundAbsoluteStep = a;
                return source;
            }

            if (--remaining == 0)
                return -1;
        }
    }

    auto a = absoluteStep;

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
        auto found = -1;
        auto source = -1;

        switch (inForce.mode)
        {
            case PlaybackMode::backward:
                source = highestStepIn (steps, n - 1 - hi, n - 1 - lo);
                found = source < 0 ? -1 : n - 1 - source;
                break;
            case PlaybackMode::random:
                found = shuffledPositionIn (steps, lo, hi, pass, inForce.seed, n, SearchDirection::earliest, source);
                break;
            case PlaybackMode::randomFixed:
                found = shuffledPositionIn (steps, lo, hi, 0, inForce.seed, n, SearchDirection::earliest, source);
                break;
            case PlaybackMode::forward:
            default:
                source = lowestStepIn (steps, lo, hi);
                found = source;
                break;
        }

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
