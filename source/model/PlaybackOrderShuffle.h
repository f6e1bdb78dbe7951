#pragma once

#include "model/PlaybackOrder.h"
#include "model/SplitMix64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

/*  The keyed shuffle and the look-up of the order in force, shared by PlaybackOrder's own files
    (the order itself, its searches and its shuffle cache); nothing else includes this directly.
*/

namespace quenova::playback_order_detail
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

/** Fills `rounds` in place: built elsewhere and copied, the rounds would be stored piecewise
    and read back whole, a store-forwarding stall on every shuffle made.
*/
inline void makeShuffleRoundsInto (ShuffleRounds& rounds, long long cycle, std::uint64_t seed, bool smallDomain) noexcept
{
    std::array<std::uint64_t, 4> keys {};
    keys[0] = splitmix64 (splitmix64 (seed ^ splitmix64 (static_cast<std::uint64_t> (cycle))));

    for (std::size_t r = 1; r < keys.size(); ++r)
        keys[r] = mix64 (keys[r - 1] + splitMix64Increment + r);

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
}

inline ShuffleRounds makeShuffleRounds (long long cycle, std::uint64_t seed, bool smallDomain) noexcept
{
    ShuffleRounds rounds;
    makeShuffleRoundsInto (rounds, cycle, seed, smallDomain);
    return rounds;
}

inline std::uint32_t rotateLeft (std::uint32_t y, int bits, const ShuffleRounds& rounds) noexcept
{
    return ((y << bits) | (y >> (rounds.widthBits - bits))) & rounds.mask;
}

/** One application of the shuffle; a bijection of the domain because every multiplier is
    odd and every other step (add, xor-shift, rotate) is invertible.
*/
inline std::uint32_t applyShuffle (std::uint32_t x, const ShuffleRounds& rounds) noexcept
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
inline int walkShuffle (std::uint32_t position, const ShuffleRounds& rounds, std::uint32_t n, int maxWalk) noexcept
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

/** The keyed shuffle of `position` for one pass whose rounds are made: PlaybackOrder::permutePosition
    without making them. smallDomain is length <= 32, the domain the rounds were made for.
*/
inline int permuteWithRounds (int position, const ShuffleRounds& rounds, int length, bool smallDomain) noexcept
{
    const auto n = static_cast<std::uint32_t> (std::clamp (length, 1, PlaybackOrder::maxLength));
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

/** The inverse modulo 256 of each odd number 2i + 1; reduced modulo 32 it is the inverse
    modulo 32 too. A look-up instead of Newton's iteration takes its multiplications off the
    path from the last round key to the first inverse round.
*/
inline constexpr auto oddInversesModulo256 = []
{
    std::array<std::uint8_t, 128> inverses {};

    for (std::uint32_t i = 0; i < 128; ++i)
    {
        // Newton's iteration doubles the correct low bits; an odd m is its own inverse mod 8.
        const auto m = 2 * i + 1;
        auto inverse = m;
        inverse *= 2u - m * inverse;
        inverse *= 2u - m * inverse;
        inverses[i] = static_cast<std::uint8_t> (inverse & 255u);
    }

    return inverses;
}();

static_assert ([]
{
    for (std::uint32_t i = 0; i < 128; ++i)
        if ((((2 * i + 1) * oddInversesModulo256[i]) & 255u) != 1u)
            return false;

    return true;
}());

/** The inverse of applyShuffle, for finding where a source step sits in a shuffled pass. */
struct InverseShuffle
{
    explicit InverseShuffle (const ShuffleRounds& r) noexcept : rounds (r)
    {
        for (std::size_t i = 0; i < inverseMul.size(); ++i)
            inverseMul[i] = oddInversesModulo256[(rounds.mul[i] >> 1) & 127u] & rounds.mask;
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

inline OrderInForce findOrderInForce (const PlaybackOrder& order, long long absoluteStep) noexcept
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
inline void splitIntoPass (long long absoluteStep, long long n, long long& pass, long long& position) noexcept
{
    // The usual lengths (16, 32, 64, 256) are powers of two: a shift and a mask give the floor
    // division exactly, also below the origin, without a 64-bit divide.
    if ((n & (n - 1)) == 0)
    {
        pass = absoluteStep >> std::countr_zero (static_cast<unsigned long long> (n));
        position = absoluteStep & (n - 1);
        return;
    }

    position = absoluteStep % n;
    pass = absoluteStep / n;

    if (position < 0)
    {
        position += n;
        --pass;
    }
}
} // namespace quenova::playback_order_detail
