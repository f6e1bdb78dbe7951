/*
 * Decodes scale codes, lists the notes a scale allows and draws 256 step values from a seed; the
 * note list can be passed to the draw as its candidates.
 */
#include "processor/StepRandomizer.h"

namespace quenova
{
std::optional<MusicalScale> scaleFromCode (int code) noexcept
{
    if (code < 1 || code > scaleKindCount * 12)
        return std::nullopt;

    // Code 14 gives 13, hence root 1 and kind 1.
    return MusicalScale { static_cast<std::uint8_t> ((code - 1) % 12), static_cast<std::uint8_t> ((code - 1) / 12) };
}

std::vector<int> scaleNoteCandidates (const MusicalScale& scale, int lowNote, int highNote)
{
    std::vector<int> candidates;

    if (scale.kind >= scaleKindCount)
        return candidates;

    const auto mask = scaleKinds[scale.kind].pitchClassMask;

    for (int note = lowNote; note <= highNote; ++note)
    {
        // Adding 12 keeps the difference from going negative for notes from 0 up: note 60 with
        // root 2 gives 10.
        const auto pitchClass = ((note % 12) - scale.root + 12) % 12;

        if ((mask & (1u << pitchClass)) != 0)
            candidates.push_back (note);
    }

    return candidates;
}

std::array<int, 256> drawRandomStepValues (StepParameterKind kind, const std::vector<int>* noteCandidates, std::uint64_t seed)
{
    std::array<int, 256> values {};
    auto state = seed;

    // Unsigned 64-bit products: each scaled draw is floor(r x n / 2^32), exact for n below 2^32.
    const auto scaled = [] (std::uint64_t r, std::uint64_t n) { return static_cast<int> ((r * n) >> 32); };

    for (auto& value : values)
    {
        // Each index uses one draw whatever the kind. Bits 16 to 47 become r, since the low bits
        // of such a generator repeat after short periods.
        state = state * 25214903917ull + 11ull;
        const auto r = (state >> 16) & 0xFFFFFFFFull;

        switch (kind)
        {
            // Without candidates the note is the top seven bits of r, 0 to 127.
            case StepParameterKind::note:
                if (noteCandidates != nullptr && ! noteCandidates->empty())
                    value = (*noteCandidates)[static_cast<std::size_t> (scaled (r, noteCandidates->size()))];
                else
                    value = static_cast<int> ((state >> 41) & 0x7Full);
                break;
            case StepParameterKind::length:
            case StepParameterKind::fadeIn:
            case StepParameterKind::fadeOut: value = scaled (r, 10001); break;
            // The draw gives 0 to 126, so adding 1 makes velocity 1 to 127.
            case StepParameterKind::velocity: value = scaled (r, 127) + 1; break;
            case StepParameterKind::start: value = scaled (r, 1000001); break;
            case StepParameterKind::probability: value = scaled (r, 101); break;
        }
    }

    return values;
}
} // namespace quenova
