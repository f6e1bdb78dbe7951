#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenova
{
/*  The units, tables and small enums every part of the step model speaks.

    Every step setting is stored as an integer:
      note            MIDI note 0..127 (on sample tracks the offset from 60 transposes)
      velocity        1..127, 0 is never stored
      probability     percent 0..100
      length          basis points: 10000 = one step (instrument tracks) or 100 % of the
                      sample region (sample tracks, 0..10000 only); above one step only
                      multiples of 625 up to 1,280,000 (128 steps); 1,290,000 = INF, a note
                      held until the next step of the track that plays, a stop, or a change
                      of the step length
      length sub      hundredths of a basis point 0..99, so millionths = bp * 100 + sub;
                      only lengths of at most one step carry a sub part
      sample start    millionths of the sample 0..1,000,000
      fades           basis points of the sample region 0..10000
      cutoffs         whole hertz 20..20000 (20 and 20000 leave the sound unfiltered)
      sync index      -1 free (the fixed value applies), otherwise a musical duration
      musical time    quarter notes

    Everything here is pure and callable from any thread; the functions returning
    std::string allocate and belong to the message thread.
*/

//==============================================================================
// Named limits of the step units

inline constexpr int maxSteps = 256;

inline constexpr int minNote = 0;
inline constexpr int maxNote = 127;
inline constexpr int defaultNote = 60;

inline constexpr int minVelocity = 1;
inline constexpr int maxVelocity = 127;
inline constexpr int defaultVelocity = 100;

inline constexpr int maxProbabilityPercent = 100;

inline constexpr int oneStepBasisPoints = 10000;
inline constexpr int longLengthGranularityBasisPoints = 625;
inline constexpr int maxFiniteLengthBasisPoints = 1280000;
inline constexpr int infiniteLengthBasisPoints = 1290000;

inline constexpr int subBasisPointsPerBasisPoint = 100;
inline constexpr int maxLengthSubBasisPoints = 99;

inline constexpr int maxLengthMillionths = 1000000;
inline constexpr int maxStartMillionths = 1000000;
inline constexpr int maxFadeBasisPoints = 10000;

inline constexpr int minCutoffHz = 20;
inline constexpr int maxCutoffHz = 20000;

inline constexpr int freeSync = -1;
/** Highest length sync index a model stores: the largest value the saved text can carry. */
inline constexpr int maxLengthSyncIndex = 2147483645;
/** Highest start sync index a model stores (one above the highest length sync index). */
inline constexpr int maxStartSyncIndex = 2147483646;

//==============================================================================
// Validity of lengths

/** 0..10000, or a multiple of 625 in 10625..1,280,000, or 1,290,000 (INF). */
constexpr bool isValidLengthBasisPoints (int lengthBasisPoints) noexcept
{
    if (lengthBasisPoints >= 0 && lengthBasisPoints <= oneStepBasisPoints)
        return true;

    if (lengthBasisPoints > oneStepBasisPoints && lengthBasisPoints <= maxFiniteLengthBasisPoints)
        return lengthBasisPoints % longLengthGranularityBasisPoints == 0;

    return lengthBasisPoints == infiniteLengthBasisPoints;
}

/** A (basis points, hundredths) pair: hundredths 0..99 and either at most one step with
    bp * 100 + hundredths at most 1,000,000, or a longer valid length with hundredths 0.
*/
constexpr bool isValidLengthParts (int lengthBasisPoints, int subBasisPoints) noexcept
{
    if (subBasisPoints < 0 || subBasisPoints > maxLengthSubBasisPoints)
        return false;

    if (lengthBasisPoints <= oneStepBasisPoints)
    {
        if (lengthBasisPoints < 0)
            return false;

        const auto millionths = lengthBasisPoints * subBasisPointsPerBasisPoint + subBasisPoints;
        return millionths <= maxLengthMillionths;
    }

    return subBasisPoints == 0 && isValidLengthBasisPoints (lengthBasisPoints);
}

//==============================================================================
// Step speeds

/** Index 0..24 into stepSpeedTable, longest step first. */
using StepSpeed = std::uint8_t;

inline constexpr StepSpeed defaultStepSpeed = 18;   // "1/16"
inline constexpr int stepSpeedCount = 25;

/** A stored step speed outside 0..24 reads as the default, "1/16". */
constexpr StepSpeed readStepSpeed (int storedSpeed) noexcept
{
    return (storedSpeed >= 0 && storedSpeed < stepSpeedCount) ? static_cast<StepSpeed> (storedSpeed)
                                                                : defaultStepSpeed;
}

enum class StepSpeedKind : std::uint8_t
{
    straight = 0,
    dotted = 1,
    triplet = 2
};

struct StepSpeedDefinition
{
    StepSpeed speed;            // the row's own index
    std::string_view label;     // display and saved text
    double quarterNotes;        // length of one step
    StepSpeedKind kind;
};

inline constexpr std::array<StepSpeedDefinition, stepSpeedCount> stepSpeedTable { {
    { 0, "4/1", 16.0, StepSpeedKind::straight },
    { 1, "2/1D", 12.0, StepSpeedKind::dotted },
    { 2, "4/1T", 32.0 / 3.0, StepSpeedKind::triplet },
    { 3, "2/1", 8.0, StepSpeedKind::straight },
    { 4, "1/1D", 6.0, StepSpeedKind::dotted },
    { 5, "2/1T", 16.0 / 3.0, StepSpeedKind::triplet },
    { 6, "1/1", 4.0, StepSpeedKind::straight },
    { 7, "1/2D", 3.0, StepSpeedKind::dotted },
    { 8, "1/1T", 8.0 / 3.0, StepSpeedKind::triplet },
    { 9, "1/2", 2.0, StepSpeedKind::straight },
    { 10, "1/4D", 1.5, StepSpeedKind::dotted },
    { 11, "1/2T", 4.0 / 3.0, StepSpeedKind::triplet },
    { 12, "1/4", 1.0, StepSpeedKind::straight },
    { 13, "1/8D", 0.75, StepSpeedKind::dotted },
    { 14, "1/4T", 2.0 / 3.0, StepSpeedKind::triplet },
    { 15, "1/8", 0.5, StepSpeedKind::straight },
    { 16, "1/16D", 0.375, StepSpeedKind::dotted },
    { 17, "1/8T", 1.0 / 3.0, StepSpeedKind::triplet },
    { 18, "1/16", 0.25, StepSpeedKind::straight },
    { 19, "1/32D", 0.1875, StepSpeedKind::dotted },
    { 20, "1/16T", 1.0 / 6.0, StepSpeedKind::triplet },
    { 21, "1/32", 0.125, StepSpeedKind::straight },
    { 22, "1/64D", 0.09375, StepSpeedKind::dotted },
    { 23, "1/32T", 1.0 / 12.0, StepSpeedKind::triplet },
    { 24, "1/64", 0.0625, StepSpeedKind::straight },
} };

/** The table row of a stored step speed, after the read fallback. */
constexpr const StepSpeedDefinition& getStepSpeedDefinition (int storedSpeed) noexcept
{
    return stepSpeedTable[readStepSpeed (storedSpeed)];
}

/** Note lengths shorter than the shortest step speed, shortest first. */
inline constexpr int fineInstrumentLengthCount = 6;

inline constexpr std::array<double, fineInstrumentLengthCount> fineInstrumentLengthPpq {
    0.015625, 1.0 / 48.0, 0.0234375, 0.03125, 1.0 / 24.0, 0.046875
};

inline constexpr std::array<std::string_view, fineInstrumentLengthCount> fineInstrumentLengthTokens {
    "1/256", "1/128T", "1/256D", "1/128", "1/64T", "1/128D"
};

//==============================================================================
// Sync indexes. Each grows with the duration it stands for; -1 is always free.

/** Highest instrument length sync index: 0..5 fine lengths, 6..30 step speeds. */
inline constexpr int maxInstrumentLengthSyncIndex = fineInstrumentLengthCount + stepSpeedCount - 1;

/** Instrument length sync -> quarter notes: 0..5 fine lengths, 6..30 the step speeds from
    "1/64" to "4/1" (row 30 - i). Free, above 30 and other negatives have duration 0.
*/
double instrumentLengthSyncQuarterNotes (int syncIndex) noexcept;

/** Sample length sync -> quarter notes: 0..24 the step speeds from "1/64" to "4/1"
    (row 24 - i); 25 and up are (i - 20) whole notes. A negative index other than -1 counts
    as 0; free has duration 0.
*/
double sampleLengthSyncQuarterNotes (int syncIndex) noexcept;

/** Sample start sync -> quarter-note offset into the sample: 0 is the start, s >= 1 the
    duration of sample length sync s - 1. Free and other negatives give 0.
*/
double sampleStartSyncQuarterNotes (int syncIndex) noexcept;

/** Saved texts. Sample length: "free", the step-speed labels for 0..24, "N/1" with
    N = i - 20 from 25 on; other negatives write "1/64".
*/
std::string sampleLengthSyncToken (int syncIndex);

/** "free", the fine tokens for 0..5, the sample length text of i - 6 for 6..30, otherwise
    an empty text.
*/
std::string instrumentLengthSyncToken (int syncIndex);

/** "free" for -1, "0" for 0, otherwise the sample length text of s - 1. */
std::string sampleStartSyncToken (int syncIndex);

/** The inverse of the writers above, accepting the whole text exactly or nothing. */
std::optional<int> parseSampleLengthSync (std::string_view text) noexcept;
std::optional<int> parseInstrumentLengthSync (std::string_view text) noexcept;
std::optional<int> parseSampleStartSync (std::string_view text) noexcept;

//==============================================================================
/** The host time of one sub-block, built by the processor and handed to every track. */
struct TransportBlock
{
    double sampleRate = 44100.0;        // hertz, as prepared
    double bpm = 120.0;                 // quarter notes per minute; 120 when the host gives none
    double ppqPosition = 0.0;           // first sample, quarter notes from the pattern origin while playing
    std::int32_t numSamples = 0;
    bool positionValid = false;         // the host reported a finite musical position
    bool playing = false;
    bool restarted = false;             // playback began anew or jumped at the first sample
    std::uint32_t transportGeneration = 0;   // raised at every start of playback
    double originPpq = 0.0;             // host position of the pattern origin, 0 otherwise
};

//==============================================================================
// Small enums. The one-byte ones may hold out-of-range values read from storage or
// atomics; the read helpers say what such a value means.

/** The order in which a track visits its steps. */
enum class PlaybackMode : std::uint8_t
{
    forward = 0,
    backward = 1,
    random = 2,        // a new shuffle on every pass
    randomFixed = 3    // one shuffle, kept for every pass
};

inline constexpr std::array<std::string_view, 4> playbackModeTokens { "forward", "reverse", "random", "randomFixed" };

/** A stored value above 3 reads as forward. */
constexpr PlaybackMode readPlaybackMode (int storedMode) noexcept
{
    return (storedMode >= 0 && storedMode <= 3) ? static_cast<PlaybackMode> (storedMode) : PlaybackMode::forward;
}

constexpr std::string_view playbackModeToken (PlaybackMode mode) noexcept
{
    return playbackModeTokens[static_cast<std::size_t> (readPlaybackMode (static_cast<int> (mode)))];
}

/** How consecutive notes join. */
enum class NotePlaybackMode : std::uint8_t
{
    retrig = 0,
    tie = 1,
    slide = 2,             // instrument tracks only
    legacyOneShot = 3      // read from old saved sample tracks only; never scheduled
};

/** "tie" for tie, "slide" for slide on an instrument track, "retrig" for everything else. */
constexpr std::string_view notePlaybackModeToken (NotePlaybackMode mode, bool instrumentTrack) noexcept
{
    if (mode == NotePlaybackMode::tie)
        return "tie";

    if (mode == NotePlaybackMode::slide && instrumentTrack)
        return "slide";

    return "retrig";
}

/** How a sample track plays its region. */
enum class SamplePlaybackMode : std::uint8_t
{
    oneShot = 0,
    gate = 1,
    loopForward = 2,
    loopPingPong = 3
};

inline constexpr std::array<std::string_view, 4> samplePlaybackModeTokens { "oneShot", "gate", "loopForward", "loopPingPong" };

constexpr bool isValidSamplePlaybackMode (SamplePlaybackMode mode) noexcept
{
    return static_cast<int> (mode) <= 3;
}

/** "oneShot" for any value outside 1..3. */
constexpr std::string_view samplePlaybackModeToken (SamplePlaybackMode mode) noexcept
{
    return isValidSamplePlaybackMode (mode) ? samplePlaybackModeTokens[static_cast<std::size_t> (mode)]
                                            : samplePlaybackModeTokens[0];
}

/** Which per-step value an operation addresses. Carries any int so that a value from
    outside can reach the operations, which refuse anything but 0..6 (fades: 4 and 5).
*/
enum class StepParameterKind : int
{
    note = 0,
    length = 1,
    velocity = 2,
    start = 3,
    fadeIn = 4,
    fadeOut = 5,
    probability = 6
};

constexpr bool isValidStepParameterKind (StepParameterKind kind) noexcept
{
    return static_cast<int> (kind) >= 0 && static_cast<int> (kind) <= 6;
}

constexpr bool isFadeKind (StepParameterKind kind) noexcept
{
    return kind == StepParameterKind::fadeIn || kind == StepParameterKind::fadeOut;
}

/** Which cutoff an operation addresses; anything but 0 and 1 is refused. */
enum class StepToneKind : int
{
    lowCut = 0,
    highCut = 1
};

constexpr bool isValidStepToneKind (StepToneKind kind) noexcept
{
    return kind == StepToneKind::lowCut || kind == StepToneKind::highCut;
}

/** Left: the content of step s moves to s - 1; right: to s + 1. The shift wraps inside
    the span the caller gives. Anything but 0 and 1 is refused.
*/
enum class PatternShiftDirection : int
{
    left = 0,
    right = 1
};

constexpr bool isValidPatternShiftDirection (PatternShiftDirection direction) noexcept
{
    return direction == PatternShiftDirection::left || direction == PatternShiftDirection::right;
}
} // namespace quenova
