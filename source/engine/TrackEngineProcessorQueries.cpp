/*
 * Const queries that read the parameter-lock step mask under its lock and forward the edit target.
 */
#include "engine/TrackEngine.h"

namespace quenova
{
StepMask TrackEngine::getStepsWithParameterLocksMask() const
{
    // Stays held until the returned mask is computed.
    const juce::ScopedLock lockScope (parameterLockLock);
    return parameterLocks.stepsWithLocksMask();
}

int TrackEngine::getParameterEditTarget() const
{
    return getHostedParameterEditTarget();
}
} // namespace quenova
