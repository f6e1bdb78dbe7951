#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <cstdint>

#if defined(__SSE__) || defined(_M_X64)
 #include <immintrin.h>
 #define QUENOVA_NO_DENORMALS_SSE 1
#elif defined(__aarch64__) && ! defined(_MSC_VER)
 #define QUENOVA_NO_DENORMALS_FPCR 1
#endif

namespace quenova
{
/** Treats denormals as zero for as long as it lives, with the flags juce::ScopedNoDenormals
    sets (x86: MXCSR flush-to-zero and denormals-are-zero; 64-bit ARM: FPCR flush-to-zero), and
    leaves the status register as that scope would: on the way out it holds what it held on the
    way in. Inline, because JUCE's status-register calls are out of line and a track's block
    would pay for four calls; a write is skipped where it would not change the register, as
    inside a processor that holds its own scope around the tracks. Elsewhere JUCE's scope runs.

    Threads: the status register belongs to the calling thread; a scope lives on its stack.
*/
class NoDenormalsScope
{
public:
#if QUENOVA_NO_DENORMALS_SSE
    NoDenormalsScope() noexcept
        : saved (_mm_getcsr())
    {
        if ((saved | mask) != saved)
            _mm_setcsr (saved | mask);
    }

    // A child plug-in called inside may have changed the register too: compared, not assumed.
    ~NoDenormalsScope()
    {
        if (_mm_getcsr() != saved)
            _mm_setcsr (saved);
    }

private:
    static constexpr unsigned int mask = 0x8040;   // flush-to-zero | denormals-are-zero
    unsigned int saved;
#elif QUENOVA_NO_DENORMALS_FPCR
    NoDenormalsScope() noexcept
        : saved (read())
    {
        if ((saved | mask) != saved)
            write (saved | mask);
    }

    ~NoDenormalsScope()
    {
        if (read() != saved)
            write (saved);
    }

private:
    static std::uint64_t read() noexcept
    {
        std::uint64_t value = 0;
        asm volatile ("mrs %0, fpcr" : "=r"(value));
        return value;
    }

    static void write (std::uint64_t value) noexcept
    {
        asm volatile ("msr fpcr, %0" : : "r"(value));
    }

    static constexpr std::uint64_t mask = std::uint64_t { 1 } << 24;   // flush-to-zero
    std::uint64_t saved;
#else
private:
    juce::ScopedNoDenormals scope;
#endif

public:
    NoDenormalsScope (const NoDenormalsScope&) = delete;
    NoDenormalsScope& operator= (const NoDenormalsScope&) = delete;
};
} // namespace quenova
