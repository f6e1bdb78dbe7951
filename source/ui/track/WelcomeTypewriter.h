#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quenova
{
/** The inspector's idle animation: types one of twelve phrases, holds it, deletes it, pauses,
    then takes the next phrase of a shuffled order. Plain value; the inspector's timer moves it.
    Message thread only. */
struct WelcomeTypewriter
{
    enum State : std::int32_t { typing = 0, holding = 1, deleting = 2, pausing = 3 };

    static constexpr int phraseCount = 12;
    static constexpr int typeMsPerCharacter = 100;
    static constexpr int holdMs = 6000;
    static constexpr int deleteMsPerCharacter = 30;
    static constexpr int pauseMs = 800;
    static constexpr int blinkPeriodMs = 1000;
    static constexpr int blinkOnMs = 500;

    static const std::array<std::string_view, phraseCount> phrases;

    /** A new permutation from the xorshift state; `avoidFirst` never comes first. */
    void shuffleOrder (int avoidFirst) noexcept;
    /** Back to typing the first phrase of a fresh order; a seed of 0 counts as 1. */
    void restart (std::uint32_t seed) noexcept;
    /** Moves the animation on by `ms` milliseconds, across states. */
    void advance (int ms) noexcept;

    std::string_view currentPhrase() const noexcept;
    int visibleCharacters() const noexcept;
    bool cursorVisible() const noexcept;

    std::array<std::int32_t, phraseCount> order { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };
    std::int32_t index = 0;
    std::int32_t state = typing;
    std::int32_t elapsedMs = 0;
    std::int32_t blinkMs = 0;
    std::uint32_t randomState = 1;

private:
    int stateLimitMs() const noexcept;
};
} // namespace quenova
