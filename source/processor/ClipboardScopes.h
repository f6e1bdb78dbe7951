#pragma once

namespace quenova
{
/** What a pattern copy holds: the track settings, or the settings with every step and override. */
enum class TrackCopyScope : int
{
    settings = 0,
    settingsAndSteps = 1
};

/** What a step copy, paste or clear touches: everything, the step-settings overrides, or the
    hosted instrument's parameter locks.
*/
enum class StepCopyScope : int
{
    all = 0,
    internal = 1,
    locks = 2
};
} // namespace quenova
