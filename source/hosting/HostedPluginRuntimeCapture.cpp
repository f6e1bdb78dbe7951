/*
 * Takes what a hosted child reports about its parameters, gestures and program, and turns it into
 * captured changes tagged with an edit target. The listener callbacks filter out echoes of a
 * restore, activity while an editor mount is open and the runtime's own writes, then leave the
 * rest in per-parameter slots and bump a revision. drainParameterChanges later empties those slots
 * under the parameter lock, updates the descriptors and, when something changed without naming a
 * parameter, compares the child's live values as well. setParameterEditTarget moves the target
 * between gestures, and refuses while a gesture or its late value is still undecided.
 */
#include "hosting/HostedPluginRuntime.h"

#include "hosting/LockableHostedInstrument.h"

#include <cmath>
#include <limits>

/*  Implementation notes

    - The four listener callbacks run on whatever thread the child reports from, often its own
      audio or UI thread. They take no lock of the runtime (only the render child's callback
      lock in the one direct-write case) and allocate only when they raise an owner callback,
      which never runs inside them: it goes to the message thread (OwnerCallbacks.cpp).
    - Every callback enters the callback gate first and leaves it last. Detach marks the
      observer detached before it waits for the gate to empty, so a callback either sees the
      detach or is waited for: the slots it touches outlive it.
    - A captured value travels through two words of its slot: `pendingCapture` for the drain
      and `authoringMailbox` for the audio thread. Both are exchanged atomically, so a capture
      racing a drain is taken by this drain or the next, never lost; a second value before the
      drain replaces the first.
    - The edit target and the open-gesture count share one word: a gesture records the target
      it began under atomically, and the target cannot move while any gesture is open.
*/

namespace quenova
{
namespace
{
// The gate word holds three fields: bits 0 to 47 count changes seen during an editor mount, bits
// 48 to 62 count callbacks in flight, and bit 63 says a mount is open. One atomic load therefore
// gives a consistent view of all three.
constexpr std::uint64_t inFlightUnit = std::uint64_t { 1 } << 48;
constexpr std::uint64_t inFlightMask = std::uint64_t { 0x7fff } << 48;
constexpr std::uint64_t captureMountOpenBit = std::uint64_t { 1 } << 63;
constexpr std::uint64_t captureMountChangeMask = inFlightUnit - 1;
// The edit target word keeps the signed target in its low 32 bits, the open gesture count in bits
// 32 to 47 and a gesture-end generation in the top 16. With generation 0, target 3 and two open
// gestures it reads 0x0000000200000003.
constexpr std::uint64_t gestureUnit = std::uint64_t { 1 } << 32;
constexpr std::uint64_t gestureMask = std::uint64_t { 0xffff } << 32;
constexpr std::uint64_t gestureEndMask = std::uint64_t { 0xffff } << 48;
constexpr float valueTolerance = 1.0e-6f;
constexpr std::uint32_t lateValueWindowMilliseconds = 250;

int editTargetOf (std::uint64_t state) noexcept
{
    // Narrowing to 32 bits before the signed cast drops the count and generation, so a low half of
    // 0xffffffff comes back as -1.
    return static_cast<std::int32_t> (static_cast<std::uint32_t> (state));
}

unsigned openGesturesOf (std::uint64_t state) noexcept
{
    return static_cast<unsigned> ((state & gestureMask) >> 32);
}

float clampCaptureUnit (float value) noexcept
{
    return juce::jlimit (0.0f, 1.0f, value);
}

// A process without a message manager counts as being on the message thread. The lookup does not
// create a manager as a side effect.
bool onMessageThreadOrWithoutOne()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm == nullptr || mm->isThisTheMessageThread();
}

/** Leaves the callback gate on every path. */
struct GateExit
{
    std::atomic<std::uint64_t>& gate;
    // Subtracts one unit instead of restoring the word seen on entry, which keeps mount changes
    // and other callbacks' entries made in the meantime.
    ~GateExit() { gate.fetch_sub (inFlightUnit); }
};

// Adds one to the low 48 bits alone. A plain fetch_add on a full counter would carry into the
// in-flight count; here the counter wraps to zero and the upper bits stay as they were.
void addMountChange (std::atomic<std::uint64_t>& gate) noexcept
{
    auto word = gate.load();

    while (! gate.compare_exchange_weak (word, (word & ~captureMountChangeMask) | ((word + 1) & captureMountChangeMask)))
    {
    }
}
} // namespace

//==============================================================================
std::uint32_t HostedPluginRuntime::nowMilliseconds() const noexcept
{
    return scheduler->getMillisecondCounter();
}

void HostedPluginRuntime::setSchedulerForTesting (RuntimeScheduler& schedulerToUse) noexcept
{
    scheduler = &schedulerToUse;
}

// Returns the word as it was just before entry, so a callback judges the mount by the bit at the
// moment it was counted, even if the mount opens or closes while it runs.
std::uint64_t HostedPluginRuntime::enterCallbackGate() noexcept
{
    auto word = callbackGateWord.load();

    for (;;)
    {
        // With all 15 count bits set, one more unit would carry into the mount bit, so the caller
        // yields until another callback leaves.
        if ((word & inFlightMask) == inFlightMask)
        {
            juce::Thread::yield();
            word = callbackGateWord.load();
            continue;
        }

        if (callbackGateWord.compare_exchange_weak (word, word + inFlightUnit))
            return word;
    }
}

// Spins until the in-flight count reaches zero. It must not be called from inside a gated
// callback: that callback is itself counted, so the wait would not end.
void HostedPluginRuntime::waitForCallbacksInFlight() const noexcept
{
    while ((callbackGateWord.load() & inFlightMask) != 0)
        juce::Thread::yield();
}

bool HostedPluginRuntime::isEditorMountQuarantining() const noexcept
{
    return (callbackGateWord.load() & captureMountOpenBit) != 0;
}

bool HostedPluginRuntime::isAuthoringProcessorSettled() const noexcept
{
    return processedAuthoringRevision.load() == authoringRevision.load();
}

// Stable means no gesture open, the observer attached, no mount open, the latest authoring
// revision processed and no unexplained change still marked dirty. Each is a separate load, so the
// answer describes a moment and does not hold the state still.
bool HostedPluginRuntime::isOpaqueStateStableForReuse() const noexcept
{
    if (openGesturesOf (editTargetState.load()) != 0 || observerDetached.load() || isEditorMountQuarantining())
        return false;

    return isAuthoringProcessorSettled() && ! captureDirty.load();
}

int HostedPluginRuntime::getParameterEditTarget() const noexcept
{
    return editTargetOf (editTargetState.load());
}

//==============================================================================
bool HostedPluginRuntime::postRestoreFilterSwallows (ParameterCaptureSlot& slot, float value, bool clearRestoreFlagOnGesture) noexcept
{
    if (expectedProgram.load() == -1 || expectationSettled.load())
        return false;

    // An open gesture on this parameter marks the value as a real edit, so it ends the filtering
    // for all parameters, not just this one.
    if (slot.gestureOpen.load())
    {
        expectationSettled.store (true);

        if (clearRestoreFlagOnGesture)
            restoreFlag.store (false);

        return false;
    }

    if (! slot.restoreBaselineArmed.load())
        return false;

    // With a baseline of 0.5 and the restore flag clear, a report of 0.5 is dropped, while 0.7
    // falls through, disarms the baseline and settles the expectation. A later 0.5 is then
    // captured as an edit. While the flag is set, an armed slot drops any value.
    if (std::abs (value - slot.restoreBaselineValue.load()) <= valueTolerance || restoreFlag.load())
        return true;

    slot.restoreBaselineArmed.store (false);
    expectationSettled.store (true);
    return false;
}

void HostedPluginRuntime::writeRenderValueDirectly (int index, float value) noexcept
{
    const auto* references = realtimeReferencesRaw.load();
    auto* render = observedRenderChildRaw.load();

    if (references == nullptr || render == nullptr || references[index].parameter == nullptr)
        return;

    // The write takes the render child's callback lock, so it cannot overlap code that runs under
    // the same lock.
    const juce::ScopedLock renderLock (render->getCallbackLock());
    applyRealtimeParameter (references[index], value);
}

void HostedPluginRuntime::parameterValueChanged (int index, float newValue)
{
    // NaN and infinity are dropped before anything is counted, since neither could be clamped or
    // compared meaningfully.
    if (! std::isfinite (newValue))
        return;

    const ScopedChildNotification notification (*this);
    const auto entered = enterCallbackGate();
    const GateExit exit { callbackGateWord };
    const auto learn = learnGate.load();

    auto* slots = captureSlotsRaw.load();

    // Going through unsigned makes a negative index huge, so -1 becomes 4294967295 and one
    // comparison covers both ends of the range.
    if (observerDetached.load() || slots == nullptr || static_cast<std::size_t> (static_cast<unsigned> (index)) >= captureSlotCount.load())
        return;

    auto& slot = slots[index];
    const auto value = clampCaptureUnit (newValue);
    const auto internal = isInternallyApplyingOnThisThread();
    const auto preview = internal && isPreviewProcessingOnThisThread();

    if (! internal && postRestoreFilterSwallows (slot, value, true))
        return;

    // While a mount is open no value reaches the mailboxes. A report that differs from the slot's
    // mount baseline, or has no baseline to match, is counted as a mount change instead; the
    // runtime's own writes are not.
    if ((entered & captureMountOpenBit) != 0)
    {
        if (! internal && ! (slot.mountBaselineSet.load() && std::abs (value - slot.mountBaselineValue.load()) <= valueTolerance))
        {
            addMountChange (callbackGateWord);
            requestAuthoringProcess();
        }

        return;
    }

    const auto gestureOpen = slot.gestureOpen.load();
    const auto started = previewBlocksStarted.load();
    // Accepts a preview value that arrives after its gesture closed. If seven blocks had started
    // when an empty gesture ended, lateValueSerial is 8: reports pass while the started count is 7
    // or 8, and from 9 on they are treated as internal writes.
    const auto lateWindow = preview && ! gestureOpen && started != 0 && started <= slot.lateValueSerial.load();

    if (internal && ! ((preview && gestureOpen) || lateWindow))
    {
        // The runtime's own write: only the catalogue's last known value follows it.
        if (slot.realtimeCapable)
        {
            slot.internalValue.store (value);
            slot.internalValueChanged.store (true);
            mailboxRevision.fetch_add (1);
        }

        return;
    }

    if (! internal)
    {
        externalNotificationCount.fetch_add (1);

        if (! gestureOpen && slot.realtimeCapable)
            observeParameterLearnValue (index, learn);
    }

    requestAuthoringProcess();

    // A gesture's value, even a late one, goes to the target recorded when the gesture began.
    // Other edits take the current target.
    const auto target = gestureOpen || lateWindow ? static_cast<int> (slot.gestureEditTarget.load())
                                                  : getParameterEditTarget();

    // Parameters without realtime capability bypass both mailboxes and are reported as a
    // persistent state change alone.
    if (! slot.realtimeCapable)
    {
        emitPersistentStateChanged (! gestureOpen, target, true);
        return;
    }

    const auto word = packCapture (value, target, slot.valueSequence.fetch_add (1));
    slot.authoringMailbox.store (word);
    slot.pendingCapture.store (word);
    // Bumped after both words are stored. A drain that read the revision earlier records the older
    // number, so the next drain still sees a difference and looks again.
    mailboxRevision.fetch_add (1);

    // Without an owner to capture it, an edit with no step targeted is heard at once.
    if (target == -1 && ! onAuthoringChange)
        writeRenderValueDirectly (index, value);

    if (onAuthoringChange && gestureOpen && onMessageThreadOrWithoutOne())
        emitAuthoringChange();

    emitPersistentStateChanged (! gestureOpen, target, false);
}

void HostedPluginRuntime::parameterGestureChanged (int index, bool gestureIsStarting)
{
    const ScopedChildNotification notification (*this);
    const auto entered = enterCallbackGate();
    const GateExit exit { callbackGateWord };
    const auto learn = learnGate.load();

    auto* slots = captureSlotsRaw.load();

    if (observerDetached.load() || slots == nullptr || static_cast<std::size_t> (static_cast<unsigned> (index)) >= captureSlotCount.load())
        return;

    auto& slot = slots[index];
    const auto internal = isInternallyApplyingOnThisThread();
    const auto preview = internal && isPreviewProcessingOnThisThread();

    // Gestures during a mount are counted as changes but not opened. No slot or gesture count is
    // touched, so a gesture that ends after the mount closes finds nothing open and returns.
    if ((entered & captureMountOpenBit) != 0)
    {
        if (! internal)
            addMountChange (callbackGateWord);

        return;
    }

    if (internal && ! preview)
        return;

    if (! internal)
    {
        externalNotificationCount.fetch_add (1);

        // A gesture start from the child shows that someone is editing, so any awaited restore is
        // settled before the first value arrives.
        if (gestureIsStarting && expectedProgram.load() != -1)
        {
            restoreFlag.store (false);
            expectationSettled.store (true);
        }
    }

    if (gestureIsStarting)
    {
        if (slot.gestureOpen.load())
            return;

        if (! internal && slot.realtimeCapable)
            observeParameterLearnGesture (index, learn);

        slot.lateValueSerial.store (0);
        slot.lateValueDeadline.store (0);
        // Remembered so that the gesture's end can tell whether a value was captured in between:
        // an unchanged sequence means none was.
        slot.gestureStartSequence.store (slot.valueSequence.load());

        // Count the gesture first: while it is counted the edit target cannot move, so the
        // target read in the same word is the one this gesture belongs to.
        auto state = editTargetState.load();

        for (;;)
        {
            // The count has 16 bits; at 65535 another unit would carry into the generation, so
            // this gesture is not opened.
            if (openGesturesOf (state) == 0xffff)
                return;

            if (editTargetState.compare_exchange_weak (state, state + gestureUnit))
                break;
        }

        // Stored before gestureOpen turns true, so a value callback that sees the gesture open
        // also finds its target.
        slot.gestureEditTarget.store (editTargetOf (state));

        // Two threads opening the same parameter's gesture at once: only one opens it.
        if (auto expected = false; ! slot.gestureOpen.compare_exchange_strong (expected, true))
        {
            state = editTargetState.load();

            // The losing thread gives back the unit it counted above. Otherwise the count would
            // stay above zero and setParameterEditTarget would keep refusing.
            while (openGesturesOf (state) != 0 && ! editTargetState.compare_exchange_weak (state, state - gestureUnit))
            {
            }

            return;
        }

        emitStateChangeGesture (true, true);
        return;
    }

    if (! slot.gestureOpen.load())
        return;

    const auto started = previewBlocksStarted.load();

    // The late window is published before the gesture closes and before its count drops.
    // setParameterEditTarget thus finds either an open gesture or the pending window, with no gap
    // in which it could move the target early. The max check keeps started + 1 from wrapping to 0,
    // which means no window.
    if (slot.valueSequence.load() == slot.gestureStartSequence.load() && started < std::numeric_limits<std::uint64_t>::max())
    {
        // A gesture without a value: what the child reports in the next preview block belongs to it.
        slot.lateValueSerial.store (started + 1);
        slot.lateValueDeadline.store (nowMilliseconds() + lateValueWindowMilliseconds);
    }
    else
    {
        slot.lateValueSerial.store (0);
        slot.lateValueDeadline.store (0);
    }

    // When two threads end the same gesture, the one that sees true here goes on to lower the
    // count, so one gesture is not subtracted twice.
    if (! slot.gestureOpen.exchange (false))
        return;

    auto state = editTargetState.load();

    for (;;)
    {
        const auto count = openGesturesOf (state);
        // Each end advances the generation, wrapping at 16 bits, along with lowering the count.
        // Generation 5 with two gestures open becomes generation 6 with one. A gesture that opens
        // and closes again therefore still changes the word, and a target change prepared
        // beforehand fails its exchange and rechecks.
        const auto generation = ((state >> 48) + 1) & 0xffff;
        const auto next = (generation << 48) | (static_cast<std::uint64_t> (count != 0 ? count - 1 : 0) << 32)
                        | (state & 0xffffffffu);

        if (editTargetState.compare_exchange_weak (state, next))
            break;
    }

    emitStateChangeGesture (false, true);
}

// Handles the processor-wide form of a parameter report, mainly for parameters that have no
// listener of their own. Unlike the per-parameter callback it lets a non-finite value through as a
// sign that something changed, without using the number.
void HostedPluginRuntime::audioProcessorParameterChanged (juce::AudioProcessor* processor, int index, float newValue)
{
    const ScopedChildNotification notification (*this);
    const auto state = editTargetState.load();
    const auto entered = enterCallbackGate();
    const GateExit exit { callbackGateWord };

    if (observerDetached.load() || processor == nullptr || processor != observedAuthoringRaw.load())
        return;

    const auto internal = isInternallyApplyingOnThisThread();
    auto* slots = captureSlotsRaw.load();
    auto* slot = slots != nullptr && static_cast<std::size_t> (static_cast<unsigned> (index)) < captureSlotCount.load()
                     ? &slots[index]
                     : nullptr;
    const auto finite = std::isfinite (newValue);
    const auto value = finite ? clampCaptureUnit (newValue) : 0.0f;

    if (finite && ! internal && slot != nullptr && postRestoreFilterSwallows (*slot, value, false))
        return;

    if (internal)
        return;

    if ((entered & captureMountOpenBit) != 0)
    {
        // Realtime-capable parameters are counted by the value callback.
        if (slot != nullptr && slot->realtimeCapable)
            return;

        // A repeat of the value recorded for the mount is not a change. A non-finite value or an
        // unknown slot cannot be matched and is counted.
        if (slot != nullptr && finite && slot->mountBaselineSet.load()
            && std::abs (value - slot->mountBaselineValue.load()) <= valueTolerance)
            return;

        addMountChange (callbackGateWord);
        requestAuthoringProcess();
        return;
    }

    externalNotificationCount.fetch_add (1);

    // Observed parameters are reported by their own value callback.
    if (hasUnobservedParameters.load() || slot == nullptr || ! slot->observed)
        emitPersistentStateChanged (openGesturesOf (state) == 0, editTargetOf (state), true);
}

void HostedPluginRuntime::audioProcessorChanged (juce::AudioProcessor* processor,
                                                 const juce::AudioProcessorListener::ChangeDetails& details)
{
    const ScopedChildNotification notification (*this);
    const auto state = editTargetState.load();

    // A notification that carries none of these three kinds, such as one about latency alone, has
    // nothing to capture.
    if (! details.parameterInfoChanged && ! details.programChanged && ! details.nonParameterStateChanged)
        return;

    const auto entered = enterCallbackGate();
    const GateExit exit { callbackGateWord };
    const auto learn = learnGate.load();

    if (observerDetached.load() || processor != observedAuthoringRaw.load())
        return;

    const auto internal = isInternallyApplyingOnThisThread();
    const auto noGestureOpen = openGesturesOf (state) == 0;
    const auto editTarget = editTargetOf (state);

    if (! internal && expectedProgram.load() != -1 && ! expectationSettled.load())
    {
        const auto expected = expectedProgram.load();

        // While a restore is awaited, a report that does not show a switch to another program is
        // handed to the deferred verification. If 3 is expected and the child now reports program
        // 5, that step is skipped, the expectation is settled and the change is handled as real.
        if (processor == nullptr || ! details.programChanged || expected < 0 || processor->getCurrentProgram() == expected)
            if (schedulePostRestoreStateVerification (noGestureOpen, editTarget))
                return;

        expectationSettled.store (true);
    }

    if ((entered & captureMountOpenBit) != 0 && ! internal)
    {
        const auto pureProgramChange = details.programChanged && ! details.parameterInfoChanged
                                    && ! details.nonParameterStateChanged && processor != nullptr;

        // A pure program notification that still names the program current at the mount's baseline
        // is not counted as a mount change; any other combination is.
        if (! (pureProgramChange && processor->getCurrentProgram() == mountBaselineProgram.load()))
        {
            addMountChange (callbackGateWord);
            requestAuthoringProcess();
        }

        return;
    }

    if (internal)
        return;

    externalNotificationCount.fetch_add (1);

    // When only parameter information changed, the catalogue is marked for refresh and learning
    // ends, as the session was started against the old information.
    if (details.parameterInfoChanged && ! details.programChanged && ! details.nonParameterStateChanged)
    {
        parameterInfoRevision.fetch_add (1);
        catalogueRefreshNeeded.store (true);
        endParameterLearnSession();
    }

    if (details.programChanged || details.nonParameterStateChanged)
        observeParameterLearnBulkChange (learn);

    // The notification names no parameter, so the dirty flag asks the next drain to compare live
    // values. Bumping the revision afterwards keeps that drain from returning early.
    captureDirty.store (true);
    mailboxRevision.fetch_add (1);
    requestAuthoringProcess();
    emitPersistentStateChanged (noGestureOpen, editTarget, true);
}

//==============================================================================
std::vector<HostedPluginRuntime::CapturedParameterChange> HostedPluginRuntime::drainParameterChanges()
{
    // Read before any slot, so a report that lands during the loop leaves the recorded revision
    // behind the current one and the next drain does the work.
    const auto revision = mailboxRevision.load();

    if (revision == drainedMailboxRevision.load() && ! captureDirty.load())
        return {};

    const juce::ScopedLock parameterScope (parameterLock);
    const auto count = captureSlotCount.load();

    // During a mount the slots are left alone unless its flush is running. The drained revision is
    // not updated here, so nothing waiting is forgotten.
    if (count == 0 || captureSlots == nullptr || (isEditorMountQuarantining() && ! mountFlushInProgress.load()))
        return {};

    const auto state = editTargetState.load();
    const auto dirty = captureDirty.exchange (false);
    auto polling = false;
    juce::AudioPluginInstance* lockedAuthoring = nullptr;

    // Polling waits until no gesture is open and the child has processed the latest authoring
    // revision; before that its live values may not yet reflect what was asked of it.
    if (dirty && openGesturesOf (state) == 0 && isAuthoringProcessorSettled())
    {
        if (observedAuthoring == nullptr)
        {
            polling = true;
        }
        else if (observedAuthoring->getCallbackLock().tryEnter())
        {
            // Never waits for the child: a busy child leaves the poll to a later drain.
            polling = true;
            lockedAuthoring = observedAuthoring.get();
        }
    }

    if (dirty && ! polling)
    {
        // The request to poll was taken by the exchange above, so it is put back for a later
        // drain.
        captureDirty.store (true);
        mailboxRevision.fetch_add (1);
    }

    // When the poll is put off, internal values stay flagged for the drain that does it. Pending
    // captures are still taken now, since they already carry their own value and target.
    const auto takeInternalValues = ! (dirty && ! polling);
    const auto editTarget = editTargetOf (state);
    std::vector<CapturedParameterChange> changes;

    for (std::size_t i = 0; i < count; ++i)
    {
        auto& slot = captureSlots[i];
        const auto internalTaken = takeInternalValues && slot.internalValueChanged.exchange (false);
        const auto pending = slot.pendingCapture.exchange (0);

        if (! slot.realtimeCapable)
            continue;

        auto& descriptor = parameterDescriptors[i];

        // Without a poll an internal write updates the descriptor silently. With one, the
        // descriptor keeps its old value for the comparison below: last known 0.2 and live 0.6 is
        // then reported as a change, even if the runtime wrote the 0.6.
        if (! polling && internalTaken)
            descriptor.value = clampCaptureUnit (slot.internalValue.load());

        if (pending != 0)
        {
            descriptor.value = capturedValueOf (pending);
            changes.push_back ({ descriptor.id, descriptor.index, capturedEditTargetOf (pending), descriptor.value });
        }

        if (! polling || i >= observedParameters.size())
            continue;

        auto* parameter = observedParameters[i];

        if (parameter == nullptr)
        {
            if (internalTaken)
                descriptor.value = clampCaptureUnit (slot.internalValue.load());

            continue;
        }

        const auto live = parameter->getValue();

        if (! std::isfinite (live))
            continue;

        const auto value = clampCaptureUnit (live);

        if (std::abs (value - descriptor.value) <= valueTolerance)
        {
            descriptor.value = value;
            continue;
        }

        // A polled difference goes to the audio thread's mailbox but not to pendingCapture,
        // because it is already in the returned list and would otherwise be delivered again.
        slot.authoringMailbox.store (packCapture (value, editTarget, slot.valueSequence.fetch_add (1)));
        descriptor.value = value;
        changes.push_back ({ descriptor.id, descriptor.index, editTarget, value });
    }

    // If the poll was put back or new dirt arrived, the revision stays undrained. Otherwise the
    // number read at the start is stored, not the current one.
    if (! captureDirty.load())
        drainedMailboxRevision.store (revision);

    if (lockedAuthoring != nullptr)
        lockedAuthoring->getCallbackLock().exit();

    return changes;
}

// Returns false, leaving the target unchanged, while a gesture is open or a late value may still
// arrive. Any negative request becomes -1 and large ones are capped at 32767.
bool HostedPluginRuntime::setParameterEditTarget (int requested)
{
    const auto target = requested < 0 ? -1 : juce::jmin (requested, 32767);
    auto state = editTargetState.load();

    if (openGesturesOf (state) != 0)
        return false;

    for (;;)
    {
        const juce::ScopedLock parameterScope (parameterLock);
        const auto count = captureSlotCount.load();

        for (std::size_t i = 0; i < count && captureSlots != nullptr; ++i)
        {
            auto& slot = captureSlots[i];
            const auto lateSerial = slot.lateValueSerial.load();

            if (lateSerial == 0)
                continue;

            if (previewBlocksCompleted.load() < lateSerial)
            {
                // The preview block that may still carry the gesture's value has not finished.
                const auto deadline = slot.lateValueDeadline.load();

                // The signed difference survives the 32-bit clock wrapping. For a window opened at
                // 4294967200 the deadline wraps to 154, and the difference is -250, so it is not
                // yet due. A zero deadline means the serial was published but its deadline was
                // not, which counts as still waiting.
                if (deadline == 0 || static_cast<std::int32_t> (nowMilliseconds() - deadline) < 0)
                    return false;
            }

            slot.lateValueSerial.store (0);
            slot.lateValueDeadline.store (0);
        }

        // The count is known to be zero here, so only the generation is carried over. Casting
        // through 32 bits keeps a target of -1 from filling the upper half.
        const auto next = (state & gestureEndMask) | static_cast<std::uint32_t> (target);

        // Fails if a gesture ended or the target moved since the word was read. The loop then
        // scans the late windows again, as a new one may have opened.
        if (editTargetState.compare_exchange_strong (state, next))
            break;

        if (openGesturesOf (state) != 0)
            return false;
    }

    const auto previous = editTargetOf (state);

    if (previous == target)
        return true;

    // What the audio thread would play for the old target no longer applies.
    const juce::ScopedLock parameterScope (parameterLock);
    const auto count = captureSlotCount.load();

    for (std::size_t i = 0; i < count && captureSlots != nullptr; ++i)
    {
        auto word = captureSlots[i].authoringMailbox.load();

        // The exchange clears the word only if it is still the one inspected, so a capture stored
        // meanwhile survives. pendingCapture is left alone, and the drain still delivers the old
        // edit under its own target.
        if (word != 0 && capturedEditTargetOf (word) == previous)
            captureSlots[i].authoringMailbox.compare_exchange_strong (word, 0);
    }

    return true;
}

//==============================================================================
void HostedPluginRuntime::scheduleAuthoringControlService()
{
    if (authoringControlServiceScheduled.exchange (true))
        return;

    const auto posted = juce::MessageManager::callAsync ([token = lifetimeToken]
    {
        const std::scoped_lock lifetimeLock (token->mutex);
        auto* runtime = token->owner;

        if (runtime == nullptr || runtime->shuttingDown.load())
            return;

        // Cleared before emitting, so a request raised during the notification queues another one
        // instead of being lost.
        runtime->authoringControlServiceScheduled.store (false);
        runtime->emitAuthoringChange();
    });

    if (! posted)
        authoringControlServiceScheduled.store (false);
}
} // namespace quenova
