#pragma once

#include "model/StepVocabulary.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quenova
{
/*  The global scales and the step-value randomiser of the editing interface. Pure functions,
    any thread: the same seed always gives the same values for the same step indexes.
*/

/** 0: all steps of the pages the pattern length covers; 1: the enabled steps. */
enum class StepRandomizationScope : int
{
    patternPages = 0,
    enabledSteps = 1
};

/** 1: notes only, and only notes of the global scale. */
enum class StepRandomizationConstraint : int
{
    none = 0,
    inScale = 1
};

/** 0: the whole note range; n = 1..4: the track note +- 6n semitones (needs the scale). */
using StepNoteRandomizationRange = int;

struct ScaleKindInfo
{
    const char* name;
    const char* shortName;
    std::uint16_t pitchClassMask;   // bit i: root + i semitones is in the scale
};

constexpr int scaleKindCount = 16;

inline constexpr std::array<ScaleKindInfo, scaleKindCount> scaleKinds { {
    { "MAJOR", "MAJ", 0xAB5 },
    { "NATURAL MINOR", "MIN", 0x5AD },
    { "HARMONIC MINOR", "HMIN", 0x9AD },
    { "MELODIC MINOR ASC", "MMIN", 0xAAD },
    { "DORIAN", "DOR", 0x6AD },
    { "PHRYGIAN", "PHR", 0x5AB },
    { "LYDIAN", "LYD", 0xAD5 },
    { "MIXOLYDIAN", "MIX", 0x6B5 },
    { "LOCRIAN", "LOC", 0x56B },
    { "MAJOR PENTATONIC", "MAJ-PENT", 0x295 },
    { "MINOR PENTATONIC", "MIN-PENT", 0x4A9 },
    { "BLUES", "BLUES", 0x4E9 },
    { "WHOLE TONE", "WHOLE", 0x555 },
    { "DIMINISHED H-W", "DIM-HW", 0x6DB },
    { "DIMINISHED W-H", "DIM-WH", 0xB6D },
    { "CHROMATIC", "CHROM", 0xFFF },
} };

/** A root pitch class (0 = C) and a scale kind. */
struct MusicalScale
{
    std::uint8_t root = 0;
    std::uint8_t kind = 0;
};

/** The scale a global scale code names: 1..192 = kind x 12 + root + 1; none for 0 or anything else. */
std::optional<MusicalScale> scaleFromCode (int code) noexcept;

/** The notes within the range, ascending, whose pitch class is in the scale. */
std::vector<int> scaleNoteCandidates (const MusicalScale&, int lowNote, int highNote);

/** One value per step index 0..255 for the kind (0..6), drawn from the 48-bit linear
    congruential generator run over the whole 64-bit seed. With candidates, note values are
    taken from them (there must be at least one).
*/
std::array<int, 256> drawRandomStepValues (StepParameterKind, const std::vector<int>* noteCandidates, std::uint64_t seed);
} // namespace quenova
