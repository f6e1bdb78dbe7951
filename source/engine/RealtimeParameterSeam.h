#pragma once

#include "hosting/HostedPluginRuntime.h"

namespace quenova
{
/*  The hosted runtime's realtime parameters, which the parameter-lock playback holds and the
    audio thread writes through. The engine reads no field of a reference itself: it hands them
    back to the runtime.
*/

/** One parameter of the render child the audio thread may write. */
using RealtimeParameterReference = HostedPluginRuntime::RealtimeParameterReference;

/** The references of one parameter-lock snapshot, parallel to its lanes, and the render child
    they were made for. The node reference keeps that child alive while the set exists; it is
    dropped only on the message thread (the engine's retired-node list).
*/
using RealtimeParameterSet = HostedPluginRuntime::RealtimeParameterSet;

/** The live authoring edit for `editTarget`, when the child's editor is moving this parameter
    on that step. Audio thread: lock-free.
*/
inline bool readRealtimeAuthoringValue (const RealtimeParameterReference& reference, int editTarget, float& value) noexcept
{
    return HostedPluginRuntime::getRealtimeAuthoringValue (reference, editTarget, value);
}
} // namespace quenova
