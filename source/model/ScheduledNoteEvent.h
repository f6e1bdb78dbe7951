#pragma once

#include <cstdint>

namespace quenova
{
/** One note event of a track within a sub-block, as the step scheduler writes it and the
    track engine turns it into MIDI for a hosted instrument or into sample-voice calls.
    A plain value.
*/
struct ScheduledNoteEvent
{
    enum class Kind : std::int32_t
    {
        noteOn = 0,
        noteOff = 1,
        stop = 2        // every note of the track ends
    };

    Kind kind = Kind::noteOn;
    std::int32_t sampleOffset = 0;   // 0..numSamples - 1 within the sub-block
    std::int32_t note = 0;           // 0..127; a stop carries the track note
    std::uint8_t velocity = 0;       // 1..127 for a note on, 0 otherwise
    std::int32_t sourceStep = -1;    // the pattern step that played, for a note on

    friend bool operator== (const ScheduledNoteEvent&, const ScheduledNoteEvent&) = default;
};
} // namespace quenova
