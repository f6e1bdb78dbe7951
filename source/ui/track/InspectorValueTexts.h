#pragma once

#include "model/StepVocabulary.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <optional>

namespace quenova
{
/*  The inspector's value mappings, texts and parsers: the instrument LENGTH travel over its rung
    table, the cutoff travel, MIDI note names, the texts of sync indices and the musical windows
    of a sample. Pure functions; the String ones belong to the message thread.

    Typed numbers stay doubles until a range clamps them, so text far outside a range ("3e9")
    lands on the range's end instead of overflowing an int.
*/

inline constexpr int instrumentLengthRungCount = 114;
/** Proportion of the LENGTH travel that covers 0..100 % of one step linearly. */
inline constexpr double instrumentLengthLinearTravel = 0.4;

/** One step to two in sixteenths, then sixteen equal strides per doubling up to 128 steps,
    then INF; basis points of a step, ascending. */
const std::array<int, instrumentLengthRungCount>& instrumentLengthRungs() noexcept;

double instrumentLengthFromProportion (double proportion) noexcept;
double instrumentLengthToProportion (double lengthBasisPoints) noexcept;
double snapInstrumentLength (double lengthBasisPoints) noexcept;
/** 0..1,290,000 basis points over the rung table, interval 1. */
juce::NormalisableRange<double> instrumentLengthRange();

/** The LENGTH arrow keys: one basis point within a step, rung to rung above. */
double nudgeInstrumentLength (double lengthBasisPoints, int direction) noexcept;

double cutoffHzFromProportion (double proportion) noexcept;
double cutoffHzToProportion (double hz) noexcept;
double snapCutoffHz (double hz) noexcept;
/** 20..20,000 Hz, 20 x 1000^p, whole hertz. */
juce::NormalisableRange<double> makeCutoffRange();

/** Sharps and octave, middle C (60) being "C4"; the note is clamped to 0..127. */
juce::String midiNoteName (int note);
/** A number (rounded, not clamped) or a note name such as "C4", "Eb4", "F#-1". */
std::optional<double> parseMidiNoteText (const juce::String&);
/** "+7 st" style: the semitone offset plus 60. */
std::optional<double> parseSemitoneNoteText (const juce::String&);
/** "OFF" for the knob's open end, "440", "1.5k", "2kHz". */
std::optional<double> parseCutoffText (const juce::String&, StepToneKind);

/** Display texts of sync indices. An instrument length index above the engine's range (-1..30)
    reads as whole notes ("5/1" for 31); one below -1 has no label. */
juce::String instrumentLengthSyncLabel (int syncIndex);
juce::String sampleLengthSyncLabel (int syncIndex);
juce::String sampleStartSyncLabel (int syncIndex);

/** An instrument length sync index as basis points of a step at `trackSpeed`, capped at 128
    steps; indices without a duration give 0. */
int instrumentSyncLengthBasisPoints (int syncIndex, StepSpeed trackSpeed) noexcept;

/** Quarter notes to seconds; a tempo that is not a finite positive number counts as 120. */
double quarterNotesToSeconds (double quarterNotes, double bpm) noexcept;
double usableBpm (double bpm) noexcept;

/** Nearest integer, halves to even. */
double roundHalfEven (double value) noexcept;

/** The frames of a sample a start offset and a length percentage select. */
struct SampleWindow
{
    double startFrame = 0.0;
    double endFrame = 0.0;

    /** Unchanged for a negative or non-finite time or an unusable rate. */
    void setStart (int frames, double sampleRate, double seconds, double lengthPercent) noexcept;
};
} // namespace quenova
