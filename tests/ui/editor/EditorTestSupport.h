#pragma once

#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

namespace quenova::test
{
/** The saved state without the host undo revision, which every host-visible edit and every
    local undo of one raises on purpose (the host must see the undo as a new state). */
inline juce::String stateWithoutHostRevision (PluginProcessor& processor, bool expectRevision)
{
    juce::MemoryBlock state;
    processor.getStateInformation (state);
    auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), static_cast<int> (state.getSize()));

    if (xml == nullptr)
        return {};

    if (expectRevision)
    {
        EXPECT_TRUE (xml->hasAttribute ("hostUndoRevision"));
    }

    xml->removeAttribute ("hostUndoRevision");
    return xml->toString();
}

/** As above, and checks that the state carries the revision at all. */
inline juce::String savedStateWithoutHostRevision (PluginProcessor& processor)
{
    return stateWithoutHostRevision (processor, true);
}
} // namespace quenova::test
