#include "ui/track/SequencerTrackComponent.h"

namespace quenova
{
void SequencerTrackComponent::setSampleTrack (bool isSample)
{
    sampleTrack = isSample;
}

// The row takes no dropped files yet: a drop it is not interested in never reaches filesDropped.
bool SequencerTrackComponent::isInterestedInFileDrag (const juce::StringArray&)
{
    return false;
}

void SequencerTrackComponent::filesDropped (const juce::StringArray&, int, int)
{
}
} // namespace quenova
