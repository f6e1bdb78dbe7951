#pragma once

namespace quenova
{
/** The modulation one track receives for one block, summed by the processor over the
    track's enabled internal routes: source (0..1) x amount (-1..1) x the destination's full
    scale below, so each value reaches its full scale at full modulation.

    A plain value handed by const reference from the processor to the track engine on the
    audio thread. The engine divides each value by its full scale again and ignores volume
    and pan, which the processor applies itself.
*/
struct TrackModulationValues
{
    static constexpr double noteFullScale = 48.0;              // semitones
    static constexpr double lengthFullScale = 10000.0;         // basis points
    static constexpr double velocityFullScale = 126.0;
    static constexpr double probabilityFullScale = 100.0;      // percent
    static constexpr double volumeFullScale = 24.0;            // decibels
    static constexpr double panFullScale = 100.0;
    static constexpr double lowCutFullScale = 10.0;
    static constexpr double highCutFullScale = 10.0;
    static constexpr double patternLengthFullScale = 31.0;     // steps
    static constexpr double speedFullScale = 24.0;             // step speed rows
    static constexpr double startFullScale = 1000000.0;        // millionths
    static constexpr double fadeInFullScale = 10000.0;         // basis points
    static constexpr double fadeOutFullScale = 10000.0;        // basis points

    float note = 0, length = 0, velocity = 0, probability = 0, volume = 0, pan = 0,
          lowCut = 0, highCut = 0, patternLength = 0, speed = 0, start = 0, fadeIn = 0, fadeOut = 0;
};
} // namespace quenova
