#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <bitset>

namespace quenova
{
/** The notes a child has been sent a note-on for and no note-off since, by MIDI channel.

    Many VST3 children never see controller 123 (All notes off), so silencing a child means a
    note-off for each of these. Only note-offs end a note here: a child may ignore controller
    123, and a needless note-off harms nothing. Fixed storage, no allocation: the audio thread
    copies and updates it freely.
*/
class SoundingNotes
{
public:
    void clear() noexcept { channels = {}; }

    bool isEmpty() const noexcept
    {
        for (const auto& notes : channels)
            if (notes.any())
                return false;

        return true;
    }

    bool isSounding (int channel, int note) const noexcept
    {
        return isValid (channel, note) && channels[index (channel)][static_cast<size_t> (note)];
    }

    /** Follows one raw MIDI message: a note-on sets its note, a note-off (or a note-on of
        velocity 0) clears it; anything else is ignored.
    */
    void track (const juce::uint8* data, int numBytes) noexcept
    {
        if (numBytes < 3)
            return;

        const auto type = data[0] & 0xf0;
        const auto channel = (data[0] & 0x0f) + 1;
        const auto note = static_cast<int> (data[1] & 0x7f);

        if (type == 0x90 && data[2] != 0)
            channels[index (channel)].set (static_cast<size_t> (note));
        else if (type == 0x80 || type == 0x90)
            channels[index (channel)].reset (static_cast<size_t> (note));
    }

    /** Marks the note of a note-on (velocity above 0) as sounding; ignores everything else.
        Used to bound the notes that may be sounding after a stretch of MIDI, whatever its order.
    */
    void includeNoteOn (const juce::uint8* data, int numBytes) noexcept
    {
        if (numBytes >= 3 && (data[0] & 0xf0) == 0x90 && data[2] != 0)
            channels[index ((data[0] & 0x0f) + 1)].set (static_cast<size_t> (data[1] & 0x7f));
    }

    int count() const noexcept
    {
        int sounding = 0;

        for (const auto& notes : channels)
            sounding += static_cast<int> (notes.count());

        return sounding;
    }

    /** Follows every message of `midi` in order. */
    void track (const juce::MidiBuffer& midi) noexcept
    {
        for (const auto metadata : midi)
            track (metadata.data, metadata.numBytes);
    }

    /** Calls fn (channel 1..16, note 0..127) for every sounding note, channel by channel. */
    template <typename Function>
    void forEach (Function&& fn) const noexcept
    {
        for (int channel = 1; channel <= 16; ++channel)
        {
            const auto& notes = channels[index (channel)];

            if (notes.any())
                for (int note = 0; note < 128; ++note)
                    if (notes[static_cast<size_t> (note)])
                        fn (channel, note);
        }
    }

private:
    static bool isValid (int channel, int note) noexcept { return channel >= 1 && channel <= 16 && note >= 0 && note < 128; }
    static size_t index (int channel) noexcept { return static_cast<size_t> (channel - 1); }

    std::array<std::bitset<128>, 16> channels {};
};
} // namespace quenova
