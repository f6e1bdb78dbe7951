#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace quenova
{
/*  Stand-ins for the hosted runtime's realtime parameters, which the parameter-lock playback
    holds and the audio thread writes through.

    The hosted runtime does not publish its realtime parameter references yet. Until it does,
    the engine keeps these two records of its own, with the fields the runtime's records will
    have for a VST3 child, so that the lock playback can already be built and tested. When the
    runtime gains RealtimeParameterReference and RealtimeParameterSet (with createRealtimeParameterSet,
    applyRealtimeParameter and getRealtimeAuthoringValue), the two structs below become aliases
    of the runtime's types and TrackEngine's three realtime seams forward to the runtime:
    createRealtimeParameterSetSeam, writeRealtimeParameterSeam and readRealtimeAuthoringValue.
    Nothing else in the engine reads a reference's fields.
*/

/** One parameter of the render child the audio thread may write. */
struct RealtimeParameterReference
{
    juce::AudioProcessorParameter* parameter = nullptr;
    const std::atomic<std::uint64_t>* authoringMailbox = nullptr;
};

/** The references of one parameter-lock snapshot, parallel to its lanes, and the render child
    they were made for. The node reference keeps that child alive while the set exists; it is
    dropped only on the message thread (the engine's retired-node list).
*/
struct RealtimeParameterSet
{
    juce::AudioProcessorGraph::Node::Ptr node;
    juce::AudioPluginInstance* renderInstance = nullptr;
    std::vector<RealtimeParameterReference> references;
};

/** The live authoring edit for `editTarget`, when the child's editor is moving this parameter
    on that step: none can be read until the runtime's capture mailboxes exist.
    Audio thread: lock-free.
*/
inline bool readRealtimeAuthoringValue (const RealtimeParameterReference&, int /*editTarget*/, float& /*value*/) noexcept
{
    return false;
}
} // namespace quenova
