#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace quenova
{
/** Implemented by exactly the two views whose track decides a help card's wording: the inspector
    (InspectorDisplayPanel: whether the target it shows is on a sample track) and the track row
    (SequencerTrackComponent: whether its track is a sample track). The kit lies beneath those
    views, so the help lookup finds them through this interface instead of their types. */
class HelpTrackKindSource
{
public:
    virtual ~HelpTrackKindSource() = default;
    virtual bool showsSampleTrackForHelp() const noexcept = 0;
};

/** The hover-help card of a component ("TITLE\n\nbody"), or the empty string when it has none.
    Found by component ID while walking up from the component through its parents; the wording
    follows the kind of track the nearest HelpTrackKindSource above it shows.
    Message thread only; pure. */
juce::String contextHelpTextFor (const juce::Component& component);
} // namespace quenova
