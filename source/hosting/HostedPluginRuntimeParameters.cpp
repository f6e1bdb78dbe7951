/*
 * Builds and serves the parameter catalogue that ties each parameter of the authoring child to its
 * counterpart in the render child. Attach matches the two by stable ID, decides which parameters
 * may be driven in real time and publishes the slots to the listener callbacks; detach undoes this
 * and must come before the next attach of another child, as attach appends to the lists. Values
 * then travel three ways: an edit set like the user's, a batch written to the authoring child and
 * perhaps the render child, and reference sets for the audio thread. Captured edits pass between
 * threads as one 64-bit word in a slot's mailbox.
 */
#include "hosting/HostedPluginRuntime.h"

#include "hosting/LockableHostedInstrument.h"

#include <cmath>
#include <cstring>
#include <map>

#if JUCE_MAC
 #include <AudioToolbox/AudioToolbox.h>
#endif

/*  Implementation notes

    - The catalogue (observed parameters, descriptors, realtime references and capture slots)
      is built at attach and dropped at detach, all under parameterLock. The listener callbacks
      reach the slots through raw atomic pointers without the lock; detach first marks the
      observer detached, then waits until no callback is in flight, and only then releases
      anything, so a callback never sees a freed slot.
    - The slot array has a second shared owner that realtime parameter sets copy: the mailbox
      pointers a set hands to the audio thread stay valid until the set itself is destroyed.
    - Every write the runtime makes into a child sets the thread-local internal-application
      marker, so the listeners can tell it from the user's edit.
*/

namespace quenova
{
namespace
{
// An empty result means that the parameter has no stable identity; attach never marks such a
// parameter as realtime capable.
juce::String getStableParameterId (const juce::AudioProcessorParameter* parameter)
{
    if (const auto* hosted = dynamic_cast<const juce::HostedAudioProcessorParameter*> (parameter))
        return hosted->getParameterID();

    return {};
}

// Infinities go to the nearest end, but a NaN comes back as NaN because both comparisons fail.
// Code that takes a value from a caller therefore tests isfinite first.
float clampUnit (float value) noexcept
{
    return juce::jlimit (0.0f, 1.0f, value);
}

/** The first hosted parameter whose stable ID, or failing that whose name, is `key`. */
juce::AudioProcessorParameter* findParameterByIdOrName (juce::AudioPluginInstance& instance, const juce::String& key)
{
    const auto& parameters = instance.getParameters();

    // IDs are searched to the end before names, so a parameter whose ID is "Gain" wins over an
    // earlier one that is merely named "Gain". The cast matters for an empty key: parameters that
    // are not hosted give an empty ID and would otherwise match it.
    for (auto* parameter : parameters)
        if (dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter) != nullptr && getStableParameterId (parameter) == key)
            return parameter;

    for (auto* parameter : parameters)
        if (dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter) != nullptr && parameter->getName (128) == key)
            return parameter;

    return nullptr;
}

#if JUCE_MAC
/** An Audio Unit parameter ID is the stable ID as an unsigned 32-bit decimal number. */
bool parseAudioUnitParameterId (const juce::String& id, std::uint32_t& result)
{
    if (id.isEmpty())
        return false;

    // The limit is tested after each digit, so the 64-bit value cannot overflow: it is at most
    // 4294967295 before the next multiplication. "4294967296" fails on its last digit, while
    // leading zeros pass, "007" giving 7. On failure result is not written.
    std::uint64_t value = 0;

    for (auto character : id)
    {
        if (character < '0' || character > '9')
            return false;

        value = value * 10 + static_cast<std::uint64_t> (character - '0');

        if (value > 0xffffffffu)
            return false;
    }

    result = static_cast<std::uint32_t> (value);
    return true;
}

// Fills the reference only when it returns true; a refusal leaves it as it was, and attach then
// marks the parameter as not realtime capable.
bool resolveAudioUnitParameter (AudioUnit unit, const juce::String& id, HostedPluginRuntime::RealtimeParameterReference& reference)
{
    std::uint32_t parameterId = 0;

    if (! parseAudioUnitParameterId (id, parameterId))
        return false;

    AudioUnitParameterInfo info {};
    UInt32 size = sizeof (info);

    if (AudioUnitGetProperty (unit, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, parameterId, &info, &size) != noErr
        || size != sizeof (info))
        return false;

    // This flag makes the caller the owner of the returned strings. They are released before the
    // checks below, so a refused parameter does not leak them. unitName holds a string only for
    // the custom unit, hence the extra test.
    if ((info.flags & kAudioUnitParameterFlag_CFNameRelease) != 0)
    {
        if (info.cfNameString != nullptr)
            CFRelease (info.cfNameString);

        if (info.unit == kAudioUnitParameterUnit_CustomUnit && info.unitName != nullptr)
            CFRelease (info.unitName);
    }

    // A parameter with equal limits is accepted and gets a range of 0, so any normalized value
    // maps to its minimum.
    if (! std::isfinite (info.minValue) || ! std::isfinite (info.maxValue) || info.minValue > info.maxValue
        || (info.flags & kAudioUnitParameterFlag_IsWritable) == 0 || (info.flags & kAudioUnitParameterFlag_NonRealTime) != 0)
        return false;

    reference.audioUnit = unit;
    reference.audioUnitParameterId = parameterId;
    // Minimum and range turn a normalized value into the unit's own scale in one step: with limits
    // -60 and 12 the range is 72, and 0.5 becomes -60 + 72 * 0.5 = -24.
    reference.minimum = info.minValue;
    reference.range = info.maxValue - info.minValue;
    return true;
}
#endif
} // namespace

//==============================================================================
std::uint64_t HostedPluginRuntime::packCapture (float value, int editTarget, std::uint32_t sequence) noexcept
{
    // Packs value, edit target and sequence tag so that one atomic store publishes them together.
    // The float's bits fill 0-31, the target 32-47 and the tag 48-63. Value 0.5, target -1 and
    // sequence 0 give 0x0001FFFF3F000000.
    std::uint32_t bits = 0;
    const auto clamped = clampUnit (value);
    std::memcpy (&bits, &clamped, sizeof (bits));
    const auto target = static_cast<std::uint16_t> (static_cast<std::int16_t> (editTarget));
    // The tag runs from 1 to 65535 and is never 0, so a packed word differs from 0, the mark of an
    // empty mailbox. Sequence 65534 gives 65535, and 65535 starts again at 1. Writing the same
    // value twice in a row thus still changes the word.
    const auto tag = static_cast<std::uint64_t> (sequence % 65535u) + 1u;
    return (tag << 48) | (static_cast<std::uint64_t> (target) << 32) | bits;
}

float HostedPluginRuntime::capturedValueOf (std::uint64_t word) noexcept
{
    // The cast keeps the low half, where the float's bits are. A bit pattern that is not finite
    // reads as 0.
    const auto bits = static_cast<std::uint32_t> (word);
    float value = 0.0f;
    std::memcpy (&value, &bits, sizeof (value));
    return std::isfinite (value) ? clampUnit (value) : 0.0f;
}

int HostedPluginRuntime::capturedEditTargetOf (std::uint64_t word) noexcept
{
    // Narrowing to 16 bits drops the tag, and the signed cast restores negative targets: 0xFFFF
    // becomes -1. Targets outside -32768 to 32767 do not survive the packing.
    return static_cast<std::int16_t> (static_cast<std::uint16_t> (word >> 32));
}

//==============================================================================
void HostedPluginRuntime::attachParameterObserver (std::shared_ptr<juce::AudioPluginInstance> authoring,
                                                   juce::AudioProcessorGraph::Node::Ptr node)
{
    // A parameter calls its listeners under its own lock, and an owner callback raised there may
    // drain (parameterLock): the listeners are added after parameterLock is released, and the
    // callbacks ignore everything until the observer is published at the end.
    std::vector<juce::AudioProcessorParameter*> toObserve;
    juce::AudioPluginInstance* published = nullptr;

  {
    const juce::ScopedLock parameters (parameterLock);

    clearParameterLearnForAttach();
    catalogueRefreshNeeded.store (false);

    // The old references move into locals, so they are let go only when this block ends, after the
    // members hold the new ones.
    auto previousAuthoring = std::exchange (observedAuthoring, std::move (authoring));
    auto previousNode = std::exchange (observedRenderNode, std::move (node));

    // With nothing to observe the method leaves without publishing anything, so observerDetached
    // keeps the value it had.
    if (observedAuthoring == nullptr)
        return;

    observedAuthoring->addListener (this);
    captureDirty.store (false);
    drainedMailboxRevision.store (mailboxRevision.load());
    mountBaselineProgram.store (-1);

    auto* wrapper = getWrapper (observedRenderNode);

    // Without a render wrapper there is nothing to match against. Only the processor's own
    // notifications are observed, and the lists and slots stay empty, so isObservedAuthoringLocked
    // answers false for this child.
    if (wrapper == nullptr)
    {
        observedRenderChildRaw.store (nullptr);
        observedAuthoringRaw.store (observedAuthoring.get());
        observerDetached.store (false);
        return;
    }

    auto& render = wrapper->getChild();
    observedRenderChildRaw.store (&render);

    // Stays null for other plugin formats and platforms; such parameters are then driven through
    // the framework's parameter object.
    void* audioUnit = nullptr;

#if JUCE_MAC
    if (render.getPluginDescription().pluginFormatName == "AudioUnit")
        audioUnit = render.getPlatformSpecificData();
#endif

    const auto& authoringParameters = observedAuthoring->getParameters();
    // IDs are counted on both sides because a duplicate makes the match ambiguous. renderById
    // keeps the last of several, and the count test below is what stops such an entry from being
    // used in real time.
    std::map<juce::String, int> authoringCounts, renderCounts;
    std::map<juce::String, juce::AudioProcessorParameter*> renderById;

    for (auto* parameter : authoringParameters)
        if (const auto id = getStableParameterId (parameter); id.isNotEmpty())
            ++authoringCounts[id];

    for (auto* parameter : render.getParameters())
    {
        if (const auto id = getStableParameterId (parameter); id.isNotEmpty())
        {
            ++renderCounts[id];
            renderById[id] = parameter;
        }
    }

    const auto count = static_cast<size_t> (authoringParameters.size());
    captureSlots = std::shared_ptr<ParameterCaptureSlot[]> (new ParameterCaptureSlot[count]);
    sharedCaptureSlots = captureSlots;
    // Reserving the full count keeps the storage in place while the loop appends, and the address
    // of realtimeReferences is published once the loop is done. Descriptors, references,
    // parameters and slots share one index, the position in the authoring child's list.
    observedParameters.reserve (count);
    parameterDescriptors.reserve (count);
    realtimeReferences.reserve (count);

    // An expected program of -1 means that no restore is being watched, so the restore baselines
    // below stay unarmed.
    const auto windowOpen = expectedProgram.load() != -1;

    for (size_t i = 0; i < count; ++i)
    {
        auto* parameter = authoringParameters[static_cast<int> (i)];
        // A listener is told only the parameter's own index, and that index selects the slot.
        // Where it differs from the position, a callback would write into another parameter's
        // slot, so such a parameter is not observed.
        const auto observed = parameter != nullptr && parameter->getParameterIndex() == static_cast<int> (i);
        observedParameters.push_back (parameter);

        // A null parameter still gets an empty descriptor, reference and slot, so that the
        // positions after it do not shift.
        ParameterDescriptor descriptor { {}, {}, static_cast<int> (i), 0.0f, false };
        RealtimeParameterReference reference;
        juce::AudioProcessorParameter* renderParameter = nullptr;

        if (parameter != nullptr)
        {
            descriptor.name = parameter->getName (128);
            descriptor.value = clampUnit (parameter->getValue());
            descriptor.id = getStableParameterId (parameter);

            if (descriptor.id.isNotEmpty())
                if (const auto found = renderById.find (descriptor.id); found != renderById.end())
                    renderParameter = found->second;

            reference.parameter = renderParameter;
        }

        // Both children must have the ID exactly once and allow automation, the index must match,
        // and the parameter must not be a risky program selector. The order matters: a null
        // parameter has an empty ID, so the first test ends the expression before parameter is
        // dereferenced.
        descriptor.realtimeCapable = descriptor.id.isNotEmpty()
                                  && authoringCounts[descriptor.id] == 1
                                  && renderCounts[descriptor.id] == 1
                                  && parameter->isAutomatable()
                                  && renderParameter != nullptr
                                  && renderParameter->isAutomatable()
                                  && observed
                                  && ! isUnsafeProgramSelectionParameter (*observedAuthoring, parameter, descriptor.id);

#if JUCE_MAC
        // An Audio Unit parameter also has to resolve to a writable one that can be set in real
        // time; if it does not, the flag is taken back.
        if (descriptor.realtimeCapable && audioUnit != nullptr)
            descriptor.realtimeCapable = resolveAudioUnitParameter (static_cast<AudioUnit> (audioUnit), descriptor.id, reference);
#else
        juce::ignoreUnused (audioUnit);
#endif

        auto& slot = captureSlots[i];
        slot.realtimeCapable = descriptor.realtimeCapable;
        slot.observed = observed;
        // The value read at attach is what a restore is compared with if a window is open already.
        slot.restoreBaselineValue.store (descriptor.value);
        slot.restoreBaselineArmed.store (windowOpen);
        reference.authoringMailbox = &slot.authoringMailbox;

        parameterDescriptors.push_back (descriptor);
        realtimeReferences.push_back (reference);

        // A parameter with a wrong index is merely noted, as its changes will not reach a slot.
        if (observed)
            toObserve.push_back (parameter);
        else if (parameter != nullptr)
            hasUnobservedParameters.store (true);
    }

    // The pointers are stored before the count, so a reader that sees the new count also finds the
    // slots and references in place.
    captureSlotsRaw.store (captureSlots.get());
    realtimeReferencesRaw.store (realtimeReferences.data());
    captureSlotCount.store (count);
    published = observedAuthoring.get();
  }

    for (auto* parameter : toObserve)
        parameter->addListener (this);

    // Callbacks begin to count from here. The child's pointer is stored before the detached mark
    // is cleared, so a callback that finds the mark cleared can already compare its sender with
    // the pointer.
    observedAuthoringRaw.store (published);
    observerDetached.store (false);
    catalogueGeneration.fetch_add (1);
}

unsigned HostedPluginRuntime::detachParameterObserver()
{
    // Stops observing the child, empties the catalogue and returns how many gestures were still
    // open, so that the caller can end them for the owner. Each of these closing marks is set
    // before any listener is removed, so late callbacks are turned away.
    endParameterLearnSession();
    catalogueRefreshNeeded.store (true);
    observerDetached.store (true);
    observedAuthoringRaw.store (nullptr);

    std::shared_ptr<juce::AudioPluginInstance> authoring;
    std::vector<juce::AudioProcessorParameter*> parameters;
    std::shared_ptr<ParameterCaptureSlot[]> slots;
    size_t slotCount = 0;

    {
        // Copies are taken so that the listeners can be removed with parameterLock free. A
        // parameter holds its listener lock while it notifies, and that callback may want
        // parameterLock; holding the two in the other order could deadlock.
        const juce::ScopedLock parameterScope (parameterLock);
        authoring = observedAuthoring;
        parameters = observedParameters;
        slots = captureSlots;
        slotCount = captureSlotCount.load();
    }

    if (authoring != nullptr)
        authoring->removeListener (this);

    // Only the parameters that attach listened to are visited; the slot remembers which ones they
    // were.
    for (size_t i = 0; i < parameters.size() && i < slotCount; ++i)
        if (parameters[i] != nullptr && slots[i].observed)
            parameters[i]->removeListener (this);

    waitForCallbacksInFlight();

    unsigned openGestures = 0;

    {
        const juce::ScopedLock parameterScope (parameterLock);

        // Forget the open gestures and hand their count back: the caller closes them.
        auto state = editTargetState.load();

        // A successful exchange leaves state at the value from before the clearing, which is why
        // the count can still be read from it afterwards: a 2 in bits 32-47 returns 2 while the
        // stored word has 0 there.
        while (! editTargetState.compare_exchange_weak (state, state & ~(std::uint64_t { 0xffff } << 32)))
        {
        }

        openGestures = static_cast<unsigned> ((state >> 32) & 0xffff);

        // The raw pointers go to null before the owners behind them are reset, so no published
        // pointer refers to released storage.
        captureSlotsRaw.store (nullptr);
        realtimeReferencesRaw.store (nullptr);
        observedRenderChildRaw.store (nullptr);
        captureSlotCount.store (0);
        captureSlots.reset();
        sharedCaptureSlots.reset();
        parameterDescriptors.clear();
        realtimeReferences.clear();
        observedParameters.clear();
        observedAuthoring.reset();
        observedRenderNode = nullptr;

        resetParameterLearnMailboxes();
        // A mount's baseline describes the child that is leaving, so an open mount ends here
        // without being re-applied.
        forceCloseEditorMountLocked();

        captureDirty.store (false);
        drainedMailboxRevision.store (mailboxRevision.load());
        hasUnobservedParameters.store (false);
        expectedProgram.store (-1);
        expectationSettled.store (false);
        restoreFlag.store (false);
        // A verification posted for the old window compares this number with the one it captured,
        // and returns when they differ.
        expectationGeneration.fetch_add (1);
        catalogueGeneration.fetch_add (1);
    }

    // Clears the token that a posted verification has to exchange, so one still on its way stops
    // at its first step.
    pendingVerification.store (0);

    {
        const juce::ScopedLock expectation (expectationLock);
        expectedState.reset();
        expectedInstance = nullptr;
    }

    return openGestures;
}

bool HostedPluginRuntime::isObservedAuthoringLocked (const std::shared_ptr<juce::AudioPluginInstance>& authoring) const
{
    // The slots are part of the test: a child that is observed without a render wrapper has none,
    // and the answer is false.
    return authoring != nullptr && observedAuthoring == authoring && captureSlots != nullptr;
}

void HostedPluginRuntime::armRestoreBaselinesLocked()
{
    // Takes the present values as the ones a restore is measured against. Each value is stored
    // before its flag, so a callback that sees the flag finds the matching value. Positions
    // without a parameter get 0 and stay unarmed.
    const auto count = captureSlotCount.load();

    for (size_t i = 0; i < count; ++i)
    {
        auto* parameter = i < observedParameters.size() ? observedParameters[i] : nullptr;
        captureSlots[i].restoreBaselineValue.store (parameter != nullptr ? clampUnit (parameter->getValue()) : 0.0f);
        captureSlots[i].restoreBaselineArmed.store (parameter != nullptr);
    }
}

void HostedPluginRuntime::disarmRestoreBaselinesLocked()
{
    // Drops the flags only; the stored values remain until the next arming overwrites them.
    const auto count = captureSlotCount.load();

    for (size_t i = 0; i < count; ++i)
        captureSlots[i].restoreBaselineArmed.store (false);
}

//==============================================================================
std::vector<HostedPluginRuntime::ParameterDescriptor> HostedPluginRuntime::getParameterDescriptors() const
{
    const juce::ScopedLock parameterScope (parameterLock);
    // The live values go into the copy, so the cached descriptors are not changed by a query.
    auto descriptors = parameterDescriptors;

    for (size_t i = 0; i < descriptors.size() && i < observedParameters.size(); ++i)
        if (auto* parameter = observedParameters[i])
            descriptors[i].value = clampUnit (parameter->getValue());

    return descriptors;
}

std::optional<float> HostedPluginRuntime::getDescriptorValue (int position, const juce::String& stableId) const
{
    const juce::ScopedLock parameterScope (parameterLock);
    const auto index = static_cast<size_t> (position);

    // The position is checked together with the ID, so a position kept from an earlier catalogue
    // gives no value instead of another parameter's.
    if (position < 0 || index >= parameterDescriptors.size() || parameterDescriptors[index].id != stableId)
        return std::nullopt;

    if (index < observedParameters.size())
        if (auto* parameter = observedParameters[index])
            return clampUnit (parameter->getValue());

    // Reached when the position has no parameter object; the cached value is then the best one
    // known.
    return parameterDescriptors[index].value;
}

bool HostedPluginRuntime::setParameterNormalized (const juce::String& key, float value)
{
    // The listeners run inside the write below, under the runtime's and the child's locks. What
    // they raise for the owner is held back until the matching end, after both locks are released.
    beginOwnerCallbackDeferral();
    auto result = false;

    {
        const juce::ScopedLock lock (runtimeLock);
        std::shared_ptr<juce::AudioPluginInstance> authoring;

        {
            const juce::ScopedLock pairLock (nodeLock);
            authoring = authoringInstance;
        }

        if (authoring != nullptr)
        {
            const juce::ScopedLock authoringLock (authoring->getCallbackLock());

            if (auto* parameter = findParameterByIdOrName (*authoring, key))
            {
                // Finding the parameter counts as success, even if it already has the value and
                // nothing is written.
                result = true;
                const auto target = std::isfinite (value) ? clampUnit (value) : 0.0f;
                const auto current = parameter->getValue();

                // Not marked as the runtime's own: the listeners capture it like the user's edit.
                if (! std::isfinite (current) || std::abs (current - target) > 1.0e-7f)
                {
                    // The gesture makes the change reach the listeners as one begin and end pair.
                    // An unchanged value skips it, so setting 0.5 on a parameter already at 0.5
                    // raises nothing.
                    parameter->beginChangeGesture();
                    parameter->setValueNotifyingHost (target);
                    requestAuthoringProcess();
                    parameter->endChangeGesture();
                }
            }
        }
    }

    // Must stay outside the block above: this call delivers the queued callbacks, which take the
    // owner's locks.
    endOwnerCallbackDeferral();
    return result;
}

std::optional<float> HostedPluginRuntime::getParameterNormalized (const juce::String& key) const
{
    std::shared_ptr<juce::AudioPluginInstance> authoring;

    {
        const juce::ScopedLock pairLock (nodeLock);
        authoring = authoringInstance;
    }

    if (authoring == nullptr)
        return std::nullopt;

    // Returns the child's value as it is, without clamping; the shared pointer copied above keeps
    // the child alive during the search.
    if (auto* parameter = findParameterByIdOrName (*authoring, key))
        return parameter->getValue();

    return std::nullopt;
}

bool HostedPluginRuntime::applyParameterValues (const std::vector<ParameterValue>& values, bool alsoRender)
{
    const ScopedChildCallLock lock (*this);
    // The render child follows only while the edit target is -1. With another target chosen the
    // new values belong to that target, so the authoring child alone is written.
    const auto renderWanted = alsoRender && getParameterEditTarget() == -1;

    // Holds what is needed to work on one parameter after parameterLock is released, so the child
    // can be called without it. The value starts as the requested one and becomes the one the
    // child reports.
    struct Accepted
    {
        juce::AudioProcessorParameter* authoringParameter;
        RealtimeParameterReference reference;
        int index;
        float value;
    };

    std::vector<Accepted> accepted;
    std::shared_ptr<juce::AudioPluginInstance> authoring;
    juce::AudioProcessorGraph::Node::Ptr node;
    juce::AudioPluginInstance* render = nullptr;
    auto result = true;

    {
        const juce::ScopedLock parameterScope (parameterLock);
        authoring = observedAuthoring;
        node = observedRenderNode;
        auto* wrapper = getWrapper (node);

        // With no catalogue nothing is written at all, unlike a single bad entry, which costs only
        // itself.
        if (authoring == nullptr || wrapper == nullptr)
            return false;

        render = &wrapper->getChild();
        accepted.reserve (values.size());

        for (const auto& entry : values)
        {
            const auto index = static_cast<size_t> (entry.index);

            if (entry.index < 0 || index >= observedParameters.size() || observedParameters[index] == nullptr
                || ! parameterDescriptors[index].realtimeCapable)
            {
                // A refused entry turns the result to false but does not stop the rest: with three
                // entries and -1 as the second index, the first and third are applied and false is
                // returned.
                result = false;
                continue;
            }

            accepted.push_back ({ observedParameters[index], realtimeReferences[index], entry.index,
                                  std::isfinite (entry.value) ? clampUnit (entry.value) : 0.0f });
        }
    }

    const auto readBack = [&]
    {
        const juce::ScopedLock authoringLock (authoring->getCallbackLock());

        for (auto& entry : accepted)
            entry.value = clampUnit (entry.authoringParameter->getValue());
    };

    {
        const juce::ScopedLock authoringLock (authoring->getCallbackLock());
        const ScopedInternalApplication marker (this);

        for (auto& entry : accepted)
        {
            // The value is read back at once because a child may round it. If 0.4 becomes 0.5 in a
            // stepped parameter, the render child and the descriptor receive 0.5.
            entry.authoringParameter->setValueNotifyingHost (entry.value);
            entry.value = clampUnit (entry.authoringParameter->getValue());
        }
    }

    if (! accepted.empty())
    {
        requestAuthoringProcess();
        flushAuthoringProcessorChanges();

        // A child may settle a value only while processing, so it is read once more when the
        // processing has caught up. Otherwise the first reading stands.
        if (isAuthoringProcessorSettled())
            readBack();
    }

    if (renderWanted && ! accepted.empty())
    {
        const juce::ScopedLock renderLock (render->getCallbackLock());

        for (const auto& entry : accepted)
            applyRealtimeParameter (entry.reference, entry.value);
    }

    {
        const juce::ScopedLock parameterScope (parameterLock);

        // The lock was free during the calls into the children, so the catalogue may have been
        // replaced. The values then belong to an older child: the descriptors are left alone and
        // the caller is told.
        if (observedAuthoring != authoring || observedRenderNode != node)
        {
            result = false;
        }
        else
        {
            for (const auto& entry : accepted)
            {
                const auto index = static_cast<size_t> (entry.index);

                if (index < observedParameters.size() && observedParameters[index] == entry.authoringParameter)
                    parameterDescriptors[index].value = entry.value;
            }
        }
    }

    refreshPostRestoreExpectedState (authoring);
    return result;
}

bool HostedPluginRuntime::createRealtimeParameterSet (const std::vector<int>& indices, RealtimeParameterSet& set) const
{
    // All or nothing: one index that is negative, out of range or not realtime capable fails the
    // call, and set keeps its former content because it is written only on success. The references
    // keep the order of the indices, duplicates included.
    const juce::ScopedLock parameterScope (parameterLock);

    if (observedRenderNode == nullptr)
    {
        // Without a render node an empty request still succeeds and clears the set, which also
        // lets go of whatever it held.
        if (! indices.empty())
            return false;

        set = {};
        return true;
    }

    auto* wrapper = getWrapper (observedRenderNode);

    if (wrapper == nullptr)
        return false;

    std::vector<RealtimeParameterReference> references;
    references.reserve (indices.size());

    for (const auto index : indices)
    {
        const auto position = static_cast<size_t> (index);

        if (index < 0 || position >= realtimeReferences.size() || ! parameterDescriptors[position].realtimeCapable
            || realtimeReferences[position].parameter == nullptr)
            return false;

        references.push_back (realtimeReferences[position]);
    }

    // The set takes its own reference to the node, next to the plain pointer to the render child
    // inside it.
    set.node = observedRenderNode;
    set.renderInstance = &wrapper->getChild();
    set.captureSlots = sharedCaptureSlots;
    set.references = std::move (references);
    return true;
}

void HostedPluginRuntime::applyRealtimeParameter (const RealtimeParameterReference& reference, float value) const noexcept
{
    // Writes one normalized value to the render child, through the Audio Unit where the reference
    // was resolved to one and through the parameter object otherwise. Values that are not finite
    // become 0 before the mapping, so neither path receives a NaN.
    const auto clamped = std::isfinite (value) ? clampUnit (value) : 0.0f;
    const ScopedInternalApplication marker (this);

#if JUCE_MAC
    if (reference.audioUnit != nullptr)
    {
        AudioUnitSetParameter (static_cast<AudioUnit> (reference.audioUnit), reference.audioUnitParameterId,
                               kAudioUnitScope_Global, 0, reference.minimum + reference.range * clamped, 0);
        // Leaving here keeps the value from being set a second time through the parameter object.
        return;
    }
#endif

    // setValue, unlike setValueNotifyingHost, does not call the parameter's listeners itself.
    if (reference.parameter != nullptr)
        reference.parameter->setValue (clamped);
}

bool HostedPluginRuntime::getRealtimeAuthoringValue (const RealtimeParameterReference& reference, int editTarget, float& value) noexcept
{
    if (reference.authoringMailbox == nullptr)
        return false;

    // One load brings value and target together, so a value cannot be paired with the target of a
    // later capture. The word is read and not cleared, so repeated calls see the same capture
    // until the mailbox changes.
    const auto word = reference.authoringMailbox->load (std::memory_order_acquire);

    // A capture made for target 2 is no answer for target -1. In that case, and for an empty
    // mailbox, value is left untouched.
    if (word == 0 || capturedEditTargetOf (word) != editTarget)
        return false;

    value = capturedValueOf (word);
    return true;
}

float HostedPluginRuntime::resolveRealtimeAuthoringValue (const RealtimeParameterReference& reference, int editTarget, float fallback) noexcept
{
    // Gives the captured edit priority over the fallback for as long as the mailbox holds one for
    // this target.
    auto value = fallback;
    return getRealtimeAuthoringValue (reference, editTarget, value) ? value : fallback;
}
} // namespace quenova
