#pragma once

#include <cstdint>

namespace quenova
{
/** What a track's MIDI recorder does with the notes played into it. Passed as int. */
enum class RecorderMode : int
{
    off = 0,
    live = 1,           // each note lands on the step the user heard while playing it
    stepRecorder = 2    // the editor writes each note at its own cursor
};

/** One record of the track engine's recorder queue, written on the audio thread and drained
    by the editor on the message thread. A plain value: copied, never shared.
*/
struct RecorderEvent
{
    enum Kind : std::uint8_t
    {
        noteOn = 0,
        noteOff = 1,
        sustainPedalPressed = 2,   // step recorder only: a rest
        recordingEnded = 3         // the mode changed away from this event's mode
    };

    std::uint8_t kind = noteOn;
    std::uint8_t mode = 0;            // the RecorderMode the event was recorded in
    std::uint8_t note = 0;            // 0..127; 64 for the pedal, 0 for kind 3
    std::uint8_t velocity = 0;        // 0..127; 0 for note-offs made by the engine and kind 3
    bool timed = false;               // live recording with a valid transport: the fields below mean something
    double positionQuarterNotes = 0.0;     // continuous timeline (heard position plus loop offset), not quantised
    double stepLengthQuarterNotes = 0.0;   // step length in force at that position
    std::int32_t pass = 0;                 // loop pass the event belongs to
    std::int32_t transportGeneration = 0;  // of the heard block
    std::int64_t absoluteStep = 0;         // live note-on: the absolute step it was quantised to
    std::int32_t step = -1;                // live note-on: the pattern step 0..255 that absolute step plays
};
} // namespace quenova
