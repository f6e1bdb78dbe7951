#pragma once

#include "model/SampleAsset.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace quenova
{
/** One captured state of the whole plug-in: the framed XML without sample bytes and without the
    play switch, and the immutable sample assets it names, in ASSET order. A value; any thread.
*/
struct HistoryImage
{
    juce::MemoryBlock state;
    std::vector<std::shared_ptr<const SampleAsset>> assets;

    bool isEmpty() const noexcept { return state.isEmpty(); }
};
} // namespace quenova
