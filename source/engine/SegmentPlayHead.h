#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace quenova
{
/** The play head a hosted child sees for a part of a block: the host's position moved forward
    by the samples that precede the part.

    Built and read on the audio thread for one render segment; a plain value, it allocates
    nothing and holds nothing but the moved position.
*/
class SegmentPlayHead final : public juce::AudioPlayHead
{
public:
    /** Copies `position`, moved by sampleOffset samples at sampleRate. An offset below 1, or a
        rate that is not finite and above 0, leaves the position as the host gave it.
    */
    SegmentPlayHead (const juce::AudioPlayHead::PositionInfo& position, int sampleOffset, double sampleRate) noexcept;
    ~SegmentPlayHead() override = default;

    // Audio thread
    /** The moved position; always engaged. */
    juce::Optional<PositionInfo> getPosition() const override;

private:
    PositionInfo segmentPosition;
};
} // namespace quenova
