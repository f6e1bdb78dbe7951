#pragma once

#include "processor/PluginProcessor.h"
#include "processor/PluginProcessorTestAccess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

namespace quenova::test
{
/*  How the editing tests see the host-state bookkeeping without reaching into the history:
    - an edit that marks a change sets hostStateChanged inside an outer gesture, which keeps the
      inner end from publishing;
    - an edit that opens no gesture leaves a change marked beforehand pending: the end of an
      outermost gesture would have published (cleared) it.
    Message thread only.
*/

/** Runs the edit inside an outer gesture: whether it marked the host state changed. */
template <typename Edit>
bool marksChange (PluginProcessor& processor, Edit&& edit)
{
    processor.beginHostStateChangeGesture();
    edit();
    const auto changed = PluginProcessorTestAccess::isHostStateChanged (processor);
    EXPECT_EQ (PluginProcessorTestAccess::gestureDepth (processor), 1) << "the edit left a gesture open";
    processor.endHostStateChangeGesture (false);
    return changed;
}

/** Whether the edit left no trace: no gesture was opened and closed, none left open. */
template <typename Edit>
bool leavesNoTrace (PluginProcessor& processor, Edit&& edit)
{
    processor.markHostStateChanged();
    edit();
    const auto untouched = PluginProcessorTestAccess::gestureDepth (processor) == 0
                        && PluginProcessorTestAccess::isHostStateChanged (processor);

    // Publishes the probe's own change, so the next check starts clean.
    processor.beginHostStateChangeGesture();
    processor.endHostStateChangeGesture (false);
    return untouched;
}

/** Runs `call` on another thread while this thread holds the processor's state lock. */
template <typename Call>
auto callWhileStateLockHeld (PluginProcessor& processor, Call&& call)
{
    const std::scoped_lock held (PluginProcessorTestAccess::stateLock (processor));
    auto result = std::async (std::launch::async, std::forward<Call> (call));
    EXPECT_EQ (result.wait_for (std::chrono::seconds (10)), std::future_status::ready) << "waited for the state lock";
    return result.get();
}

inline ModulationRoute trackRoute (std::int32_t id, std::uint8_t source, std::int32_t track, ModulationDestination destination,
                                   float amount = 1.0f)
{
    ModulationRoute route;
    route.id = id;
    route.source = source;
    route.track = track;
    route.destination = destination;
    route.amount = amount;
    return route;
}

inline HostedParameterModulationTarget hostedTarget (const juce::String& parameterId)
{
    HostedParameterModulationTarget target;
    target.pluginFormat = "VST3";
    target.pluginName = "Child";
    target.pluginIdentifier = "/plugins/Child.vst3";
    target.pluginUniqueId = 1234;
    target.parameterStableId = parameterId;
    target.parameterName = parameterId;
    return target;
}
} // namespace quenova::test
