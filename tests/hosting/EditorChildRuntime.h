#pragma once

#include "hosting/HostedPluginRuntime.h"

#include "support/EditorTestChild.h"
#include "support/ManualScheduler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace quenova::test
{
/** A prepared runtime with an EditorTestChild pair installed and audible, an owner that records
    its callbacks, and a clock the test moves. `authoring` is the authoring instance, `render` the render instance.
*/
class EditorChildRuntime : public ::testing::Test
{
protected:
    void SetUp() override
    {
        runtime.setSchedulerForTesting (clock);
        runtime.onPersistentStateChanged = [this] (bool noGesture, int target, bool opaqueOnly)
        {
            record ("persistent " + std::to_string (noGesture) + " " + std::to_string (target) + " " + std::to_string (opaqueOnly));
        };
        runtime.onEditorMountCancellationComplete = [this] { record ("cancellation complete"); };
        install();
    }

    void install (bool withEditor = true)
    {
        runtime.prepare (48000.0, 64, 2);
        auto authoringChild = std::make_unique<EditorTestChild> (withEditor);
        auto renderChild = std::make_unique<EditorTestChild> (withEditor);
        authoring = authoringChild.get();
        render = renderChild.get();
        ASSERT_TRUE (runtime.installChildPairForTesting (std::move (renderChild), std::move (authoringChild),
                                                         EditorTestChild::describe())
                         .succeeded);
        runtime.markRenderReady (runtime.getCurrentRenderPreparationToken());
        clock.advance (500);   // the finalisation's post-restore window closes
        takeEvents();
    }

    void record (std::string event)
    {
        const std::scoped_lock lock (mutex);
        events.push_back (std::move (event));
    }

    std::vector<std::string> takeEvents()
    {
        const std::scoped_lock lock (mutex);
        return std::exchange (events, {});
    }

    /** A change the child reports by itself (not the runtime's own write). */
    void childMoves (int index, float value) { authoring->parameter (index).setValueNotifyingHost (value); }
    float valueOf (int index) { return authoring->parameter (index).getValue(); }

    ManualScheduler clock;
    HostedPluginRuntime runtime;
    EditorTestChild* authoring = nullptr;
    EditorTestChild* render = nullptr;
    std::mutex mutex;
    std::vector<std::string> events;
};
} // namespace quenova::test
