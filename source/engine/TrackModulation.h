#pragma once

#include "engine/TrackModulationValues.h"
#include "model/StepSettingsModel.h"
#include "model/StepVocabulary.h"
#include <cstdint>

namespace quenova::trackModulation
{
/*  The arithmetic of one track's block: host time to steps, and the block's modulation
    applied to step speed, pattern length and the track values.

    Pure functions, called by the track engine on the audio thread once or a few times per
    block: no allocation, no lock, nothing kept between calls. Non-finite inputs count as no
    modulation (or fall back to the documented defaults) and every result is limited to the
    range of its unit.
*/

/** What one step plays on a sample track's voice. */
struct SampleStepValues
{
    float startPercent = 0.0f;
    float lengthPercent = 100.0f;
    float fadeInPercent = 0.0f;
    float fadeOutPercent = 0.0f;
    double syncedLengthSeconds = 0.0;         // 0 with 0 quarter notes when the length is free
    double syncedLengthQuarterNotes = 0.0;
    double syncedStartSeconds = -1.0;         // -1 when the start is free
    int note = defaultNote;                   // 0..127
    int velocity = defaultVelocity;           // 1..127
    SamplePlaybackMode mode = SamplePlaybackMode::oneShot;
};

// Audio thread

/** sampleRate x 60 / bpm while playing with a positive, finite rate and tempo; otherwise 1. */
double samplesPerQuarterNote (const TransportBlock&) noexcept;

/** The absolute step holding the middle of the first sample of a block starting at
    positionQuarterNotes: ceil ((0.5 / samplesPerQuarter + position) / stepLength) - 1.
    A non-finite result gives 0; the result is limited to -(2^63 - 1)..2^63 - 1.
*/
std::int64_t absoluteStepContaining (double positionQuarterNotes, double samplesPerQuarter,
                                     double stepLengthQuarterNotes) noexcept;
/** The same, given 0.5 / samplesPerQuarter, which stays the same from block to block. */
std::int64_t absoluteStepContainingAfterHalfSample (double positionQuarterNotes, double halfSampleQuarterNotes,
                                                    double stepLengthQuarterNotes) noexcept;

/** Whether stepLength x absoluteStep lies in [ppq - 1e-10, ppq + numSamples / samplesPerQuarter - 1e-10). */
bool stepStartsInBlock (std::int64_t absoluteStep, double stepLengthQuarterNotes, double ppqPosition,
                        int numSamples, double samplesPerQuarter) noexcept;

/** The step speed row 0..24 a stored speed plays at under speed modulation (full scale 24):
    positive modulation moves towards "1/64", negative towards "4/1". A stored speed outside
    0..24 reads as "1/16".
*/
int effectiveStepSpeed (int storedSpeed, float speedModulation) noexcept;

/** The pattern length 1..span played under pattern-length modulation (full scale 31), where
    span is the stored length (read as 1..256) rounded up to whole 32-step pages.
*/
int effectivePatternLength (int storedLength, float patternLengthModulation) noexcept;

/** Modulates the snapshot's track values in place (note, velocity, probability, cut-offs,
    length; on instrument tracks also the length sync and the step-length fields). The
    per-step overrides are never touched.
*/
void modulateTrackValues (StepSettingsPlaybackSnapshot& snapshot, const TrackModulationValues& modulation,
                          bool instrumentTrack, int storedStepSpeed) noexcept;

/** Retrig, tie, or slide on an instrument track; everything else reads as retrig. Inline: a
    playing track at rest asks for it every block.
*/
inline NotePlaybackMode effectiveNotePlaybackMode (int storedMode, bool instrumentTrack) noexcept
{
    if (storedMode == static_cast<int> (NotePlaybackMode::tie))
        return NotePlaybackMode::tie;

    if (storedMode == static_cast<int> (NotePlaybackMode::slide) && instrumentTrack)
        return NotePlaybackMode::slide;

    return NotePlaybackMode::retrig;
}

/** The voice values of `step` (0..255; any other step plays the track values) from a snapshot
    already passed through modulateTrackValues. Start, fades and the two sync indexes are
    modulated here, because only the sample voice reads them. A tempo that is not positive
    and finite counts as 120.
*/
SampleStepValues sampleStepValues (const StepSettingsPlaybackSnapshot& modulated, int step,
                                   const TrackModulationValues& modulation, double bpm) noexcept;
} // namespace quenova::trackModulation
