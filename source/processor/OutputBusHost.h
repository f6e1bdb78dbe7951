#pragma once

namespace quenova
{
/** What a plug-in wrapper calls on the processor while output buses are added or activated.

    A wrapper that may add buses opens a window with beginOutputBusChange (the processor may
    refuse), adds them, and closes it with endOutputBusChange on every way out once the window
    was opened. setOutputBusHostActive reports which buses the host itself copies audio from
    (VST3 activateBus); a bus the host has not activated is never written.

    Threads: whatever thread the wrapper uses for bus properties and bus activation, never the
    audio thread.
*/
class OutputBusHost
{
public:
    virtual ~OutputBusHost() = default;

    /** Opens the window in which buses may be added, up to `count` output buses in all.
        Returns false (nothing opened) when the processor refuses. */
    virtual bool beginOutputBusChange (int count) = 0;

    /** Closes the window: the processor takes the current bus count as available. */
    virtual void endOutputBusChange() = 0;

    /** The host activated (true) or deactivated (false) output bus `bus`. */
    virtual void setOutputBusHostActive (int bus, bool active) = 0;
};
} // namespace quenova
