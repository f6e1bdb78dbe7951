/*
 * Loads a child instrument as a pair of instances, one that renders audio and one for authoring,
 * and swaps the pair into the running graph. The asynchronous path carries both instances and
 * their state in a shared load chain through stages that each post the next; the synchronous path
 * does the same work in one call. Both end in the same install step, which decides whether the old
 * child keeps sounding until the new one takes over. A generation counter tells a stage whether
 * its load is still the current one. After a project restore, the expected program and state are
 * held for a short window that a timer closes. Locks nest in the order runtimeLock, parameterLock,
 * expectationLock.
 */
#include "hosting/HostedPluginRuntime.h"

#include "hosting/AuthoringPreviewRunner.h"
#include "hosting/LockableHostedInstrument.h"
#include "hosting/PluginDescriptionLookup.h"

#include <cmath>
#include <map>

/*  Implementation notes

    - A load's generation is taken before any check, so even a refused request supersedes
      every older load still in flight.
    - The framework may deliver the render instance on any thread; the delivery and every
      posted stage run with the lifetime mutex held, so the destructor and cancelPendingLoads()
      wait for them. A stage that fails posts nothing further, and the completion is moved out
      before it is called: it can never run twice.
    - Instances of a failed or superseded load go to the child reaper, which destroys them on
      the message thread one phase per turn; an instance delivered after teardown began, or to
      a superseded load, dies on the delivering thread.
    - Each of creation, configuration of one instance, the state copy and the install has its
      own message-thread turn, so a slow child never blocks the message thread for two of them.
*/

namespace quenova
{
namespace
{
// Shared by the delivery of the render instance and by the later stages, so a superseded load
// reports the same text wherever it was caught.
const juce::String supersededMessage { "The load was superseded." };

// Both fields must match exactly, case included, so a different plug-in from the same manufacturer
// can still be loaded.
bool describesThisPlugin (const juce::PluginDescription& description)
{
    return description.name == "Quenova Sequencer" && description.manufacturerName == "Quenova";
}

// The framework's own text wins; the fallback keeps a failed load from reporting an empty message.
juce::String orDefault (const juce::String& frameworkError, const char* fallback)
{
    return frameworkError.isNotEmpty() ? frameworkError : juce::String (fallback);
}

// An empty completion is accepted and ignored, since calling an empty std::function would throw.
// The caller's own function object is emptied, so with a load chain each holder of the chain sees
// that it has been used up.
void completeLoad (std::function<void (HostedPluginRuntime::LoadResult)>& completion,
                   const HostedPluginRuntime::LoadResult& result)
{
    if (auto callback = std::exchange (completion, {}))
        callback (result);
}

// Only hosted parameters carry an ID supplied by the plug-in format. Any other kind yields an
// empty string, which the parameter copy treats as "cannot be matched".
juce::String stableIdOf (const juce::AudioProcessorParameter& parameter)
{
    if (const auto* hosted = dynamic_cast<const juce::HostedAudioProcessorParameter*> (&parameter))
        return hosted->getParameterID();

    return {};
}

} // namespace

/** Host listeners are not told: the destination is the render instance, which nobody observes.
    A program selector is never written: a new program would overwrite the state just copied.
*/
void HostedPluginRuntime::copyMatchingParameterValues (const juce::AudioPluginInstance& source, juce::AudioPluginInstance& destination)
{
    // Parameters are paired by ID, not by index, and only when the ID occurs exactly once on each
    // side. If the destination lists one ID twice its count is 2, and neither of the two is
    // written.
    std::map<juce::String, int> destinationCounts, sourceCounts;
    std::map<juce::String, juce::AudioProcessorParameter*> destinationByKey;

    for (auto* parameter : destination.getParameters())
    {
        if (const auto key = stableIdOf (*parameter); key.isNotEmpty())
        {
            ++destinationCounts[key];
            // With a duplicate ID the last parameter overwrites the earlier one here, but the
            // pointer is then never used because the count check below skips that ID.
            destinationByKey[key] = parameter;
        }
    }

    for (const auto* parameter : source.getParameters())
        if (const auto key = stableIdOf (*parameter); key.isNotEmpty())
            ++sourceCounts[key];

    for (const auto* sourceParameter : source.getParameters())
    {
        const auto key = stableIdOf (*sourceParameter);

        // Looking up an ID that the destination lacks inserts a count of 0, so it is skipped as
        // well. Past this line the destination pointer is therefore never null.
        if (key.isEmpty() || sourceCounts[key] != 1 || destinationCounts[key] != 1)
            continue;

        auto* destinationParameter = destinationByKey[key];

        // The selector test is made against the destination, because it compares the parameter
        // with that instance's own current program.
        if (! sourceParameter->isAutomatable() || ! destinationParameter->isAutomatable()
            || HostedPluginRuntime::isUnsafeProgramSelectionParameter (destination, destinationParameter, key))
            continue;

        // Both values are clamped before they are compared, so a source reading of 1.2 against a
        // destination at 1.0 counts as equal and causes no write.
        const auto sourceValue = juce::jlimit (0.0f, 1.0f, sourceParameter->getValue());
        const auto destinationValue = juce::jlimit (0.0f, 1.0f, destinationParameter->getValue());

        // Tiny differences are left alone: 0.5 against 0.5000005 is within a millionth, so the
        // child gets no needless write.
        if (std::abs (sourceValue - destinationValue) > 0.000001f)
            destinationParameter->setValue (sourceValue);
    }
}

//==============================================================================
bool HostedPluginRuntime::isUnsafeProgramSelectionParameter (juce::AudioPluginInstance& instance,
                                                             const juce::AudioProcessorParameter* parameter,
                                                             const juce::String& id)
{
    // A parameter is refused either by one known ID or by evidence: its name, its step count, its
    // value and its text must all agree with the instance's program list. A parameter that merely
    // has "preset" in its name is still copied. Outside VST3, nothing is refused.
    if (parameter == nullptr || ! isVst3Child (instance))
        return false;

    // The program-change parameter that JUCE's own VST3 plug-ins publish ('prst').
    if (id == "1886548852")
        return true;

    const auto programCount = instance.getNumPrograms();
    const auto currentProgram = instance.getCurrentProgram();
    const auto name = parameter->getName (128);
    const auto looksLikeSelector = name.containsIgnoreCase ("program") || name.containsIgnoreCase ("preset");
    // The unsigned casts reject negative and too large indices with one comparison: -1 becomes a
    // huge number. A negative program count is raised to 0 first, which makes every index invalid.
    const auto programIsValid = static_cast<unsigned> (currentProgram) < static_cast<unsigned> (juce::jmax (programCount, 0));

    // Leaving on a count of 1 or less also protects the division by programCount - 1 below.
    if (programCount <= 1 || ! looksLikeSelector || ! parameter->isDiscrete()
        || parameter->getNumSteps() != programCount || ! programIsValid)
        return false;

    // Programs are taken to be spread evenly over 0 to 1: with 5 programs and program 2 current,
    // the selector should read 2 / 4 = 0.5.
    const auto expectedValue = static_cast<float> (currentProgram) / static_cast<float> (programCount - 1);
    const auto value = parameter->getValue();
    const auto programName = instance.getProgramName (currentProgram);

    return std::abs (value - expectedValue) <= 1.0e-6f
        && programName.isNotEmpty()
        && parameter->getText (value, 128).equalsIgnoreCase (programName);
}

//==============================================================================
std::vector<juce::PluginDescription> HostedPluginRuntime::findDescriptionsForFile (const juce::String& path)
{
    // Runs on the calling thread and returns when the lookup is done; the asynchronous variant
    // calls this same method from its worker.
    return findPluginDescriptionsForFile (formatManager, path);
}

// The lookup runs on the description worker and its result is handed over on the message thread
// with the lifetime mutex held. If the runtime is gone or shutting down by then, onResult is not
// called at all.
void HostedPluginRuntime::findDescriptionsForFileAsync (
    const juce::String& path, std::function<void (HostedPluginRuntime&, std::vector<juce::PluginDescription>)> onResult)
{
    // `this` is safe on the worker: the destructor stops the worker before anything else goes.
    descriptionWorker.post ([this, path, onResult = std::move (onResult)]() mutable
    {
        auto descriptions = findDescriptionsForFile (path);

        postLifetimeFencedStage ([descriptions = std::move (descriptions), onResult = std::move (onResult)] (HostedPluginRuntime& runtime) mutable
        {
            onResult (runtime, std::move (descriptions));
        });
    });
}

//==============================================================================
void HostedPluginRuntime::loadAsync (const juce::PluginDescription& description, const juce::MemoryBlock& savedState,
                                     std::function<void (LoadResult)> completion, bool projectRestore)
{
    // fetch_add returns the value before the increment, so adding 1 gives this load its own
    // number: with the counter at 6, the load becomes 7 and stays current while the counter reads
    // 7.
    const auto generation = loadGeneration.fetch_add (1) + 1;

    // The two refusals below call the completion before loadAsync returns, on the calling thread.
    // A caller must be ready for its callback that early.
    if (describesThisPlugin (description))
    {
        completeLoad (completion, { false, "Quenova cannot host itself recursively.", 0 });
        return;
    }

    if (! description.isInstrument)
    {
        completeLoad (completion, { false, "The selected child is not a MIDI instrument.", 0 });
        return;
    }

    // The chain is shared because each stage is stored in a std::function, which needs a copyable
    // callable, while the chain itself holds instances through move-only pointers.
    auto chain = std::make_shared<AsyncLoadChain>();
    chain->description = description;
    // Copy-construct, then move: JUCE's copy assignment hands memcpy a null pointer for an
    // empty state, which is undefined behaviour.
    chain->savedState = juce::MemoryBlock (savedState);
    chain->projectRestore = projectRestore;
    chain->completion = std::move (completion);

    // This is the configuration at the time of the request. Later stages read it again, so a
    // change of rate or block size in between still reaches both instances when they are
    // configured.
    const auto [rate, block] = getInstanceConfiguration();

    // The callback captures the lifetime token instead of `this`, because it may arrive after the
    // runtime has been destroyed.
    formatManager.createPluginInstanceAsync (description, rate, block,
                                             [lifetime = lifetimeToken, generation, chain] (std::unique_ptr<juce::AudioPluginInstance> instance,
                                                                                          const juce::String& error)
                                             {
                                                 deliverRenderInstance (lifetime, generation, chain, std::move (instance), error);
                                             });
}

// Takes the instance into the chain only if the runtime is alive and the load is current. If the
// owner is gone or shutting down, the completion is dropped uncalled; otherwise a superseded or
// failed creation is reported at once.
void HostedPluginRuntime::deliverRenderInstance (const std::shared_ptr<LifetimeToken>& lifetime, std::uint64_t generation,
                                                 const LoadChainPtr& chain,
                                                 std::unique_ptr<juce::AudioPluginInstance> instance,
                                                 const juce::String& error)
{
    {
        const std::scoped_lock lifetimeLock (lifetime->mutex);
        auto* runtime = lifetime->owner;

        if (runtime != nullptr && ! runtime->shuttingDown.load (std::memory_order_acquire))
        {
            // The chain's slots are still empty here. The delivered instance sits in the parameter
            // and is destroyed by the reset at the end.
            if (generation != runtime->loadGeneration.load (std::memory_order_acquire))
            {
                runtime->stageChainInstancesForTeardown (*chain);
                completeLoad (chain->completion, { false, supersededMessage, 0 });
            }
            else if (instance == nullptr)
            {
                completeLoad (chain->completion, { false, orDefault (error, "The child plug-in could not be created."), 0 });
            }
            else
            {
                // The move leaves the parameter null, so the reset at the end does nothing for an
                // accepted instance. The authoring instance is created later, in a turn of its
                // own.
                chain->renderInstance = std::move (instance);
                runtime->postFencedLoadStage (generation, [chain, generation] (HostedPluginRuntime& owner)
                                              {
                                                  owner.runCreateAuthoringLoadStage (chain, generation);
                                              });
            }
        }
    }

    // Whatever was not taken dies here, on the delivering thread, after the mutex is released.
    instance.reset();
}

//==============================================================================
void HostedPluginRuntime::postLifetimeFencedStage (std::function<void (HostedPluginRuntime&)> stage)
{
    // The callback shares ownership of the token, so the mutex and the owner pointer can still be
    // read after the runtime has gone.
    juce::MessageManager::callAsync ([lifetime = lifetimeToken, stage = std::move (stage)]() mutable
    {
        {
            // The inner scope releases the mutex before the stage is dropped, so destructors of
            // captured objects, possibly those of a whole plug-in, do not run while it is held.
            const std::scoped_lock lifetimeLock (lifetime->mutex);
            auto* runtime = lifetime->owner;

            if (runtime != nullptr && ! runtime->shuttingDown.load (std::memory_order_acquire))
                stage (*runtime);
        }

        // Dropping the stage releases what it captured, a load chain with its instances included.
        stage = nullptr;
    });
}

void HostedPluginRuntime::postFencedLoadStage (std::uint64_t, std::function<void (HostedPluginRuntime&)> stage)
{
    // Each stage compares its generation itself when it runs (abandonSupersededLoadStage).
    postLifetimeFencedStage (std::move (stage));
}

// Returns true when the caller must stop; the chain has then already been emptied and its
// completion called. Any newer request changes the counter, a refused one or a synchronous load
// included.
bool HostedPluginRuntime::abandonSupersededLoadStage (const LoadChainPtr& chain, std::uint64_t generation)
{
    if (generation == loadGeneration.load (std::memory_order_acquire))
        return false;

    failLoadStage (chain, supersededMessage);
    return true;
}

// The instances are handed over first, so the chain no longer owns a child when the completion
// runs.
void HostedPluginRuntime::failLoadStage (const LoadChainPtr& chain, const juce::String& message)
{
    stageChainInstancesForTeardown (*chain);
    completeLoad (chain->completion, { false, message, 0 });
}

// Both values are read under a single hold of the lock, so a pair written under that lock is never
// seen half updated.
std::pair<double, int> HostedPluginRuntime::getInstanceConfiguration() const
{
    const juce::ScopedLock lock (runtimeLock);
    return { sampleRate, blockSize };
}

// This creation is synchronous and blocks the message thread while the child is built. The render
// instance is already waiting in the chain, so a failure here hands it over for teardown.
void HostedPluginRuntime::runCreateAuthoringLoadStage (const LoadChainPtr& chain, std::uint64_t generation)
{
    if (abandonSupersededLoadStage (chain, generation))
        return;

    const auto [rate, block] = getInstanceConfiguration();

    juce::String error;
    auto authoring = formatManager.createPluginInstance (chain->description, rate, block, error);

    if (authoring == nullptr)
    {
        failLoadStage (chain, orDefault (error, "The child authoring instance could not be created."));
        return;
    }

    chain->authoringInstance = std::move (authoring);
    postFencedLoadStage (generation, [chain, generation] (HostedPluginRuntime& owner)
                         {
                             owner.runConfigureRenderLoadStage (chain, generation);
                         });
}

// The render and authoring stages differ only in the slot, the message and the follow-up stage;
// the shared body gets the last as a member function pointer.
void HostedPluginRuntime::runConfigureRenderLoadStage (const LoadChainPtr& chain, std::uint64_t generation)
{
    runConfigureLoadStage (chain, generation, chain->renderInstance, "The child plug-in could not be created.",
                           &HostedPluginRuntime::runConfigureAuthoringLoadStage);
}

void HostedPluginRuntime::runConfigureAuthoringLoadStage (const LoadChainPtr& chain, std::uint64_t generation)
{
    runConfigureLoadStage (chain, generation, chain->authoringInstance, "The child authoring instance could not be created.",
                           &HostedPluginRuntime::runCloneCanonicalStateLoadStage);
}

// `instance` refers to a slot inside the chain, so it is valid only while the chain is held. The
// posted lambda therefore captures the chain itself and not this reference.
void HostedPluginRuntime::runConfigureLoadStage (const LoadChainPtr& chain, std::uint64_t generation,
                                                 const std::unique_ptr<juce::AudioPluginInstance>& instance,
                                                 const char* missingInstanceMessage, LoadStage nextStage)
{
    if (abandonSupersededLoadStage (chain, generation))
        return;

    if (instance == nullptr)
    {
        failLoadStage (chain, missingInstanceMessage);
        return;
    }

    // An empty message means success, and any text ends the load. Both instances receive the same
    // saved state, each in its own turn.
    if (const auto message = configureChildInstance (*instance, chain->savedState); message.isNotEmpty())
    {
        failLoadStage (chain, message);
        return;
    }

    postFencedLoadStage (generation, [chain, generation, nextStage] (HostedPluginRuntime& owner)
                         {
                             (owner.*nextStage) (chain, generation);
                         });
}

// Authoring is the source and render the destination, so this stage may run only after both have
// been configured.
void HostedPluginRuntime::runCloneCanonicalStateLoadStage (const LoadChainPtr& chain, std::uint64_t generation)
{
    if (abandonSupersededLoadStage (chain, generation))
        return;

    if (chain->renderInstance == nullptr || chain->authoringInstance == nullptr)
    {
        failLoadStage (chain, "The child plug-in could not be created.");
        return;
    }

    // The captured state also stays in the chain, because the install uses it as the restore state
    // when the load came without a saved one.
    copyCanonicalState (*chain->authoringInstance, *chain->renderInstance, chain->canonicalState);

    postFencedLoadStage (generation, [chain, generation] (HostedPluginRuntime& owner)
                         {
                             owner.runInstallLoadStage (chain, generation);
                         });
}

// Both instances leave the chain here. From this point the install owns them, and a failure inside
// it does not go through failLoadStage.
void HostedPluginRuntime::runInstallLoadStage (const LoadChainPtr& chain, std::uint64_t generation)
{
    if (abandonSupersededLoadStage (chain, generation))
        return;

    // The install and the completion share this turn: from here the load cannot be superseded.
    const auto result = installConfiguredInstances (std::move (chain->renderInstance), std::move (chain->authoringInstance),
                                                    chain->description, chain->savedState, chain->canonicalState,
                                                    chain->projectRestore);
    completeLoad (chain->completion, result);
}

void HostedPluginRuntime::copyCanonicalState (juce::AudioPluginInstance& authoring, juce::AudioPluginInstance& render,
                                              juce::MemoryBlock& canonicalState)
{
    const ScopedInternalApplication marker (this);
    // A child that writes nothing then leaves an empty block instead of an older state.
    canonicalState.reset();

    {
        // This lock is released before the render instance's lock is taken. The two are never held
        // together here, so no lock order between the children arises.
        const juce::ScopedLock authoringLock (authoring.getCallbackLock());
        authoring.getStateInformation (canonicalState);
    }

    const juce::ScopedLock renderLock (render.getCallbackLock());

    // With an empty state only this call is skipped; the parameter copy below still runs.
    if (! canonicalState.isEmpty())
        render.setStateInformation (canonicalState.getData(), static_cast<int> (canonicalState.getSize()));

    // This must follow the state: applied afterwards, the state could overwrite the values just
    // copied. It picks up automatable parameters that still differ once the state has been set.
    copyMatchingParameterValues (authoring, render);
}

// The queueing needs runtimeLock, which is taken here, so callers need not hold it. Moving an
// instance out leaves its slot null, and a second call on the same chain queues nothing.
void HostedPluginRuntime::stageChainInstancesForTeardown (AsyncLoadChain& chain)
{
    const juce::ScopedLock lock (runtimeLock);

    for (auto* slot : { &chain.renderInstance, &chain.authoringInstance })
    {
        if (*slot == nullptr)
            continue;

        std::shared_ptr<juce::AudioPluginInstance> instance (std::move (*slot));
        enqueueRetiredChildPairLocked ({ nullptr, std::move (instance), nullptr, false });
    }
}

//==============================================================================
juce::String HostedPluginRuntime::configureChildInstance (juce::AudioPluginInstance& instance, const juce::MemoryBlock& savedState)
{
    // Returns an empty string on success, otherwise the reason for refusal. The order matters: the
    // bus layout is settled first, then rate and block size are recorded, and the saved state is
    // applied last to an instance in its final layout. The instance is not prepared for playback
    // here.
    const auto [rate, block] = getInstanceConfiguration();

    const auto offline = nonRealtime.load();
    const ScopedInternalApplication marker (this);

    if (! instance.acceptsMidi())
        return "The selected child is not a MIDI instrument.";

    // Every input bus must accept being disabled, since the child is driven by MIDI alone. One bus
    // that refuses rejects the whole instrument.
    for (int index = 0; index < instance.getBusCount (true); ++index)
        if (! instance.setChannelLayoutOfBus (true, index, juce::AudioChannelSet::disabled()))
            return "The selected instrument requires an unsupported audio input.";

    if (instance.getBusCount (false) < 1)
        return "The selected child has no audio output bus.";

    // Mono is tried only after stereo has been refused, so a child that supports both ends up in
    // stereo.
    if (! instance.setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::stereo())
        && ! instance.setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::mono()))
        return "The selected child supports neither stereo nor mono output.";

    // The main output keeps the layout chosen above; the other buses must go.
    if (! instance.disableNonMainBuses())
        return "The selected child requires unsupported auxiliary buses.";

    instance.setRateAndBufferSizeDetails (rate, block);
    instance.setNonRealtime (offline);

    // Checked again after the buses were changed, because an existing output bus does not prove
    // that a channel is left on it.
    if (instance.getTotalNumOutputChannels() < 1)
        return "The selected child has no audio output.";

    if (! savedState.isEmpty())
    {
        const juce::ScopedLock childLock (instance.getCallbackLock());
        instance.setStateInformation (savedState.getData(), static_cast<int> (savedState.getSize()));
    }

    return {};
}

//==============================================================================
bool HostedPluginRuntime::lockMessageThreadForInstall (std::optional<juce::MessageManagerLock>& lock) const
{
    // Succeeds without taking anything when there is no message manager or this thread already
    // holds it. Otherwise the lock is built inside the caller's optional and lasts as long as the
    // caller's scope.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm == nullptr || mm->currentThreadHasLockedMessageManager())
        return true;

    // Reached only when the lock would really have to be taken, so the test switch has no effect
    // on a thread that already holds it.
    if (messageThreadSynchronisationRefusedForTesting.load())
        return false;

    // Blocks until the message thread gives way. If the lock is not gained, the callers refuse the
    // install.
    lock.emplace();
    return lock->lockWasGained();
}

void HostedPluginRuntime::refuseMessageThreadSynchronisationForTesting (bool refuse)
{
    messageThreadSynchronisationRefusedForTesting.store (refuse);
}

//==============================================================================
HostedPluginRuntime::LoadResult HostedPluginRuntime::installInstances (std::unique_ptr<juce::AudioPluginInstance> render,
                                                                      std::unique_ptr<juce::AudioPluginInstance> authoring,
                                                                      const juce::PluginDescription& description,
                                                                      const juce::MemoryBlock& savedState,
                                                                      bool projectRestore)
{
    // Held across configuration, state copy and install. The nested request in
    // installConfiguredInstances then finds the lock already owned by this thread and takes
    // nothing.
    std::optional<juce::MessageManagerLock> messageManagerLock;

    if (! lockMessageThreadForInstall (messageManagerLock))
        return { false, "Could not synchronise child installation with the message thread.", 0 };

    if (render == nullptr)
        return { false, "The child render instance could not be created.", 0 };

    if (authoring == nullptr)
        return { false, "The child authoring instance could not be created.", 0 };

    // The first refusal ends the load, and both instances are destroyed with the parameters that
    // own them.
    for (auto* instance : { render.get(), authoring.get() })
        if (const auto message = configureChildInstance (*instance, savedState); message.isNotEmpty())
            return { false, message, 0 };

    juce::MemoryBlock canonicalState;
    copyCanonicalState (*authoring, *render, canonicalState);

    return installConfiguredInstances (std::move (render), std::move (authoring), description, savedState,
                                       canonicalState, projectRestore);
}

HostedPluginRuntime::LoadResult HostedPluginRuntime::loadSynchronously (const juce::PluginDescription& description,
                                                                       const juce::MemoryBlock& savedState)
{
    // The increment must come before the wait below: a stage that has already passed its
    // generation check is waited for, and one that starts afterwards finds the newer number and
    // gives up.
    loadGeneration.fetch_add (1);

    {
        // Waits for a load stage that is running right now.
        const std::scoped_lock lifetimeLock (lifetimeToken->mutex);
    }

    // Only the self-hosting check is made up front. A description that is not an instrument is
    // refused by the later steps, after both instances have been created.
    if (describesThisPlugin (description))
        return { false, "Quenova cannot host itself recursively.", 0 };

    const auto [rate, block] = getInstanceConfiguration();

    juce::String error;
    auto render = formatManager.createPluginInstance (description, rate, block, error);

    if (render == nullptr)
        return { false, orDefault (error, "The child render instance could not be created."), 0 };

    // Cleared so that text left over from the first creation cannot be reported as the reason for
    // a failure of the second.
    error.clear();
    auto authoring = formatManager.createPluginInstance (description, rate, block, error);

    if (authoring == nullptr)
        return { false, orDefault (error, "The child authoring instance could not be created."), 0 };

    // The last argument is projectRestore, so a synchronous load opens no post-restore window.
    auto result = installInstances (std::move (render), std::move (authoring), description, savedState, false);

    if (result.succeeded)
        markRenderReady (getCurrentRenderPreparationToken());

    return result;
}

//==============================================================================
HostedPluginRuntime::LoadResult HostedPluginRuntime::installConfiguredInstances (std::unique_ptr<juce::AudioPluginInstance> render,
                                                                                std::unique_ptr<juce::AudioPluginInstance> authoring,
                                                                                const juce::PluginDescription& description,
                                                                                const juce::MemoryBlock& savedState,
                                                                                const juce::MemoryBlock& canonicalState,
                                                                                bool projectRestore)
{
    // Must be gained before runtimeLock. Load stages on the message thread take runtimeLock too,
    // so waiting for that thread while holding it could deadlock.
    std::optional<juce::MessageManagerLock> messageManagerLock;

    if (! lockMessageThreadForInstall (messageManagerLock))
        return { false, "Could not synchronise child installation with the message thread.", 0 };

    LoadResult result;
    unsigned openGestures = 0;

    {
        const juce::ScopedLock lock (runtimeLock);

        // These checks come before anything is changed, so a failure up to this point leaves the
        // current child in place and no gesture to close.
        if (! description.isInstrument)
            return { false, "The selected child is not a MIDI instrument.", 0 };

        if (render == nullptr)
            return { false, "The child render instance could not be created.", 0 };

        if (authoring == nullptr)
            return { false, "The child authoring instance could not be created.", 0 };

        // Applied again because the flag may have changed since the instances were configured, in
        // an earlier message-thread turn on the asynchronous path.
        render->setNonRealtime (nonRealtime.load());
        authoring->setNonRealtime (nonRealtime.load());

        std::shared_ptr<juce::AudioPluginInstance> sharedAuthoring (std::move (authoring));
        auto runner = makePreviewRunner (sharedAuthoring);

        int replacedLatencySamples = 0;

        {
            const juce::ScopedLock pairLock (nodeLock);

            // Read before the stash below, while renderNode still refers to the old child. Without
            // a wrapper the latency stays 0.
            if (auto* wrapper = getWrapper (renderNode))
                replacedLatencySamples = wrapper->getLatencySamples();
        }

        openGestures = stashCurrentChildPairForRetirementLocked();

        // The old child goes on sounding only if it has a node, a render child is both expected
        // and admitted, and the runtime is prepared. A serial of 0 stands for "none", so on a
        // first load this is false and the new child becomes the expected one at once.
        const auto keepOldChild = stashedChildPair.renderNode != nullptr
                               && expectedRenderToken.childSerial.load() != 0
                               && admittedRenderToken.childSerial.load() != 0
                               && prepared;

        if (! keepOldChild)
        {
            retireStashedChildPairLocked();
            clearPublishedRenderStateLocked();
        }

        const auto serial = ++childSerialCounter;
        // The references to the child and to the wrapper are taken before ownership moves on,
        // first into the wrapper and then into the graph. wrapperRef is used only where the graph
        // has accepted the node.
        auto& renderChild = *render;
        auto wrapper = std::make_unique<LockableHostedInstrument> (*this, std::move (render), serial);
        auto& wrapperRef = *wrapper;
        attachRenderLatencyObserver (renderChild, serial);

        // UpdateKind::none puts off the topology update, so the graph is rebuilt once, after the
        // connections and the latency are in place.
        auto node = renderGraph.addNode (std::move (wrapper), {}, juce::AudioProcessorGraph::UpdateKind::none);

        if (node == nullptr)
        {
            // A failed insertion does not bring the old child back: the stashed pair is retired as
            // well, the published state is cleared, and the load reports serial 0.
            deferredRenderToken = {};
            retireStashedChildPairLocked();
            clearPublishedRenderStateLocked();
            renderGraph.rebuild();
            result = { false, "The child could not be inserted into the audio graph.", 0 };
        }
        else
        {
            connectRenderNodeLocked (node->nodeID);

            if (keepOldChild)
            {
                // The host keeps hearing the old child's latency until the new child is audible.
                const auto pinnedSamples = juce::jmax (0, replacedLatencySamples);
                // Must happen before the rebuild, so that the graph computes its delays with the
                // pinned value. If the old child reported 512 samples, the new wrapper is set to
                // 512; a negative reading becomes 0.
                wrapperRef.setLatencyPin (pinnedSamples);
                wrapperRef.setLatencySamples (pinnedSamples);
            }

            // A rebuild prepares the new node with the graph's current settings. Preparing the
            // whole graph again would race the audio thread inside the graph's own bookkeeping.
            renderGraph.rebuild();

            {
                // The fields change under one hold of nodeLock, so a reader that takes it never
                // sees the new render node beside the old authoring instance.
                const juce::ScopedLock pairLock (nodeLock);
                renderNode = node;
                currentChildSerial = serial;
                authoringInstance = sharedAuthoring;
                previewRunner = runner;
                currentDescription = description;
            }

            if (keepOldChild)
            {
                // expectedRenderToken keeps naming the old child, and the new one waits in the
                // deferred token. Its prepare serial is filled in below.
                deferredRenderToken = { serial, 0 };
            }
            else
            {
                // With no old child to protect, the new one is expected immediately and admission
                // is closed for it.
                expectedRenderToken.childSerial.store (serial);
                closeRenderAdmissionLocked();
            }

            confirmedRenderToken = {};
            finalisedRenderToken = {};

            // The state given by the caller wins. The one read back from the authoring instance is
            // used only when the load came with none.
            preparedAuthoringRestoreState = juce::MemoryBlock (savedState.isEmpty() ? canonicalState : savedState);   // see loadAsync
            // Serial 0 marks that no restore state is held; otherwise the serial ties the state to
            // this child.
            preparedAuthoringRestoreStateChildSerial = preparedAuthoringRestoreState.isEmpty() ? 0 : serial;

            std::uint64_t prepareSerial = 0;

            // While the runtime is not prepared, prepareSerial stays 0 and no finalisation is
            // scheduled. Otherwise the new number goes to whichever token now names the new child,
            // deferred or expected.
            if (prepared)
            {
                prepareAuthoringInstanceLocked (*sharedAuthoring);
                prepareSerial = ++prepareSerialCounter;

                if (keepOldChild)
                    deferredRenderToken.prepareSerial = prepareSerial;
                else
                    expectedRenderToken.prepareSerial.store (prepareSerial);
            }

            // The expectation must be recorded before the parameter observer is attached, so the
            // observer has the restored state to compare with from its first notification.
            const auto program = projectRestore ? expectRestoredAuthoringStateLocked (*sharedAuthoring) : -1;
            attachParameterObserver (sharedAuthoring, node);

            if (projectRestore)
            {
                armPostRestoreProgramExpectation (program);
                // expectRestoredAuthoringStateLocked cleared this flag a moment ago; it is set for
                // the length of the window and cleared again when the window closes.
                restoreFlag.store (true);
            }

            if (prepared)
                schedulePreparedRenderFinalisation ({ serial, prepareSerial }, false);

            result = { true, {}, serial };
        }
    }

    // Runs after runtimeLock has been released, using the count taken while it was held.
    closeAbandonedStateChangeGestures (openGestures);
    return result;
}
//==============================================================================
int HostedPluginRuntime::expectRestoredAuthoringStateLocked (juce::AudioPluginInstance& authoring)
{
    // Records the authoring instance's current program and state as what the restore is expected
    // to have produced, and returns the program so the caller can arm the window with it.
    const auto program = authoring.getCurrentProgram();

    {
        const juce::ScopedLock expectation (expectationLock);
        const juce::ScopedLock authoringLock (authoring.getCallbackLock());
        const ScopedInternalApplication marker (this);
        expectedState.reset();
        authoring.getStateInformation (expectedState);
        expectedInstance = &authoring;
    }

    pendingVerification.store (0);
    expectationSettled.store (false);
    restoreFlag.store (false);
    // -1 means that no program is expected, so a child that reports a negative program is stored
    // as -2: program 3 stays 3, while -1 becomes -2.
    expectedProgram.store (program >= 0 ? program : -2);
    return program;
}

// Takes the live authoring instance's present program and state as the new expectation, replacing
// the one recorded at install. Without a child it does nothing.
void HostedPluginRuntime::finalizeProjectStateRestore()
{
    std::shared_ptr<juce::AudioPluginInstance> authoring;

    {
        // The shared pointer is copied under the lock, so the instance stays alive while its state
        // is read even if another load replaces it meanwhile.
        const juce::ScopedLock pairLock (nodeLock);
        authoring = authoringInstance;
    }

    if (authoring == nullptr)
        return;

    int program = -1;
    juce::MemoryBlock state;

    {
        // Program and state are read under one hold of the callback lock, so they describe the
        // same moment.
        const juce::ScopedLock authoringLock (authoring->getCallbackLock());
        const ScopedInternalApplication marker (this);
        program = authoring->getCurrentProgram();
        authoring->getStateInformation (state);
    }

    armPostEditorMountExpectation (authoring, program, state);
}

void HostedPluginRuntime::armPostEditorMountExpectation (const std::shared_ptr<juce::AudioPluginInstance>& authoring,
                                                         int program, const juce::MemoryBlock& state)
{
    if (authoring == nullptr)
        return;

    // The owner hears what the arming provokes only after the runtime's locks are released.
    const ScopedOwnerCallbackDeferral deferral (*this);
    // Declared after the deferral and therefore released before it ends; swapping the two would
    // let the owner's callbacks run under this lock.
    const juce::ScopedLock lock (runtimeLock);

    {
        const juce::ScopedLock pairLock (nodeLock);

        // The caller read the state without runtimeLock, so the child may have been replaced
        // since. A state from the old child must not become the expectation for the new one.
        if (authoring != authoringInstance)
            return;
    }

    {
        const juce::ScopedLock parameters (parameterLock);

        if (! isObservedAuthoringLocked (authoring))
            return;

        // Invalidates the timer of an earlier window at once. Otherwise it could fire between this
        // block and the arming below and wipe the expectation just stored.
        expectationGeneration.fetch_add (1);

        {
            const juce::ScopedLock expectation (expectationLock);
            expectedState = juce::MemoryBlock (state);   // see loadAsync
            expectedInstance = authoring.get();
        }

        pendingVerification.store (0);
        expectationSettled.store (false);
        armRestoreBaselinesLocked();
    }

    // Raises the generation once more and starts the timer that ends this window.
    armPostRestoreProgramExpectation (program);
}

void HostedPluginRuntime::armPostRestoreProgramExpectation (int program)
{
    std::uint64_t generation = 0;

    {
        const juce::ScopedLock parameters (parameterLock);
        const juce::ScopedLock expectation (expectationLock);
        expectedProgram.store (program >= 0 ? program : -2);
        // Changed under the same two locks that the closing check holds, so a timer sees either
        // the old window or the new one as a whole.
        generation = expectationGeneration.fetch_add (1) + 1;
    }

    // Each arming extends the window to this long after itself: only the last one's timer acts.
    constexpr int postRestoreWindowMilliseconds = 500;

    // If the window is armed at 0 ms and again at 300 ms, the first timer fires at 500 ms, finds a
    // newer generation and does nothing; the second closes the window at 800 ms.
    scheduler->callAfterDelay (postRestoreWindowMilliseconds, [lifetime = lifetimeToken, generation]
    {
        const std::scoped_lock lifetimeLock (lifetime->mutex);

        if (auto* runtime = lifetime->owner)
            runtime->closePostRestoreWindowIfCurrent (generation);
    });
}

// Returns everything the arming set to its idle values in one step, with -1 for "no program
// expected". Any later arming makes the generation differ, and the newer window is left untouched.
void HostedPluginRuntime::closePostRestoreWindowIfCurrent (std::uint64_t generation)
{
    const juce::ScopedLock parameters (parameterLock);
    const juce::ScopedLock expectation (expectationLock);

    if (expectationGeneration.load() != generation)
        return;

    expectedProgram.store (-1);
    expectationSettled.store (false);
    restoreFlag.store (false);
    pendingVerification.store (0);
    expectedState.reset();
    expectedInstance = nullptr;
    disarmRestoreBaselinesLocked();
}

// Takes both locks so that the fields belong to one and the same window. The state is copied, but
// the instance pointer does not keep the child alive.
HostedPluginRuntime::PostRestoreExpectation HostedPluginRuntime::getPostRestoreExpectation() const
{
    const juce::ScopedLock parameters (parameterLock);
    const juce::ScopedLock expectation (expectationLock);
    return { expectedProgram.load(), expectationSettled.load(), restoreFlag.load(), juce::MemoryBlock (expectedState),
             expectedInstance };
}

} // namespace quenova
