#include "ui/track/SequencerTrackComponent.h"

/*  The texts a screen reader hears for the row's changing state, the note-entry hold, and the
    single sample file a sample track accepts by drag and drop.
*/

namespace quenova
{
namespace
{
const juce::String sampleFileExtensions { ".wav;.aif;.aiff;.flac" };

/** Exactly one full path, naming a file of a sample type (the extension's case does not
    matter) that is not a folder. */
bool isOneSampleFile (const juce::StringArray& files)
{
    if (files.size() != 1 || ! juce::File::isAbsolutePath (files[0]))
        return false;

    const juce::File file (files[0]);
    return file.hasFileExtension (sampleFileExtensions) && ! file.isDirectory();
}
} // namespace

juce::String SequencerTrackComponent::stepTitleFor (int column) const
{
    auto title = "Track " + nn + ", step " + juce::String (column + 1 + columnCount * shownPage);

    if (pageCount > 1)
        title << ", page " << juce::String (shownPage + 1);

    return title;
}

void SequencerTrackComponent::updateStepAccessibilityTitles()
{
    for (int column = 0; column < columnCount; ++column)
    {
        auto& button = *stepButtons[static_cast<size_t> (column)];
        const auto title = stepTitleFor (column);

        // Setting an equal title would still announce a change.
        if (button.getTitle() != title)
            button.setTitle (title);
    }
}

void SequencerTrackComponent::updateStepAccessibilityDescriptions()
{
    for (int column = 0; column < columnCount; ++column)
        refreshColumnAccessibilityDescription (column);
}

void SequencerTrackComponent::refreshColumnAccessibilityDescription (int column)
{
    if (column < 0 || column >= columnCount)
        return;

    auto& button = *stepButtons[static_cast<size_t> (column)];
    const auto step = columnCount * shownPage + column;

    juce::String description (button.getToggleState() ? "Trigger enabled" : "Trigger disabled");

    if (inspectorShowsTrack && selectedSteps.test (step))
        description << "; selected for internal step parameter editing";

    if (step == playingStep)
        description << "; current DAW playhead step";

    if (overriddenSteps.test (step))
        description << "; has its own internal step values";

    if (lockedSteps.test (step) || step == editTargetStep)
        description << "; has hosted instrument parameter editing or locks";

    if (step >= visibleLength)
        description << "; beyond TR LENGTH, so playback skips it";

    description << "; press Return or Space to toggle; right-click for step commands";
    button.setDescription (description);
}

void SequencerTrackComponent::updateFollowDescription()
{
    // A page held while following is off changes nothing a press would do: it still starts following.
    if (! followPlayingPage)
        followButton.setDescription ("Not following the playing page; press to follow it");
    else if (pageHeld)
        followButton.setDescription ("Held on the shown page until the transport stops; press to follow the playing page again");
    else
        followButton.setDescription ("Following the playing page; press to stop following");
}

void SequencerTrackComponent::updateMixDescriptions()
{
    soloButton.setDescription (soloButton.getToggleState() ? "Track " + nn + " is soloed; press to disable solo"
                                                           : "Solo Track " + nn);
    muteButton.setDescription (muteButton.getToggleState() ? "Track " + nn + " is muted; press to unmute"
                                                           : "Mute Track " + nn);
    soloDescribedOn = soloButton.getToggleState();
    muteDescribedOn = muteButton.getToggleState();
}

bool SequencerTrackComponent::hasHeldNoteEntryStep() const
{
    for (const auto& button : stepButtons)
        if (button->isHeldForNoteEntry())
            return true;

    return false;
}

bool SequencerTrackComponent::isInterestedInFileDrag (const juce::StringArray& files)
{
    return sampleTrack && isOneSampleFile (files);
}

void SequencerTrackComponent::filesDropped (const juce::StringArray& files, int, int)
{
    if (! isInterestedInFileDrag (files) || ! onSampleFileDropped)
        return;

    onSampleFileDropped (juce::File (files[0]));
}
} // namespace quenova
