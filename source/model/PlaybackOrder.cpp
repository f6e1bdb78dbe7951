#include "model/PlaybackOrder.h"

#include "model/SplitMix64.h"
#include <algorithm>
#include <bit>
#include <limits>

namespace quenova
{
namespace
{
/** The parameters of one keyed shuffle: its bit domain and its four rounds. */
struct ShuffleRounds
{
    int widthBits;
    std::uint32_t mask;
    std::array<std::uint32_t, 4> add;
    std::array<std::uint32_t, 4> mul;
    std::array<int, 4> rot;
};

ShuffleRounds makeShuffleRounds (long long cycle, std::uint64_t seed, bool smallDomain) noexcept
{
    std::array<std::uint64_t, 4> keys {};
    keys[0] = splitmix64 (splitmix64 (seed ^ splitmix64 (static_cast<std::uint64_t> (cycle))));

    for (std::size_t r = 1; r < keys.size(); ++r)
        keys[r] = mix64 (keys[r - 1] + splitMix64Increment + r);

    ShuffleRounds rounds {};
    rounds.widthBits = smallDomain ? 5 : 8;
    rounds.mask = smallDomain ? 31u : 255u;

    for (std::size_t r = 0; r < keys.size(); ++r)
    {
        const auto key = keys[r];

        if (smallDomain)
        {
            rounds.add[r] = static_cast<std::uint32_t> (key & 31u);
            rounds.mul[r] = static_cast<std::uint32_t> ((key >> 5) & 31u) | 1u;
            rounds.rot[r] = static_cast<int> ((key >> 10) & 3u) + 1;
        }
        else
        {
            rounds.add[r] = static_cast<std::uint32_t> (key & 255u);
            rounds.mul[r] = static_cast<std::uint32_t> ((key >> 8) & 255u) | 1u;
            rounds.rot[r] = static_cast<int> ((key >> 16) % 7u) + 1;
        }
    }

    return rounds;
}

std::uint32_t rotateLeft (std::uint32_t y, int bits, const ShuffleRounds& rounds) noexcept
{
    return ((y << bits) | (y >> (rounds.widthBits - bits))) & rounds.mask;
}

/** One application of the shuffle; a bijection of the domain because every multiplier is
    odd and every other step (add, xor-shift, rotate) is invertible.
*/
std::uint32_t applyShuffle (std::uint32_t x, const ShuffleRounds& rounds) noexcept
{
    auto y = ((x + rounds.add[0]) * rounds.mul[0]) & rounds.mask;
    y ^= y >> 1;

    for (std::size_t r = 1; r < 4; ++r)
    {
        y = ((rotateLeft (y, rounds.rot[r - 1], rounds) + rounds.add[r]) * rounds.mul[r]) & rounds.mask;
        y ^= y >> 1;
    }

    return rotateLeft (y, rounds.rot[3], rounds);
}

/** The cycle walk from `position` (below n) to the first shuffled value below n; -1 when the
    walk is cut off, which a position below n never is: its orbit returns to it within the
    domain's size.
*/
int walkShuffle (std::uint32_t position, const ShuffleRounds& rounds, std::uint32_t n, int maxWalk) noexcept
{
    auto x = position & rounds.mask;

    for (int walk = 0; walk < maxWalk; ++walk)
    {
        x = applyShuffle (x, rounds);

        if (x < n)
            return static_cast<int> (x);
    }

    return -1;
}

/** The inverse of applyShuffle, for finding where a source step sits in a shuffled pass. */
struct InverseShuffle
{
    explicit InverseShuffle (const ShuffleRounds& r) noexcept : rounds (r)
    {
        for (std::size_t i = 0; i < inverseMul.size(); ++i)
        {
            // Newton's iteration doubles the correct low bits; an odd m is its own inverse mod 8.
            auto inverse = rounds.mul[i];
            inverse *= 2u - rounds.mul[i] * inverse;
            inverse *= 2u - rounds.mul[i] * inverse;
            inverseMul[i] = inverse & rounds.mask;
        }
    }

    std::uint32_t rotateRight (std::uint32_t y, int bits) const noexcept
    {
        return rotateLeft (y, rounds.widthBits - bits, rounds);
    }

    /** Undoes y ^= y >> 1 over at most 8 bits. */
    static std::uint32_t undoXorShift (std::uint32_t y) noexcept
    {
        y ^= y >> 1;
        y ^= y >> 2;
        y ^= y >> 4;
        return y;
    }

    std::uint32_t apply (std::uint32_t z) const noexcept
    {
        auto y = rotateRight (z, rounds.rot[3]);

        for (std::size_t r = 3; r >= 1; --r)
        {
            y = ((undoXorShift (y) * inverseMul[r]) - rounds.add[r]) & rounds.mask;
            y = rotateRight (y, rounds.rot[r - 1]);
        }

        return ((undoXorShift (y) * inverseMul[0]) - rounds.add[0]) & rounds.mask;
    }

    /** The position whose cycle walk ends on `source` (below n); -1 when the walk back does not
        reach one within maxWalk steps.
    */
    int positionOf (std::uint32_t source, std::uint32_t n, int maxWalk) const noexcept
    {
        auto y = source & rounds.mask;

        for (int walk = 0; walk < maxWalk; ++walk)
        {
            y = apply (y);

            if (y < n)
                return static_cast<int> (y);
        }

        return -1;
    }

    const ShuffleRounds& rounds;
    std::array<std::uint32_t, 4> inverseMul {};
};

/** The order in force at one absolute step and where it began. */
struct OrderInForce
{
    PlaybackMode mode;
    int length;
    std::uint64_t seed;
    bool bounded;              // false: the header, in force since forever
    long long startAbsoluteStep;
    bool ends;                 // false: in force for ever after
    long long nextStartAbsoluteStep;
};

OrderInForce findOrderInForce (const PlaybackOrder& order, long long absoluteStep) noexcept
{
    OrderInForce inForce { order.mode, static_cast<int> (order.length), order.seed, false, 0, false, 0 };

    // A count beyond the array can only come from a damaged value; never read past it.
    const auto usedSegments = static_cast<std::size_t> (std::min<std::uint64_t> (order.segmentCount,
                                                                                 PlaybackOrder::maxSegments));

    if (usedSegments > 0)
    {
        std::size_t low = 0;
        std::size_t high = usedSegments;

        while (low < high)
        {
            const auto middle = low + (high - low) / 2;

            if (order.segments[middle].startAbsoluteStep > absoluteStep)
                high = middle;
            else
                low = middle + 1;
        }

        if (low > 0)
        {
            const auto& segment = order.segments[low - 1];
            inForce = { segment.mode, segment.length, segment.seed, true, segment.startAbsoluteStep, false, 0 };
        }

        if (low < usedSegments)
        {
            inForce.ends = true;
            inForce.nextStartAbsoluteStep = order.segments[low].startAbsoluteStep;
        }
    }

    return inForce;
}

/** Floor division of an absolute step into its pass and its position within the pass. */
void splitIntoPass (long long absoluteStep, long long n, long long& pass, long long& position) noexcept
{
    position = absoluteStep % n;
    pass = absoluteStep / n;

    if (position < 0)
    {
        position += n;
        --pass;
    }
}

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

int PlaybackOrder::sourceStepForAbsoluteStep (long long absoluteStep) const noexcept
{
    const auto inForce = findOrderInForce (*this, absoluteStep);
    const long long n = readLength (inForce.length);

    // Floor division: positions count from the absolute origin, also before it.
    long long pass = 0;
    long long position = 0;
    splitIntoPass (absoluteStep, n, pass, position);

    const auto p = static_cast<int> (position);
    const auto lengthSteps = static_cast<int> (n);

    switch (inForce.mode)
    {
        case PlaybackMode::backward:    return lengthSteps - 1 - p;
        case PlaybackMode::random:      return permutePosition (p, pass, inForce.seed, lengthSteps);
        case PlaybackMode::randomFixed: return permutePosition (p, 0, inForce.seed, lengthSteps);
        case PlaybackMode::forward:
        default:                        return p;
    }
}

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

std::uint64_t PlaybackOrder::seedForNewSteps() const noexcept
{
    const auto usedSegments = std::min<std::uint64_t> (segmentCount, maxSegments);
    return usedSegments > 0 ? segments[static_cast<std::size_t> (usedSegments - 1)].seed : seed;
}

int PlaybackOrder::permutePosition (int position, long long cycle, unsigned long long seed, int length) noexcept
{
    const auto n = static_cast<std::uint32_t> (std::clamp (length, 1, maxLength));
    const bool smallDomain = length <= 32;
    const auto rounds = makeShuffleRounds (cycle, seed, smallDomain);
    const int maxWalk = smallDomain ? 32 : 256;

    // Cycle walking: π permutes the whole domain, so from a position below n the walk
    // meets a value below n again within one orbit.
    if (const auto source = walkShuffle (static_cast<std::uint32_t> (position), rounds, n, maxWalk); source >= 0)
        return source;

    // Only a position outside the pattern gets here: keep the walk's last value, as before.
    auto x = static_cast<std::uint32_t> (position) & rounds.mask;

    for (int walk = 0; walk < maxWalk; ++walk)
        x = applyShuffle (x, rounds);

    const auto modulus = n & 255u;
    return static_cast<int> (modulus == 0 ? x : x % modulus);
}
} // namespace quenova
