/*
 * Runs a typewriter animation as a state machine driven only by elapsed milliseconds. Advancing
 * consumes time state by state, and the const queries derive the text length and cursor from the
 * same state, index and elapsed time. After the pause on the last phrase of an order, a new order
 * is drawn from the running random state.
 */
#include "ui/track/WelcomeTypewriter.h"

#include <algorithm>
#include <utility>

namespace quenova
{
// Lengths come from size(), which counts bytes, so they equal visible characters only while the
// phrases stay ASCII.
const std::array<std::string_view, WelcomeTypewriter::phraseCount> WelcomeTypewriter::phrases {
    "Every step is a spore. Let the pattern grow.",
    "Listen closer: the grid is breathing.",
    "The loop is not a circle. It is a spiral.",
    "Tune the silence between the notes.",
    "Follow the mycelium. It knows the groove.",
    "Colours are only sounds you have not heard yet.",
    "Let the machine dream in sixteenths.",
    "Open one more door inside the sound.",
    "Small spores, deep forest.",
    "Nothing repeats. Not even the loop.",
    "Plant a rhythm. Water it with noise.",
    "The tempo is a heartbeat. Follow it inward.",
};

void WelcomeTypewriter::shuffleOrder (int avoidFirst) noexcept
{
    for (int i = 0; i < phraseCount; ++i)
        order[static_cast<std::size_t> (i)] = i;

    auto x = randomState;
    // Fisher-Yates from the end: j falls in 0..i, so order stays a permutation.
    for (int i = phraseCount - 1; i >= 1; --i)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const auto j = x % static_cast<std::uint32_t> (i + 1);
        std::swap (order[static_cast<std::size_t> (i)], order[j]);
    }
    randomState = x;

    // Swapping with the last slot keeps the permutation whole; -1 matches no entry.
    if (order[0] == avoidFirst)
        std::swap (order[0], order[phraseCount - 1]);
}

void WelcomeTypewriter::restart (std::uint32_t seed) noexcept
{
    // Xorshift maps zero to zero, so a zero state would repeat the same order forever.
    randomState = seed == 0 ? 1u : seed;
    shuffleOrder (-1);
    index = 0;
    state = typing;
    elapsedMs = 0;
    blinkMs = 0;
}

std::string_view WelcomeTypewriter::currentPhrase() const noexcept
{
    return phrases[static_cast<std::size_t> (order[static_cast<std::size_t> (std::clamp (index, 0, phraseCount - 1))])];
}

int WelcomeTypewriter::stateLimitMs() const noexcept
{
    const auto length = static_cast<int> (currentPhrase().size());
    switch (state)
    {
        case typing:   return length * typeMsPerCharacter;
        case holding:  return holdMs;
        case deleting: return length * deleteMsPerCharacter;
        default:       return pauseMs;
    }
}

int WelcomeTypewriter::visibleCharacters() const noexcept
{
    const auto length = static_cast<int> (currentPhrase().size());
    switch (state)
    {
        // The first character shows at 0 ms and the second at 100 ms.
        case typing:   return std::min (elapsedMs / typeMsPerCharacter + 1, length);
        case holding:  return length;
        case deleting: return std::max (length - elapsedMs / deleteMsPerCharacter, 0);
        default:       return 0;
    }
}

bool WelcomeTypewriter::cursorVisible() const noexcept
{
    return state == typing || state == deleting || blinkMs < blinkOnMs;
}

void WelcomeTypewriter::advance (int ms) noexcept
{
    while (ms > 0)
    {
        // A step stops at the state's end, so a large ms crosses several states without losing the
        // remainder.
        const auto step = std::min (stateLimitMs() - elapsedMs, ms);
        elapsedMs += step;
        blinkMs = (blinkMs + step) % blinkPeriodMs;

        if (elapsedMs >= stateLimitMs())
        {
            elapsedMs = 0;
            blinkMs = 0;

            if (state == pausing)
            {
                state = typing;
                if (++index >= phraseCount)
                {
                    // The argument is passed by value, so refilling order cannot change it.
                    shuffleOrder (order[phraseCount - 1]);
                    index = 0;
                }
            }
            else
            {
                ++state;
            }
        }

        if (step >= ms)
            break;
        ms -= step;
    }
}
} // namespace quenova
