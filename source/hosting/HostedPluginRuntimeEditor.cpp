/*
 * Builds the editor component shown for the runtime's authoring instance and works out whether the
 * user's clicks in it changed the plugin. createCurrentEditor snapshots program, state and
 * parameters, opens the plugin's own editor or a generic one, undoes side effects of opening when
 * no mount is given, and wraps the result. The wrapper counts itself in the preview activity while
 * it is on screen and turns mouse presses into gestures. A finished gesture goes back to the
 * runtime, which compares notification counters before and shortly after the release and reports
 * an edit itself if nothing else did.
 */
#include "hosting/HostedPluginRuntime.h"

#include "hosting/AuthoringPreviewRunner.h"
#include "hosting/HostedEditorInteractionMonitor.h"

#include <cmath>
#include <limits>

/*  Implementation notes

    - Everything here runs on the message thread: creation, the wrapper's component callbacks,
      the posted end of a pointer gesture and the 20 ms check after it.
    - The wrapper keeps the authoring instance alive through its first base, so the instance
      outlives every part of the editor, also after the runtime replaced or dropped the child.
    - The wrapper reaches the runtime only through three functions that hold the LifetimeToken:
      once the runtime is gone they do nothing, and a stale editor changes nothing.
*/

namespace quenova
{
namespace
{
/** First base of the wrapper: constructed before and destroyed after the editor. */
class RetainedPluginLifetime
{
protected:
    explicit RetainedPluginLifetime (std::shared_ptr<juce::AudioPluginInstance> plugin) : retainedPlugin (std::move (plugin)) {}

    // The AudioProcessorEditor base is built from a reference to this object and still calls the
    // processor in its destructor. As an ordinary member of the wrapper the pointer would be set
    // too late and released too early.
    std::shared_ptr<juce::AudioPluginInstance> retainedPlugin;
};

// Owns the child editor and sits around it. It keeps both at the same size, adds at most one to
// the shared count of visible editors, and allows one pointer gesture at a time, from first press
// to posted finish.
class RetainedHostedEditor final : private RetainedPluginLifetime,
                                   public juce::AudioProcessorEditor,
                                   private juce::ComponentListener,
                                   private juce::Timer
{
public:
    RetainedHostedEditor (std::shared_ptr<juce::AudioPluginInstance> authoring,
                          std::unique_ptr<juce::AudioProcessorEditor> editor,
                          std::shared_ptr<AuthoringPreviewActivity> activity,
                          std::function<std::uint64_t()> readCount,
                          std::function<void()> started,
                          std::function<void (std::uint64_t)> completed)
        : RetainedPluginLifetime (std::move (authoring)),
          juce::AudioProcessorEditor (*retainedPlugin),
          childEditor (std::move (editor)),
          previewActivity (std::move (activity)),
          readExternalNotificationCount (std::move (readCount)),
          pointerGestureStarted (std::move (started)),
          pointerGestureCompleted (std::move (completed))
    {
        addAndMakeVisible (*childEditor);
        // With true, events of all nested child components arrive here too. A click on the wrapper
        // itself can then be delivered twice, as component and as listener; the gesture flags let
        // the second call fall through.
        addMouseListener (this, true);

        // A child that has no size yet leaves the wrapper's size alone; childBoundsChanged adopts
        // the size once the child has one.
        if (childEditor->getWidth() > 0 && childEditor->getHeight() > 0)
            setSize (childEditor->getWidth(), childEditor->getHeight());

        updateVisibility();
        // The monitor is a second source of begin and end besides the mouse callbacks. Both may
        // report the same press, because beginPointerGesture ignores a begin while a gesture is
        // active.
        interactionMonitor = std::make_unique<HostedEditorInteractionMonitor> (*this, [this] (bool begins)
        {
            if (begins)
                beginPointerGesture();
            else
                endPointerGesture();
        });
    }

    ~RetainedHostedEditor() override
    {
        stopTimer();
        // The monitor's callback captures this, so it goes first, while the members it would touch
        // still exist.
        interactionMonitor.reset();
        removeMouseListener (this);

        if (observedTopLevel != nullptr)
            observedTopLevel->removeComponentListener (this);

        // Gives back the one this editor added, if it is still counted. Without it the shared
        // count would stay too high after a window is closed while visible.
        if (countedVisible && previewActivity != nullptr)
        {
            countedVisible = false;
            previewActivity->visibleEditorCount.fetch_sub (1);
            previewActivity->wake.signal();
        }

        // Emptied before the child is destroyed, so a press or visibility callback raised during
        // its teardown finds nothing to call and no activity to count in.
        readExternalNotificationCount = nullptr;
        pointerGestureStarted = nullptr;
        pointerGestureCompleted = nullptr;
        previewActivity.reset();
        childEditor.reset();   // the child's editor goes before the instance it edits
    }

    void mouseDown (const juce::MouseEvent&) override { beginPointerGesture(); }
    void mouseUp (const juce::MouseEvent&) override { endPointerGesture(); }

    void visibilityChanged() override { updateVisibility(); }
    void parentHierarchyChanged() override { followTopLevel(); }

    void resized() override
    {
        if (childEditor != nullptr)
            childEditor->setBounds (getLocalBounds());
    }

    // Follows a child that resizes itself. If the child grows from 600x400 to 800x500, setSize
    // makes the wrapper 800x500, resized() hands the same size back to the child, and the
    // comparison here ends the round trip. Empty sizes are ignored so the wrapper does not
    // collapse.
    void childBoundsChanged (juce::Component* child) override
    {
        if (child != nullptr && child == childEditor.get() && child->getWidth() > 0 && child->getHeight() > 0
            && (child->getWidth() != getWidth() || child->getHeight() != getHeight()))
            setSize (child->getWidth(), child->getHeight());
    }

private:
    void timerCallback() override { updateVisibility(); }
    void componentVisibilityChanged (juce::Component&) override { updateVisibility(); }
    void componentParentHierarchyChanged (juce::Component&) override { followTopLevel(); }

    // The observed component is held by raw pointer, so it must be forgotten here; otherwise
    // followTopLevel or the destructor would call removeComponentListener on a dead object.
    void componentBeingDeleted (juce::Component& component) override
    {
        if (&component == observedTopLevel)
            observedTopLevel = nullptr;
    }

    void followTopLevel()
    {
        auto* topLevel = getTopLevelComponent();
        // A component without a parent is its own top level. It is not observed then, since its
        // own changes already arrive through visibilityChanged and parentHierarchyChanged.
        auto* wanted = topLevel == this ? nullptr : topLevel;

        if (wanted != observedTopLevel)
        {
            if (observedTopLevel != nullptr)
                observedTopLevel->removeComponentListener (this);

            observedTopLevel = wanted;

            if (observedTopLevel != nullptr)
                observedTopLevel->addComponentListener (this);
        }

        // Runs even if the top level stayed the same, and after the listener has moved, so the
        // count matches the new place in the hierarchy.
        updateVisibility();
    }

    void updateVisibility()
    {
        if (previewActivity == nullptr)
            return;

        auto* topLevel = getTopLevelComponent();
        // An editor that has not been added to a parent does not count, even if its own visible
        // flag is set. The top level is checked separately because isVisible() tells only a
        // component's own flag, so hiding the window would otherwise go unnoticed.
        const auto visible = isVisible() && topLevel != this && topLevel != nullptr && topLevel->isVisible();

        if (visible == countedVisible)
            return;

        // Only a change reaches the shared count: showing the window takes it from 0 to 1, hiding
        // it back to 0, and repeated callbacks in between add nothing. The signal follows the
        // update so that whoever wakes reads the new number.
        countedVisible = visible;
        previewActivity->visibleEditorCount.fetch_add (visible ? 1 : -1);
        previewActivity->wake.signal();
    }

    void beginPointerGesture()
    {
        if (pointerGestureActive || ! readExternalNotificationCount)
            return;

        pointerGestureActive = true;

        if (pointerGestureStarted)
            pointerGestureStarted();

        // This is the baseline for the whole gesture. A report from the child between here and the
        // finish makes the count differ, which tells the runtime that the edit is already known.
        gestureStartCount = readExternalNotificationCount();
    }

    void endPointerGesture()
    {
        if (! pointerGestureActive || gestureFinishPosted)
            return;

        // Stays set until the finish runs, so a release reported by both the mouse callback and
        // the monitor posts one finish. The SafePointer turns the posted call into nothing if the
        // editor is deleted first.
        gestureFinishPosted = true;

        // The release is judged a turn later, after the child had its chance to report the edit.
        const auto posted = juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<RetainedHostedEditor> (this)]
        {
            if (auto* editor = safe.getComponent())
                editor->finishPointerGesture();
        });

        // If the message could not be queued, the gesture is finished at once; otherwise both
        // flags would stay set and block every later gesture.
        if (! posted)
            finishPointerGesture();
    }

    void finishPointerGesture()
    {
        gestureFinishPosted = false;

        if (! pointerGestureActive)
            return;

        pointerGestureActive = false;

        if (pointerGestureCompleted)
            pointerGestureCompleted (gestureStartCount);
    }

    std::unique_ptr<juce::AudioProcessorEditor> childEditor;
    std::shared_ptr<AuthoringPreviewActivity> previewActivity;
    std::function<std::uint64_t()> readExternalNotificationCount;
    std::function<void()> pointerGestureStarted;
    std::function<void (std::uint64_t)> pointerGestureCompleted;
    std::unique_ptr<HostedEditorInteractionMonitor> interactionMonitor;
    juce::Component* observedTopLevel = nullptr;
    // Remembers whether this editor is currently included in visibleEditorCount, so each addition
    // is matched by one subtraction.
    bool countedVisible = false;
    bool pointerGestureActive = false;
    bool gestureFinishPosted = false;
    std::uint64_t gestureStartCount = 0;

    JUCE_DECLARE_NON_COPYABLE (RetainedHostedEditor)
};
} // namespace

//==============================================================================
std::unique_ptr<juce::AudioProcessorEditor> HostedPluginRuntime::createCurrentEditor (std::uint64_t mountId)
{
    std::shared_ptr<juce::AudioPluginInstance> authoring;
    std::shared_ptr<AuthoringPreviewRunner> runner;

    {
        // Instance and runner are copied under one lock so they belong together. The lock is
        // released before any call into the plugin, and the shared pointer keeps the instance
        // alive from here on.
        const juce::ScopedLock pairLock (nodeLock);
        authoring = authoringInstance;
        runner = previewRunner;
    }

    // createEditorIfNeeded returns an already active editor instead of a new one. Refusing that
    // case here ensures the pointer taken into a unique_ptr below has no other owner.
    if (authoring == nullptr || authoring->getActiveEditor() != nullptr)
        return nullptr;

    int program = -1;
    juce::MemoryBlock state;
    std::vector<EditorMountParameter> captured;

    if (mountId != 0)
    {
        const juce::ScopedLock parameterScope (parameterLock);

        // A mount must be the current one, in quarantine and not closing or cancelling. The
        // instance is compared again because it may have been replaced after nodeLock was
        // released.
        if (currentMountId.load() != mountId || ! isEditorMountQuarantining() || mountClosing.load() || mountCancelling.load()
            || ! isMountSnapshotValidLocked (mountId, nullptr) || observedAuthoring != authoring)
            return nullptr;

        program = mountSnapshot->baseline->program;
        state = juce::MemoryBlock (mountSnapshot->baseline->state);   // copy-construct: see loadAsync
    }
    else
    {
        if (currentMountId.load() != 0 || isEditorMountQuarantining() || mountClosing.load() || mountCancelling.load())
            return nullptr;

        {
            // This lock ends with the block, before parameterLock is taken. The restore below
            // nests them as parameterLock, then callback lock; holding them the other way round
            // here could deadlock.
            const juce::ScopedLock authoringLock (authoring->getCallbackLock());
            const ScopedInternalApplication marker (this);
            authoring->getStateInformation (state);
            program = authoring->getCurrentProgram();
        }

        const juce::ScopedLock parameterScope (parameterLock);

        if (observedAuthoring == authoring)
        {
            for (std::size_t i = 0; i < observedParameters.size() && i < captureSlotCount.load(); ++i)
            {
                auto* parameter = observedParameters[i];

                if (parameter == nullptr || ! captureSlots[i].realtimeCapable)
                    continue;

                const auto value = parameter->getValue();
                // Values are kept within 0 to 1: 1.2 becomes 1 and -0.1 becomes 0. NaN needs its
                // own test because jlimit would pass it through; it and infinities are stored as
                // 0.
                captured.push_back ({ static_cast<int> (i), parameterDescriptors[i].id,
                                      std::isfinite (value) ? juce::jlimit (0.0f, 1.0f, value) : 0.0f });
            }
        }
    }

    std::unique_ptr<juce::AudioProcessorEditor> editor;

    {
        const ScopedInternalApplication marker (this);
        editor.reset (authoring->createEditorIfNeeded());
    }

    const auto ownEditor = editor != nullptr;

    // A plugin without its own editor gets the generic one. That path restores nothing and arms no
    // expectation.
    if (! ownEditor)
    {
        editor = std::make_unique<juce::GenericAudioProcessorEditor> (*authoring);
    }
    else
    {
        requestAuthoringProcess();
        flushAuthoringProcessorChanges();

        if (mountId == 0)
        {
            // Without a mount, undo at once what opening the editor changed.
            if (! state.isEmpty())
                applyAuthoringState (state);

            // Parameters are written after the state, because loading the state may set them as
            // well and would overwrite values written earlier.
            if (! captured.empty())
            {
                const juce::ScopedLock parameterScope (parameterLock);
                const ScopedInternalApplication marker (this);

                if (observedAuthoring == authoring)
                {
                    const juce::ScopedLock authoringLock (authoring->getCallbackLock());
                    const auto& parameters = authoring->getParameters();

                    for (const auto& entry : captured)
                    {
                        const auto index = static_cast<std::size_t> (entry.index);

                        // The id must still match at the same index. If opening the editor changed
                        // the parameter list, so that index 3 now has another id, that value is
                        // dropped rather than written to a different parameter.
                        if (index < parameterDescriptors.size() && parameterDescriptors[index].id == entry.id
                            && parameterDescriptors[index].realtimeCapable && entry.index < parameters.size())
                            if (auto* parameter = parameters[entry.index])
                                parameter->setValueNotifyingHost (entry.value);
                    }
                }
            }
        }

        requestAuthoringProcess();
        flushAuthoringProcessorChanges();

        if (! isEditorMountQuarantining())
            armPostEditorMountExpectation (authoring, program, state);
    }

    // Taken before the shared pointer is moved into the wrapper. The runtime uses this raw pointer
    // only to compare identities and never dereferences it.
    auto* instance = authoring.get();
    auto token = lifetimeToken;

    auto readCount = [token]() -> std::uint64_t
    {
        const std::scoped_lock lifetimeLock (token->mutex);
        return token->owner != nullptr ? token->owner->externalNotificationCount.load()
                                       : std::numeric_limits<std::uint64_t>::max();
    };

    auto started = [token, instance]
    {
        const std::scoped_lock lifetimeLock (token->mutex);

        if (auto* runtime = token->owner)
            runtime->notifyHostedEditorPointerGestureStarted (instance);
    };

    auto completed = [token, instance] (std::uint64_t count)
    {
        const std::scoped_lock lifetimeLock (token->mutex);

        if (auto* runtime = token->owner)
            runtime->notifyHostedEditorPointerGestureCompleted (count, instance);
    };

    // Without an activity the wrapper does no visibility counting, which is the case for the
    // generic editor and when there is no runner.
    auto activity = ownEditor && runner != nullptr ? runner->getActivity() : nullptr;

    return std::make_unique<RetainedHostedEditor> (std::move (authoring), std::move (editor), std::move (activity),
                                                   std::move (readCount), std::move (started), std::move (completed));
}

//==============================================================================
void HostedPluginRuntime::notifyHostedEditorPointerGestureStarted (juce::AudioPluginInstance* instance)
{
    if (expectedProgram.load() == -1)
        return;

    const juce::ScopedLock pairLock (nodeLock);

    // The user is editing: the post-restore filtering stops.
    if (authoringInstance != nullptr && (instance == nullptr || instance == authoringInstance.get()))
    {
        expectationSettled.store (true);
        restoreFlag.store (false);
    }
}

// Decides whether a gesture needs a follow-up. With a count of 7 at the press and 8 now, it stops;
// with 7 both times, it schedules checkPointerGestureOpaqueChange.
void HostedPluginRuntime::notifyHostedEditorPointerGestureCompleted (std::uint64_t externalCountAtStart,
                                                                     juce::AudioPluginInstance* instance)
{
    // The child reported something during the gesture: its own report stands for the edit.
    if (externalCountAtStart != externalNotificationCount.load())
        return;

    // fetch_add returns the old value, so adding 1 gives this gesture's own serial. If gestures 5
    // and 6 finish within the delay, the check for 5 finds 6 and gives up, leaving one report.
    const auto serial = pointerGestureSerial.fetch_add (1) + 1;
    const auto opaqueCount = opaqueChangeCount.load();
    const auto generation = loadGeneration.load();
    constexpr int pointerGestureSettleMilliseconds = 20;

    scheduler->callAfterDelay (pointerGestureSettleMilliseconds, [lifetime = lifetimeToken, serial, opaqueCount, generation, instance]
    {
        const std::scoped_lock lifetimeLock (lifetime->mutex);

        if (auto* runtime = lifetime->owner)
            runtime->checkPointerGestureOpaqueChange (serial, opaqueCount, generation, instance);
    });
}

void HostedPluginRuntime::checkPointerGestureOpaqueChange (std::uint64_t serial, std::uint64_t opaqueCount,
                                                           std::uint64_t generation, juce::AudioPluginInstance* instance)
{
    // Any difference from the values captured at the release cancels the check: another load, a
    // later gesture, or an opaque change counted meanwhile. A detached observer or a mount in
    // quarantine cancels it too.
    if (loadGeneration.load() != generation || pointerGestureSerial.load() != serial || opaqueChangeCount.load() != opaqueCount
        || observerDetached.load() || isEditorMountQuarantining())
        return;

    {
        // The lock covers only the identity check and is released before the notification below,
        // so receivers are not called with nodeLock held.
        const juce::ScopedLock pairLock (nodeLock);

        if (authoringInstance == nullptr || (instance != nullptr && instance != authoringInstance.get()))
            return;
    }

    // A click the child never reported may still have changed its state: treat it as an opaque edit.
    externalNotificationCount.fetch_add (1);
    // Flags and revision are updated before the process request and the notification, so code that
    // reads them in response already finds the edit recorded.
    expectationSettled.store (true);
    captureDirty.store (true);
    mailboxRevision.fetch_add (1);
    requestAuthoringProcess();
    emitPersistentStateChanged (true, getParameterEditTarget(), true);
}
} // namespace quenova
