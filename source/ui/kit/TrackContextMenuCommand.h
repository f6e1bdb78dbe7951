#pragma once

#include <cstdint>

namespace quenova
{
/** The commands of a track row's context menu, by their menu ids. */
enum class TrackContextMenuCommand : std::int32_t
{
    clearAll = 1,
    clearInternalParams = 2,
    clearSynthParams = 3,
    copyTrackParams = 4,
    copySteps = 5,
    paste = 6,
    midiIn = 7
};
} // namespace quenova
