#include "ui/editor/PluginEditor.h"

/*  Implementation notes

    The load action of a track row opens a file chooser: a sample for a sample track, an
    instrument for an instrument track. The dialog is asynchronous and its result may arrive
    after the editor closed, after tracks were inserted, removed or restored, or after the track
    changed kind; it then does nothing. A cancelled dialog yields an empty file and does nothing.
    Load problems are the processor's to report, as the track's status or sample error text.
*/

namespace quenova
{
bool PluginEditor::chooserCheck (int trackIndex) const
{
    return knownTopologyGeneration == processor.getTrackLayoutRevision() && sessionsMatchProcessor()
           && isTrackValid (trackIndex);
}

bool PluginEditor::chooserResultCheck (int trackIndex, std::uint64_t capturedGeneration) const
{
    return knownTopologyGeneration == capturedGeneration && processor.getTrackLayoutRevision() == capturedGeneration
           && chooserCheck (trackIndex);
}

//==============================================================================
FileChooserRequest PluginEditor::sampleChooserRequest (int trackIndex) const
{
    const auto path = processor.getSampleSourcePath (trackIndex);
    const auto start = juce::File::isAbsolutePath (path) ? juce::File (path)
                                                         : juce::File::getSpecialLocation (juce::File::userMusicDirectory);
    return { "Choose a sample", start, "*.wav;*.aif;*.aiff;*.flac",
             juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles };
}

void PluginEditor::chooseSample (int trackIndex)
{
    if (! chooserCheck (trackIndex) || ! processor.isSampleTrack (trackIndex))
        return;

    const juce::Component::SafePointer<PluginEditor> editor (this);
    const auto generation = knownTopologyGeneration;
    auto& session = trackSessions[static_cast<std::size_t> (trackIndex)];

    // Replacing the chooser closes the previous one of this track, whose result never arrives.
    session.sampleChooser.reset();
    session.sampleChooser = launchFileChooser (sampleChooserRequest (trackIndex), [editor, generation, trackIndex] (const juce::File& file)
    {
        if (auto* live = editor.getComponent())
            live->handleSampleChosen (trackIndex, generation, file);
    });
}

void PluginEditor::handleSampleChosen (int trackIndex, std::uint64_t capturedGeneration, const juce::File& file)
{
    if (! chooserResultCheck (trackIndex, capturedGeneration) || ! processor.isSampleTrack (trackIndex))
        return;

    if (file == juce::File() || ! file.existsAsFile())
        return;

    processor.loadSampleFromFileInternal (trackIndex, file, false);
    refreshTrack (trackIndex);
}

//==============================================================================
void PluginEditor::choosePlugin (int trackIndex)
{
    if (! chooserCheck (trackIndex))
        return;

    const juce::Component::SafePointer<PluginEditor> editor (this);
    const auto generation = knownTopologyGeneration;
    auto& load = trackSessions[static_cast<std::size_t> (trackIndex)].instrumentLoad;

    load.chooser.reset();
    load.chooser = launchFileChooser (InstrumentLoadController::instrumentChooserRequest(),
                                      [editor, generation, trackIndex] (const juce::File& file)
    {
        if (auto* live = editor.getComponent())
            live->handlePluginChosen (trackIndex, generation, file);
    });
}

void PluginEditor::handlePluginChosen (int trackIndex, std::uint64_t capturedGeneration, const juce::File& file)
{
    if (! chooserResultCheck (trackIndex, capturedGeneration))
        return;

    // Plug-ins are bundle folders, so a folder is a valid choice.
    if (file.getFullPathName().isEmpty() || ! file.exists())
        return;

    auto& session = trackSessions[static_cast<std::size_t> (trackIndex)];
    instrumentLoadController.load (trackIndex, file, session.instrumentLoad, session.hostedEditor);
    refreshTrack (trackIndex);
}
} // namespace quenova
