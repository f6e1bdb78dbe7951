/*
 * Reports the output bus layout to the host, grows it on request, and stores which bus and MIDI
 * channel each track uses. A wanted bus count held by outputBusController becomes real buses
 * through addBus, and every count or layout change ends in publishOutputBusMapping, which rebuilds
 * the table of first channels that isAudioOutputAvailable reads back. The track setters share one
 * sequence: try the state lock, validate, open a gesture, validate again, store, close the
 * gesture. The second validation drops the edit if a restore or a track swap happened while the
 * gesture was opening.
 */
#include "processor/PluginProcessor.h"

/*  Implementation notes

    Output buses are only ever added, never removed; the processor never adds one on its own
    initiative. It records how many it wants, and the host adds them: through the Audio Unit
    bus-count setter, or, under VST3, by the processor itself while the host releases it after a
    restart request. Either way the additions happen inside a bus-change window that only
    beginOutputBusChange() (or the VST3 release path) opens, so canApplyBusCountChange() refuses
    every other growth.

    The audio thread reads the bus mapping through a triple buffer; the bus mutex serialises the
    writers and guards the host-active flags. It is never taken on the audio thread.
*/

namespace quenova
{
//==============================================================================
// Layout rules
bool PluginProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    if (! layouts.inputBuses.isEmpty() || layouts.outputBuses.isEmpty())
        return false;

    // Bus 0 must be stereo and may not be disabled, while later buses may be either. The empty
    // check above has to come first, because getReference (0) needs an element.
    if (layouts.outputBuses.getReference (0) != juce::AudioChannelSet::stereo())
        return false;

    for (int bus = 1; bus < layouts.outputBuses.size(); ++bus)
    {
        const auto& set = layouts.outputBuses.getReference (bus);

        if (! set.isDisabled() && set != juce::AudioChannelSet::stereo())
            return false;
    }

    return true;
}

bool PluginProcessor::canAddBus (bool isInput) const
{
    // This only says that outputs can grow in principle. addBus goes on to ask
    // canApplyBusCountChange, which applies the window and the maximum.
    return ! isInput;
}

bool PluginProcessor::canRemoveBus (bool) const
{
    return false;
}

bool PluginProcessor::canApplyBusCountChange (bool isInput, bool isAdding, BusProperties& properties)
{
    if (! isAdding || isInput || ! outputBusChangeWindowOpen)
        return false;

    const auto count = getBusCount (false);

    if (count >= maximumOutputBusCount)
        return false;

    // The count is read before the new bus exists, so it equals the new bus's index: with three
    // buses present, the next one is index 3 and is named "OUT 3".
    properties.busName = "OUT " + juce::String (count);
    properties.defaultLayout = juce::AudioChannelSet::stereo();
    properties.isActivatedByDefault = true;
    return true;
}

// JUCE calls this after a bus is added or a layout changes. Enabling or disabling one bus shifts
// the buffer channels of the buses after it, so the whole table is rebuilt.
void PluginProcessor::processorLayoutsChanged()
{
    publishOutputBusMapping();
}

//==============================================================================
// The bus-change window the host wrapper opens and closes
bool PluginProcessor::beginOutputBusChange (int count)
{
    // A count equal to the current one is accepted and opens the window with nothing to add. After
    // a true result the caller has to call endOutputBusChange(), otherwise the window stays open
    // to later additions.
    if (count > maximumOutputBusCount || count < getBusCount (false) || shuttingDown.load())
        return false;

    outputBusChangeWindowOpen = true;
    return true;
}

void PluginProcessor::endOutputBusChange()
{
    closeOutputBusChangeWindow();
}

// Shared by the host path and the VST3 release path. The controller is given the count actually
// reached, not the one asked for, so additions that stopped early are reported as they are.
void PluginProcessor::closeOutputBusChangeWindow()
{
    outputBusChangeWindowOpen = false;
    outputBusController.closeBusChangeWindow (getBusCount (false));
    publishOutputBusMapping();
}

juce::VST3ClientExtensions* PluginProcessor::getVST3ClientExtensions()
{
    return &outputBusController;
}

void PluginProcessor::setOutputBusHostActive (int bus, bool active)
{
    const auto count = getBusCount (false);

    if (bus < 0 || bus >= count)
        return;

    {
        const std::scoped_lock busScope (busMutex);

        try
        {
            // Resizing keeps the flags already recorded and starts newer buses as inactive until
            // the host activates them.
            outputBusHostActive.resize (static_cast<std::size_t> (count), false);
        }
        catch (const std::bad_alloc&)
        {
            // Without room for the flag the table can't be trusted to match the host, so readers
            // are told that no mapping is valid.
            outputBusMappingValid.store (false, std::memory_order_release);
            return;
        }

        outputBusHostActive[static_cast<std::size_t> (bus)] = active;
    }

    // publishOutputBusMapping() takes busMutex itself, so the inner scope ends before this call.
    publishOutputBusMapping();
}

void PluginProcessor::publishOutputBusMapping()
{
    const std::scoped_lock busScope (busMutex);
    const auto slot = outputBusMapping.findFreeSlot();

    if (slot < 0)
        return;

    try
    {
        auto& firstChannels = outputBusMapping.writable (slot).firstChannels;
        const auto count = getBusCount (false);
        // Every bus starts at -1, meaning unusable, and only qualifying buses get a channel. With
        // buses 0 and 2 stereo and bus 1 disabled the table becomes 0, -1, 2, because a disabled
        // bus takes no channels in the buffer.
        firstChannels.assign (static_cast<std::size_t> (std::max (0, count)), -1);

        // The host-active flags count only under VST3. With any other wrapper they are ignored and
        // a two-channel bus is enough.
        const auto checksHostActivity = wrapperType == wrapperType_VST3;

        for (int bus = 0; bus < count; ++bus)
        {
            const auto* outputBus = getBus (false, bus);
            const auto hostActive = static_cast<std::size_t> (bus) < outputBusHostActive.size()
                                    && outputBusHostActive[static_cast<std::size_t> (bus)];

            if (outputBus != nullptr && outputBus->getNumberOfChannels() == 2 && (! checksHostActivity || hostActive))
                firstChannels[static_cast<std::size_t> (bus)] = getChannelIndexInProcessBlockBuffer (false, bus, 0);
        }

        // The slot is published before the flag is released, so a reader that acquires true finds
        // a finished table. A failed allocation jumps past both lines and the half-built slot is
        // not published.
        outputBusMapping.publish (slot);
        outputBusMappingValid.store (true, std::memory_order_release);
    }
    catch (const std::bad_alloc&)
    {
        outputBusMappingValid.store (false, std::memory_order_release);
    }
}

int PluginProcessor::getOutputBusPresentationLatency (int bus) const noexcept
{
    return outputBusController.getPresentationLatencySamples (bus);
}

//==============================================================================
// VST3: the buses the host agreed to re-read are added while it releases the processor.
void PluginProcessor::addOutputBusesForVst3Request()
{
    if (wrapperType != wrapperType_VST3)
        return;

    // Only tries the lock, so a host releasing the processor is not held up by an edit in
    // progress; the request is then not served in this call.
    const std::unique_lock stateScope (stateLock, std::try_to_lock);

    if (! stateScope.owns_lock())
        return;

    const auto wanted = outputBusController.getWantedOutputBusCount();

    // A wanted count equal to the current one passes. The loop then adds nothing, but the window
    // is still closed and the controller still receives the count.
    if (! outputBusController.isAlive() || outputBusController.isSuspended() || ! outputBusController.isRequestInFlight()
        || shuttingDown.load() || hostStateRestoreInProgress.load()
        || applyingHostUndoRevision.load() || wanted > maximumOutputBusCount || wanted < getBusCount (false))
        return;

    outputBusChangeWindowOpen = true;

    try
    {
        // The first refusal ends the loop, since the count would stop rising and the loop would
        // never finish.
        while (getBusCount (false) < wanted)
            if (! addBus (false))
                break;
    }
    catch (const std::bad_alloc&)
    {
    }

    // Reached after a refusal or a failed allocation too, so the window never outlives this call
    // and any buses that were added get mapped.
    closeOutputBusChangeWindow();
}

//==============================================================================
// Per-track output bus and MIDI input channel (message thread)
bool PluginProcessor::isAudioOutputAvailable (int bus) const
{
    if (bus < 0 || ! outputBusMappingValid.load (std::memory_order_acquire))
        return false;

    const std::scoped_lock busScope (busMutex);
    const TripleBufferedSnapshot<OutputBusMapping, 3>::Pin mapping (outputBusMapping);
    const auto& firstChannels = mapping.value().firstChannels;
    return static_cast<std::size_t> (bus) < firstChannels.size() && firstChannels[static_cast<std::size_t> (bus)] >= 0;
}

int PluginProcessor::getTrackAudioOutput (int track) const
{
    const auto runtime = getTrackRuntime (track);
    // A missing track reports 0, which is also a valid bus index, so callers can't tell the two
    // apart from the result.
    return runtime != nullptr ? runtime->audioOutput.load() : 0;
}

int PluginProcessor::getTrackMidiInputChannel (int track) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr ? runtime->midiInputChannel.load() : 0;
}

bool PluginProcessor::setTrackAudioOutput (int track, int bus)
{
    const std::unique_lock stateScope (stateLock, std::try_to_lock);

    // The bus is checked against the wanted count, not the present one, so a track may be routed
    // to a bus the host has not added yet. isAudioOutputAvailable() tells whether it is usable
    // now.
    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load() || bus < 0 || bus >= getWantedOutputBusCount())
        return false;

    const auto runtime = getTrackRuntime (track);

    if (runtime == nullptr || runtime->audioOutput.load() == bus)
        return false;

    const auto restoreGeneration = hostStateRestoreGeneration.load();
    beginHostStateChangeGesture();
    auto changed = false;

    if (hostStateRestoreGeneration.load() == restoreGeneration && getTrackRuntime (track) == runtime
        && bus < getWantedOutputBusCount())
    {
        runtime->audioOutput.store (bus, std::memory_order_release);
        markHostStateChanged();
        changed = true;
    }

    // The gesture is closed whether or not the store took place, so each begin has its end.
    endHostStateChangeGesture (false);
    return changed;
}

bool PluginProcessor::assignTrackToNewOutput (int track)
{
    const std::unique_lock stateScope (stateLock, std::try_to_lock);

    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load())
        return false;

    const auto runtime = getTrackRuntime (track);
    const auto wanted = getWantedOutputBusCount();

    // The wanted count doubles as the index of the new bus: with 4 wanted, the track goes to bus 4
    // and the count becomes 5. One place below the maximum must therefore be free.
    if (runtime == nullptr || wanted > maximumOutputBusCount - 1)
        return false;

    const auto restoreGeneration = hostStateRestoreGeneration.load();
    beginHostStateChangeGesture();
    auto changed = false;

    // If the wanted count moved during the gesture, the index chosen above would no longer name a
    // new bus, so the edit is dropped.
    if (hostStateRestoreGeneration.load() == restoreGeneration && getTrackRuntime (track) == runtime
        && getWantedOutputBusCount() == wanted)
    {
        // Asks the host only when this call raised the count; the track moves either way.
        outputBusController.requestOneMoreThan (wanted);
        runtime->audioOutput.store (wanted, std::memory_order_release);
        markHostStateChanged();
        changed = true;
    }

    endHostStateChangeGesture (false);
    return changed;
}

bool PluginProcessor::setTrackMidiInputChannel (int track, int channel)
{
    const std::unique_lock stateScope (stateLock, std::try_to_lock);

    // Accepts 0 as well as 1 to 16; 0 is also what the getter returns for a missing track.
    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load() || channel < 0 || channel > 16)
        return false;

    const auto runtime = getTrackRuntime (track);

    if (runtime == nullptr || runtime->midiInputChannel.load() == channel)
        return false;

    const auto restoreGeneration = hostStateRestoreGeneration.load();
    beginHostStateChangeGesture();
    auto changed = false;

    if (hostStateRestoreGeneration.load() == restoreGeneration && getTrackRuntime (track) == runtime)
    {
        runtime->midiInputChannel.store (channel, std::memory_order_release);
        markHostStateChanged();
        changed = true;
    }

    endHostStateChangeGesture (false);
    return changed;
}
} // namespace quenova
