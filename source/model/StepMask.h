#pragma once

#include <array>
#include <cstdint>

namespace quenova
{
/** A set of pattern steps 0..255: the enabled steps of a track, the steps carrying one kind
    of override, the steps holding parameter locks, a selection.

    Step s is bit (s mod 32) of word (s / 32), so step 0 is bit 0 of word 0 and step 255 is
    bit 31 of word 7; the saved state and the random fill rely on this layout.
    Every call that turns a step index into a bit checks the range first: a step outside
    0..255 is never a member, setting or clearing it does nothing.

    A plain value, passed by value; any thread, no allocation, no lock.
*/
struct StepMask
{
    static constexpr int stepCount = 256;
    static constexpr int stepsPerWord = 32;
    static constexpr int wordCount = stepCount / stepsPerWord;

    static constexpr bool isStepInRange (int step) noexcept { return step >= 0 && step < stepCount; }

    /** The mask holding only `step`; empty when the step is outside 0..255. */
    static constexpr StepMask forStep (int step) noexcept
    {
        StepMask mask;
        mask.set (step);
        return mask;
    }

    /** All 256 steps. */
    static constexpr StepMask full() noexcept
    {
        StepMask mask;
        for (auto& word : mask.words)
            word = 0xFFFFFFFFu;
        return mask;
    }

    constexpr void set (int step) noexcept
    {
        if (isStepInRange (step))
            words[wordIndex (step)] |= bitOf (step);
    }

    constexpr void clear (int step) noexcept
    {
        if (isStepInRange (step))
            words[wordIndex (step)] &= ~bitOf (step);
    }

    /** Sets the step when `member` is true, clears it otherwise. */
    constexpr void setTo (int step, bool member) noexcept
    {
        if (member)
            set (step);
        else
            clear (step);
    }

    constexpr bool test (int step) const noexcept
    {
        return isStepInRange (step) && (words[wordIndex (step)] & bitOf (step)) != 0;
    }

    constexpr bool isEmpty() const noexcept
    {
        for (auto word : words)
            if (word != 0)
                return false;

        return true;
    }

    constexpr StepMask& operator&= (const StepMask& other) noexcept
    {
        for (int i = 0; i < wordCount; ++i)
            words[static_cast<std::size_t> (i)] &= other.words[static_cast<std::size_t> (i)];
        return *this;
    }

    constexpr StepMask& operator|= (const StepMask& other) noexcept
    {
        for (int i = 0; i < wordCount; ++i)
            words[static_cast<std::size_t> (i)] |= other.words[static_cast<std::size_t> (i)];
        return *this;
    }

    constexpr StepMask& operator^= (const StepMask& other) noexcept
    {
        for (int i = 0; i < wordCount; ++i)
            words[static_cast<std::size_t> (i)] ^= other.words[static_cast<std::size_t> (i)];
        return *this;
    }

    friend constexpr StepMask operator& (StepMask a, const StepMask& b) noexcept { return a &= b; }
    friend constexpr StepMask operator| (StepMask a, const StepMask& b) noexcept { return a |= b; }
    friend constexpr StepMask operator^ (StepMask a, const StepMask& b) noexcept { return a ^= b; }

    friend constexpr bool operator== (const StepMask&, const StepMask&) noexcept = default;

    /** Word w holds steps 32w .. 32w + 31, lowest step in the lowest bit. */
    std::array<std::uint32_t, wordCount> words {};

private:
    static constexpr std::size_t wordIndex (int step) noexcept { return static_cast<std::size_t> (step / stepsPerWord); }
    static constexpr std::uint32_t bitOf (int step) noexcept { return std::uint32_t { 1 } << (step % stepsPerWord); }
};
} // namespace quenova
