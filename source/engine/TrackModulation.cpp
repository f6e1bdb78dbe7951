/*
 * Works out the values a track and its steps play with once modulation and tempo are applied, and
 * maps transport positions to step numbers. modulateTrackValues first bends the track values
 * inside a snapshot; sampleStepValues then reads that snapshot for one step, lets step overrides
 * win, and applies the modulation of start, synced length and fades that the first pass leaves
 * alone. The functions keep no state between calls, and stored or modulated values outside their
 * range are limited rather than rejected.
 */
#include "engine/TrackModulation.h"

#include "model/PlaybackOrder.h"
#include "model/WholeNumbers.h"
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace quenova::trackModulation
{
namespace
{
// A double holds 2^63 exactly but not the largest int64, so range tests compare against this
// value.
constexpr double modulationInt64Limit = 9223372036854775808.0;      // 2^63
constexpr double blockEdgeToleranceQuarterNotes = 1e-10;   // a step start this close before the block is in it
constexpr double fallbackTempoBpm = 120.0;

constexpr double lowestCutoffLog2 = 4.321928;     // log2 of 20 Hz, as the modulation range uses it
constexpr double highestCutoffLog2 = 14.287712;   // log2 of 20000 Hz
constexpr double belowRangeCutoffHz = 19.999998;

constexpr int lastStepSpeedRow = stepSpeedCount - 1;        // 24, "1/64"
constexpr int lastStepSpeedLengthSyncIndex = 24;            // sample length sync 0..24: rows 24..0
constexpr int lastStepSpeedStartSyncIndex = 25;             // sample start sync 1..25: rows 24..0
constexpr int instrumentSyncModulationSteps = maxInstrumentLengthSyncIndex;   // 30
constexpr int wholeNoteLengthSyncOffset = 20;               // length index r > 24 is r - 20 whole notes
constexpr int wholeNoteStartSyncOffset = 21;                // start index s > 25 is s - 21 whole notes
constexpr double quarterNotesPerWholeNote = 4.0;

/** value / fullScale, or 0 (no modulation) when the value is not finite. */
double modulationFraction (float value, double fullScale) noexcept
{
    // Not limited: a value beyond full scale gives a fraction beyond 1, and the caller limits the
    // result.
    return std::isfinite (value) ? static_cast<double> (value) / fullScale : 0.0;
}

/** The fraction limited to -1..1. */
double limitedFraction (float value, double fullScale) noexcept
{
    return std::clamp (modulationFraction (value, fullScale), -1.0, 1.0);
}

/** A NaN gives the lower bound. */
double limitTo (double value, double lowest, double highest) noexcept
{
    // Written as a negated test because every comparison with NaN is false.
    if (! (value >= lowest))
        return lowest;

    return value > highest ? highest : value;
}

/** Halves away from zero; the value must already lie in the int range. */
int roundToInt (double value) noexcept
{
    return static_cast<int> (wholeNumbers::round (value));
}

/** base moved by m towards upper (m >= 0) or down by m x downSpan (m < 0), limited and rounded. */
int modulateLinear (double base, double m, double upper, double downSpan, double lowest, double highest) noexcept
{
    // With base 6000, upper 10000 and downSpan 6000, m = 0.5 gives 8000 and m = -0.5 gives 3000.
    // Full modulation either way thus reaches the end of the range from wherever the base lies.
    const auto v = base + m * (m >= 0.0 ? upper - base : downSpan);
    return roundToInt (limitTo (v, lowest, highest));
}

// Moves the cutoff in octaves rather than in hertz. From 1000 Hz, m = 0.5 goes halfway to 20000 Hz
// on the log scale and gives 4472 Hz; m = -0.5 goes halfway to 20 Hz and gives 141 Hz.
int modulateCutoffHz (int storedHz, double m) noexcept
{
    const auto baseHz = std::clamp (storedHz, minCutoffHz, maxCutoffHz);

    // The trip through logarithms could shift a stored value, so an unmodulated cutoff skips it.
    if (m == 0.0)
        return baseHz;

    auto x = std::log2 (static_cast<double> (baseHz));

    // A base of 0 has no finite logarithm and starts from the low end.
    if (! std::isfinite (x))
        x = lowestCutoffLog2;

    x = std::clamp (x, lowestCutoffLog2, highestCutoffLog2);
    const auto v = x + m * (m >= 0.0 ? highestCutoffLog2 - x : x - lowestCutoffLog2);
    // Modulation beyond -1 lands below the range and takes the fixed value, which rounds to 20.
    const auto hz = v < lowestCutoffLog2 ? belowRangeCutoffHz : std::exp2 (std::min (v, highestCutoffLog2));

    return std::clamp (roundToInt (hz), minCutoffHz, maxCutoffHz);
}

/** Length in basis points and hundredths, only for lengths of at most one step. */
void modulateLength (StepSettingsPlaybackSnapshot& snapshot, const TrackModulationValues& modulation) noexcept
{
    if (snapshot.trackLengthBasisPoints > oneStepBasisPoints)
        return;

    // 64-bit: a damaged negative length must not overflow on its way to the limit.
    const auto totalMillionths = static_cast<int> (std::clamp<std::int64_t> (
        std::int64_t { snapshot.trackLengthBasisPoints } * subBasisPointsPerBasisPoint + snapshot.trackLengthSubBasisPoints,
        0, maxLengthMillionths));
    // The whole basis points are modulated by themselves; the hundredths are handled separately
    // below.
    const auto baseBasisPoints = std::min (totalMillionths / subBasisPointsPerBasisPoint, oneStepBasisPoints);
    const auto m = modulationFraction (modulation.length, TrackModulationValues::lengthFullScale);
    const auto basisPoints = modulateLinear (baseBasisPoints, m, oneStepBasisPoints, baseBasisPoints,
                                             0.0, oneStepBasisPoints);

    // Modulation fades the hundredths out as it moves the length away from its stored value.
    const auto a = limitedFraction (modulation.length, TrackModulationValues::lengthFullScale);
    // At m = -0.5 a length of 5000 basis points and 40 hundredths becomes 2500 and 20. The limited
    // fraction is used so that the factor cannot turn negative when modulation exceeds full scale.
    const auto hundredths = roundToInt ((1.0 - std::abs (a)) * (totalMillionths % subBasisPointsPerBasisPoint));
    const auto newTotal = std::clamp (basisPoints * subBasisPointsPerBasisPoint + hundredths, 0, maxLengthMillionths);

    snapshot.trackLengthBasisPoints = newTotal / subBasisPointsPerBasisPoint;
    snapshot.trackLengthSubBasisPoints = static_cast<std::uint8_t> (newTotal % subBasisPointsPerBasisPoint);
}

/** Instrument tracks: a length synced to at most one step follows the length modulation. */
void modulateInstrumentLengthSync (StepSettingsPlaybackSnapshot& snapshot, const TrackModulationValues& modulation,
                                   int storedStepSpeed) noexcept
{
    // Set before the early returns, so it is valid for each instrument track, and taken from the
    // stored speed rather than the modulated one.
    snapshot.unmodulatedStepQuarterNotes = getStepSpeedDefinition (storedStepSpeed).quarterNotes;

    if (snapshot.trackLengthSync == freeSync)
    {
        // A free length sets the flag without any test of its size.
        snapshot.trackLengthWithinStep = true;
        return;
    }

    // The small margin lets a length equal to the step pass despite rounding.
    if (instrumentLengthSyncQuarterNotes (snapshot.trackLengthSync) > snapshot.unmodulatedStepQuarterNotes + 1e-9)
        return;

    // 64-bit: a stored index may be as large as the saved text allows.
    const auto a = limitedFraction (modulation.length, TrackModulationValues::lengthFullScale);
    // Full modulation spans 30 index places: index 10 with a = 0.5 becomes 25, and with a = 1 it
    // would be 40 and is limited to 30. The one-step test above looks at the stored length, not at
    // this result.
    const auto index = std::int64_t { snapshot.trackLengthSync } + roundToInt (a * instrumentSyncModulationSteps);

    snapshot.trackLengthSync = static_cast<std::int32_t> (std::clamp<std::int64_t> (index, 0, instrumentSyncModulationSteps));
    snapshot.trackLengthWithinStep = true;
}

// The result is used as a divisor, so zero, negative and non-finite tempos are replaced.
double tempoOrFallback (double bpm) noexcept
{
    return (std::isfinite (bpm) && bpm > 0.0) ? bpm : fallbackTempoBpm;
}

/** Sample length sync index -> quarter notes: 0..24 the step speeds shortest first, above 24
    (r - 20) whole notes. A negative index counts as 0.
*/
double sampleLengthSyncIndexQuarterNotes (std::int64_t index) noexcept
{
    // Index 0 is row 24, index 24 is row 0, and index 25 is 5 whole notes, or 20 quarter notes.
    index = std::max<std::int64_t> (index, 0);

    if (index > lastStepSpeedLengthSyncIndex)
        return static_cast<double> (index - wholeNoteLengthSyncOffset) * quarterNotesPerWholeNote;

    return stepSpeedTable[static_cast<std::size_t> (lastStepSpeedRow - index)].quarterNotes;
}

/** Sample start sync index -> quarter notes: 0 and below the start, 1..25 the step speeds
    shortest first, above 25 (s - 21) whole notes.
*/
double sampleStartSyncIndexQuarterNotes (std::int64_t index) noexcept
{
    // Shifted by one against the length index, since 0 means the sample start: 1 is row 24, 25 is
    // row 0, and 26 is 5 whole notes.
    if (index <= 0)
        return 0.0;

    if (index > lastStepSpeedStartSyncIndex)
        return static_cast<double> (index - wholeNoteStartSyncOffset) * quarterNotesPerWholeNote;

    return stepSpeedTable[static_cast<std::size_t> (lastStepSpeedStartSyncIndex - index)].quarterNotes;
}

// The step must not be negative: -1 would turn into a huge index. Callers test the override mask
// or the sign first.
std::size_t at (int step) noexcept
{
    return static_cast<std::size_t> (step);
}

// A step override is used as stored; modulation reaches only the track's start.
void resolveStart (SampleStepValues& values, const StepSettingsPlaybackSnapshot& s, int step,
                   const TrackModulationValues& modulation, double tempoBpm) noexcept
{
    const bool overridden = s.startOverrideMask.test (step);
    int startMillionths = 0;

    if (overridden)
    {
        startMillionths = std::clamp (s.stepStartMillionths[at (step)], 0, maxStartMillionths);
    }
    else
    {
        const auto base = static_cast<double> (std::clamp (s.trackStartMillionths, 0, maxStartMillionths));
        const auto m = modulationFraction (modulation.start, TrackModulationValues::startFullScale);
        startMillionths = modulateLinear (base, m, maxStartMillionths, base, 0.0, maxStartMillionths);
    }

    // 10000 millionths are one percent, so 250000 gives 25.
    values.startPercent = static_cast<float> (startMillionths / 10000.0);

    const auto storedSync = overridden ? s.stepStartSyncs[at (step)] : s.trackStartSync;

    if (storedSync == freeSync)
    {
        // -1 marks a free start, because 0 seconds is a valid synced start.
        values.syncedStartSeconds = -1.0;
        return;
    }

    auto index = std::int64_t { storedSync };

    if (! overridden)
    {
        const auto a = limitedFraction (modulation.start, TrackModulationValues::startFullScale);
        // Full modulation spans 25 index places: stored index 10 with a = 0.4 becomes 20.
        index += roundToInt (a * lastStepSpeedStartSyncIndex);

        // A stored step speed stays within the step speeds, so index 10 at full modulation stops
        // at 25 instead of running into whole notes. Indexes stored above 25 have no such limit,
        // and a negative result counts as the sample start.
        if (storedSync <= lastStepSpeedStartSyncIndex)
            index = std::min<std::int64_t> (index, lastStepSpeedStartSyncIndex);
    }

    // Index 26 is 20 quarter notes, which at 120 BPM is 10 seconds.
    values.syncedStartSeconds = sampleStartSyncIndexQuarterNotes (index) * 60.0 / tempoBpm;
}

// The free length was already modulated in the snapshot and is only converted here, while the
// synced index of the track is modulated here.
void resolveLength (SampleStepValues& values, const StepSettingsPlaybackSnapshot& s, int step,
                    const TrackModulationValues& modulation, double tempoBpm) noexcept
{
    const bool overridden = s.lengthOverrideMask.test (step);

    // 64-bit: an unchecked long length times 100 must not overflow.
    const auto millionths = overridden
                              ? std::int64_t { s.stepLengthBasisPoints[at (step)] } * subBasisPointsPerBasisPoint
                                    + s.stepLengthSubBasisPoints[at (step)]
                              : std::int64_t { s.trackLengthBasisPoints } * subBasisPointsPerBasisPoint
                                    + s.trackLengthSubBasisPoints;
    values.lengthPercent = static_cast<float> (std::clamp<std::int64_t> (millionths, 0, maxLengthMillionths) / 10000.0);

    const auto storedSync = overridden ? s.stepLengthSyncs[at (step)] : s.trackLengthSync;

    if (storedSync == freeSync)
    {
        // Zero marks a free length; unlike the start, a length index of 0 is a real step speed.
        values.syncedLengthSeconds = 0.0;
        values.syncedLengthQuarterNotes = 0.0;
        return;
    }

    auto index = std::int64_t { storedSync };

    if (! overridden)
    {
        const auto a = limitedFraction (modulation.length, TrackModulationValues::lengthFullScale);
        // The lower limit holds for each track index, the upper one below only for an index stored
        // among the step speeds.
        index = std::max<std::int64_t> (index + roundToInt (a * lastStepSpeedLengthSyncIndex), 0);

        if (storedSync <= lastStepSpeedLengthSyncIndex)
            index = std::min<std::int64_t> (index, lastStepSpeedLengthSyncIndex);
    }

    values.syncedLengthQuarterNotes = sampleLengthSyncIndexQuarterNotes (index);
    values.syncedLengthSeconds = values.syncedLengthQuarterNotes * 60.0 / tempoBpm;
}

// An override ignores modulation. The track's fade moves towards the maximum for positive
// modulation and towards 0 for negative.
int resolveFadeBasisPoints (bool overridden, int overrideBasisPoints, int trackBasisPoints, float modulation,
                            double fullScale) noexcept
{
    if (overridden)
        return std::clamp (overrideBasisPoints, 0, maxFadeBasisPoints);

    const auto base = static_cast<double> (std::clamp (trackBasisPoints, 0, maxFadeBasisPoints));
    return modulateLinear (base, modulationFraction (modulation, fullScale), maxFadeBasisPoints, base,
                           0.0, maxFadeBasisPoints);
}

// A mode value that is not valid plays as one-shot.
SamplePlaybackMode readSamplePlaybackMode (SamplePlaybackMode mode) noexcept
{
    return isValidSamplePlaybackMode (mode) ? mode : SamplePlaybackMode::oneShot;
}
} // namespace

//==============================================================================
double samplesPerQuarterNote (const TransportBlock& transport) noexcept
{
    // Each fallback is 1.0 rather than 0, so callers can divide by the result. A playing transport
    // at 48000 Hz and 120 BPM gives 24000.
    if (! transport.playing)
        return 1.0;

    const auto rate = transport.sampleRate;
    const auto bpm = transport.bpm;

    if (! (std::isfinite (rate) && rate > 0.0 && std::isfinite (bpm) && bpm > 0.0))
        return 1.0;

    const auto samplesPerQuarter = rate * 60.0 / bpm;
    // Checked again because finite inputs can still overflow, for example with an extremely small
    // tempo.
    return std::isfinite (samplesPerQuarter) && samplesPerQuarter > 0.0 ? samplesPerQuarter : 1.0;
}

std::int64_t absoluteStepContaining (double positionQuarterNotes, double samplesPerQuarter,
                                     double stepLengthQuarterNotes) noexcept
{
    return absoluteStepContainingAfterHalfSample (positionQuarterNotes, 0.5 / samplesPerQuarter, stepLengthQuarterNotes);
}

std::int64_t absoluteStepContainingAfterHalfSample (double positionQuarterNotes, double halfSampleQuarterNotes,
                                                    double stepLengthQuarterNotes) noexcept
{
    // A position less than half a sample before a step already counts as that step. With steps of
    // 0.25 and a half sample of 0.00002, position 0.99999 gives 1.00001 / 0.25 = 4.00004, rounded
    // up to 5, less 1: step 4. Exactly half a sample before, the quotient is 4 and the result is
    // still step 3.
    const auto step = wholeNumbers::ceil ((halfSampleQuarterNotes + positionQuarterNotes) / stepLengthQuarterNotes) - 1.0;

    // A step length of 0 or a non-finite position ends up here.
    if (! std::isfinite (step))
        return 0;

    // Converting a double outside the int64 range is undefined, so both ends are handled before
    // the cast.
    if (step >= modulationInt64Limit)
        return std::numeric_limits<std::int64_t>::max();

    // -2^63 itself is kept out as well, so callers may always step one further back.
    if (step <= -modulationInt64Limit)
        return std::numeric_limits<std::int64_t>::min() + 1;

    return static_cast<std::int64_t> (step);
}

// The block is half-open and both edges shift by the same tolerance, so a start on the border of
// two adjoining blocks falls in the later one. At position 4 with 480 samples and 24000 samples
// per quarter note, the block runs from 4 to 4.02: a step at 4 is in it, one at 4.02 is not.
bool stepStartsInBlock (std::int64_t absoluteStep, double stepLengthQuarterNotes, double ppqPosition,
                        int numSamples, double samplesPerQuarter) noexcept
{
    const auto start = stepLengthQuarterNotes * static_cast<double> (absoluteStep);
    const auto blockStart = ppqPosition - blockEdgeToleranceQuarterNotes;
    const auto blockEnd = ppqPosition + numSamples / samplesPerQuarter - blockEdgeToleranceQuarterNotes;

    return start >= blockStart && start < blockEnd;
}

// Modulates the table row, not the duration: row 12 becomes 18 at m = 0.5 and 6 at m = -0.5.
// Higher rows are shorter steps, so positive modulation speeds the track up.
int effectiveStepSpeed (int storedSpeed, float speedModulation) noexcept
{
    const auto base = static_cast<double> (readStepSpeed (storedSpeed));
    const auto m = modulationFraction (speedModulation, TrackModulationValues::speedFullScale);

    return modulateLinear (base, m, lastStepSpeedRow, base, 0.0, lastStepSpeedRow);
}

int effectivePatternLength (int storedLength, float patternLengthModulation) noexcept
{
    const auto length = PlaybackOrder::readLength (storedLength);
    // The length rounded up to full mask words. Positive modulation grows the pattern only to the
    // end of its last word, so a length that already fills its words cannot grow; m = -1 brings it
    // down to 1.
    const auto span = (length + StepMask::stepsPerWord - 1) / StepMask::stepsPerWord * StepMask::stepsPerWord;
    const auto m = modulationFraction (patternLengthModulation, TrackModulationValues::patternLengthFullScale);

    return modulateLinear (length, m, span, length - 1, 1.0, span);
}

// Changes the snapshot in place and starts from the values it finds, so it must run once on a
// fresh copy: a second pass would modulate the result again.
void modulateTrackValues (StepSettingsPlaybackSnapshot& snapshot, const TrackModulationValues& modulation,
                          bool instrumentTrack, int storedStepSpeed) noexcept
{
    {
        const auto base = static_cast<double> (std::clamp (snapshot.trackNote, minNote, maxNote));
        const auto m = modulationFraction (modulation.note, TrackModulationValues::noteFullScale);
        snapshot.trackNote = modulateLinear (base, m, maxNote, base, minNote, maxNote);
    }

    {
        const auto stored = static_cast<int> (snapshot.trackVelocity);
        // The downward span is base - 1, so full negative modulation ends at 1 and not at 0: a
        // velocity of 41 at m = -0.5 becomes 21.
        const auto base = static_cast<double> (std::clamp (stored, minVelocity, maxVelocity));
        const auto m = modulationFraction (modulation.velocity, TrackModulationValues::velocityFullScale);
        snapshot.trackVelocity = static_cast<std::uint8_t> (modulateLinear (base, m, maxVelocity, base - 1.0,
                                                                            minVelocity, maxVelocity));
    }

    {
        // Only the upper limit is needed before modulating, as the stored value is not negative.
        const auto base = static_cast<double> (std::min (static_cast<int> (snapshot.trackProbability),
                                                         maxProbabilityPercent));
        const auto m = modulationFraction (modulation.probability, TrackModulationValues::probabilityFullScale);
        snapshot.trackProbability = static_cast<std::uint8_t> (modulateLinear (base, m, maxProbabilityPercent, base,
                                                                               0.0, maxProbabilityPercent));
    }

    snapshot.trackLowCutHz = static_cast<std::uint16_t> (
        modulateCutoffHz (snapshot.trackLowCutHz, modulationFraction (modulation.lowCut, TrackModulationValues::lowCutFullScale)));
    snapshot.trackHighCutHz = static_cast<std::uint16_t> (
        modulateCutoffHz (snapshot.trackHighCutHz, modulationFraction (modulation.highCut, TrackModulationValues::highCutFullScale)));

    modulateLength (snapshot, modulation);

    // Sample tracks keep their synced length index as stored, because resolveLength modulates it
    // later; doing it here too would apply the modulation twice.
    if (instrumentTrack)
        modulateInstrumentLengthSync (snapshot, modulation, storedStepSpeed);
}

// Expects a snapshot that has been through modulateTrackValues: note, velocity and free length are
// read from it without further modulation.
SampleStepValues sampleStepValues (const StepSettingsPlaybackSnapshot& modulated, int step,
                                   const TrackModulationValues& modulation, double bpm) noexcept
{
    // Outside the pattern no mask has the step, so every value below is the track's.
    const auto s = StepMask::isStepInRange (step) ? step : -1;
    const auto tempoBpm = tempoOrFallback (bpm);
    SampleStepValues values;

    resolveStart (values, modulated, s, modulation, tempoBpm);
    resolveLength (values, modulated, s, modulation, tempoBpm);

    // The sign test is needed although the mask is already false for -1: arguments are evaluated
    // before the call, so the array would be read out of range.
    const auto fadeIn = resolveFadeBasisPoints (modulated.fadeInOverrideMask.test (s),
                                                s >= 0 ? modulated.stepFadeInBasisPoints[at (s)] : 0,
                                                modulated.trackFadeInBasisPoints, modulation.fadeIn,
                                                TrackModulationValues::fadeInFullScale);
    const auto fadeOut = resolveFadeBasisPoints (modulated.fadeOutOverrideMask.test (s),
                                                 s >= 0 ? modulated.stepFadeOutBasisPoints[at (s)] : 0,
                                                 modulated.trackFadeOutBasisPoints, modulation.fadeOut,
                                                 TrackModulationValues::fadeOutFullScale);
    // 100 basis points are one percent, so 250 gives 2.5.
    values.fadeInPercent = static_cast<float> (fadeIn / 100.0);
    values.fadeOutPercent = static_cast<float> (fadeOut / 100.0);

    values.note = modulated.noteOverrideMask.test (s) ? static_cast<int> (modulated.stepNotes[at (s)])
                                                              : modulated.trackNote;
    // Step overrides come straight from storage and have not been limited yet, unlike the
    // modulated track note.
    values.note = std::clamp (values.note, minNote, maxNote);

    values.velocity = modulated.velocityOverrideMask.test (s) ? static_cast<int> (modulated.stepVelocities[at (s)])
                                                                      : static_cast<int> (modulated.trackVelocity);
    values.velocity = std::clamp (values.velocity, minVelocity, maxVelocity);

    // The mode has no modulation; the check covers the step's value and the track's alike.
    values.mode = readSamplePlaybackMode (modulated.samplePlaybackModeOverrideMask.test (s)
                                              ? modulated.stepSamplePlaybackModes[at (s)]
                                              : modulated.samplePlaybackMode);
    return values;
}
} // namespace quenova::trackModulation
