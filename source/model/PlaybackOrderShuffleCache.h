#pragma once

#include "model/PlaybackOrderShuffle.h"
#include <cstdint>

namespace quenova
{
/** The keyed shuffle of the pass last asked for, kept for the next caller that asks about the
    same pass.

    Making a shuffle is most of a shuffled look-up: a chain of six dependent hashes. In one block
    the playhead, the recorder, the scheduler, the tone stages and the held-step search each ask
    about the step under the playhead, and from block to block the pass rarely changes. A shuffle
    is a pure function of its pass, its seed and its domain, and exactly those are the key: an
    edited order, a reshuffle, a new pattern length or a seek asks for another key, so what is
    kept is never stale and nothing needs to be told of a change.

    Threads: not shared. A track engine keeps one and uses it on the audio thread inside its
    process call only; a search keeps one of its own on its stack.
*/
class PlaybackOrderShuffleCache
{
public:
    // Audio thread (or whichever single thread owns it)

    /** The shuffle of pass `cycle` with `seed` over the small (length <= 32) or the large domain:
        the kept one when it is that, else made now and kept instead.
    */
    const playback_order_detail::ShuffleRounds& roundsFor (long long cycle, std::uint64_t seed, bool smallDomain) noexcept
    {
        if (! holds (cycle, seed, smallDomain))
        {
            playback_order_detail::makeShuffleRoundsInto (rounds, cycle, seed, smallDomain);
            made = true;
            madeCycle = cycle;
            madeSeed = seed;
            madeSmallDomain = smallDomain;
        }

        return rounds;
    }

    /** The kept shuffle when it is this one, else nullptr; never makes one. */
    const playback_order_detail::ShuffleRounds* find (long long cycle, std::uint64_t seed, bool smallDomain) const noexcept
    {
        return holds (cycle, seed, smallDomain) ? &rounds : nullptr;
    }

private:
    bool holds (long long cycle, std::uint64_t seed, bool smallDomain) const noexcept
    {
        return made && madeCycle == cycle && madeSeed == seed && madeSmallDomain == smallDomain;
    }

    bool made = false;
    bool madeSmallDomain = false;
    long long madeCycle = 0;
    std::uint64_t madeSeed = 0;
    playback_order_detail::ShuffleRounds rounds {};
};
} // namespace quenova
