#include "engine/TrackEngine.h"

/*  Implementation notes

    Thin forwards to the hosted runtime's editor, mount and learn operations, with the engine's
    own refusals: none of them starts while a child operation (load, clear, restore) runs. A
    mount begins under the restore mutex, briefly, so an in-place restore reservation makes it
    wait; it flushes the captured changes first, so the mount's baseline holds the user's edits.
    All run on the message thread.
*/

namespace quenova
{
bool TrackEngine::setHostedProgram (int program)
{
    const auto accepted = hostedRuntime.setCurrentProgram (program);

    if (accepted)
        notifyTopologyIfLatencyChanged();

    return accepted;
}

bool TrackEngine::setHostedParameterNormalized (const juce::String& stableId, float value)
{
    const auto accepted = hostedRuntime.setParameterNormalized (stableId, value);

    if (accepted)
        notifyTopologyIfLatencyChanged();

    return accepted;
}

std::unique_ptr<juce::AudioProcessorEditor> TrackEngine::createHostedEditor (std::uint64_t mountId)
{
    return hostedRuntime.createCurrentEditor (mountId);
}

std::uint64_t TrackEngine::beginHostedEditorMount (bool waitLonger)
{
    if (childOperation.load (std::memory_order_acquire) != 0)
        return 0;

    flushHostedParameterChanges();

    if (! hostedRuntime.completePendingEditorCancellation())
        return 0;

    const std::scoped_lock restoreScope (restoreMutex);

    if (childOperation.load (std::memory_order_acquire) != 0)
        return 0;

    return hostedRuntime.beginCurrentEditorMount (waitLonger);
}

HostedPluginRuntime::EditorMountPoll TrackEngine::pollHostedEditorMount (std::uint64_t mountId)
{
    return hostedRuntime.pollCurrentEditorMount (mountId);
}

bool TrackEngine::invalidateHostedEditorMount (std::uint64_t mountId)
{
    return hostedRuntime.invalidateCurrentEditorMount (mountId);
}

bool TrackEngine::finishHostedEditorMount (std::uint64_t mountId, std::uint64_t changeCount, std::uint64_t authoringRevision)
{
    return hostedRuntime.finishCurrentEditorMount (mountId, changeCount, authoringRevision);
}

bool TrackEngine::cancelHostedEditorMount (std::uint64_t mountId)
{
    return hostedRuntime.cancelCurrentEditorMount (mountId);
}

std::uint64_t TrackEngine::beginHostedParameterLearn()
{
    if (childOperation.load (std::memory_order_acquire) != 0 || ! hostedRuntime.isAuthoringProcessorSettled())
        return 0;

    return hostedRuntime.beginParameterLearn();
}

bool TrackEngine::cancelHostedParameterLearn (std::uint64_t session)
{
    return hostedRuntime.cancelParameterLearn (session);
}

HostedPluginRuntime::ParameterLearnPoll TrackEngine::pollHostedParameterLearn (std::uint64_t session)
{
    return hostedRuntime.pollParameterLearn (session);
}

HostedPluginRuntime::ParameterLearnPoll TrackEngine::confirmHostedParameterLearn (std::uint64_t session)
{
    return hostedRuntime.confirmParameterLearn (session);
}
} // namespace quenova
