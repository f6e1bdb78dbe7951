/*
 * Copies and pastes whole track patterns, 32-step pages and single steps. A copy takes a payload
 * by value from the track's engine and stores it in a holder; a paste takes its own copy out,
 * checks that it fits the target, opens an EditScope and hands the payload to the engine together
 * with the callback lock. Page edits are pattern pastes in disguise: the target's own payload is
 * read, 32 steps are replaced and the whole is pasted back, and clearing a page applies an empty
 * one. The edit is marked as changed only when the engine accepted the paste and, for single
 * steps, when the saved state differs.
 */
#include "processor/PluginProcessor.h"
#include "processor/PluginProcessorEditScope.h"

#include <algorithm>
#include <bit>

/*  Implementation notes

    Three holders, each a mutex and an optional. The mutexes are leaves: held only to copy a
    payload in or out, never across an engine call or a gesture. Lock order where the state lock
    is used: the state lock (tried), trackListMutex (briefly), the clipboard mutex (briefly),
    the gesture, the engine's locks and the callback lock.

    The pattern and page clipboards hold values and paste onto any track of the same kind; the
    step clipboard names its source track weakly and pastes only onto that very track object.
*/

namespace quenova
{
namespace
{
    constexpr int stepsPerPage = 32;

    std::uint8_t trackKindOf (const TrackEngine& engine) noexcept
    {
        return engine.isSampleTrack() ? 1 : 0;
    }

    bool isValidPage (const TrackEngine& engine, int page) noexcept
    {
        // Rounds up, so a partly filled last page counts: length 33 gives (33 + 31) / 32 = 2
        // pages, and 256 gives 8. The clamp makes a length of 0 count as one page.
        const auto pages = (std::clamp (engine.getPatternLength(), 1, 256) + stepsPerPage - 1) / stepsPerPage;
        return page >= 0 && page < pages;
    }

    // Splits an optional into a value and a flag for the page's parallel arrays. An absent
    // override is stored as T {}, so the value alone can't tell an override of zero from none; the
    // flag decides.
    template <typename T>
    void readOverride (const std::optional<T>& value, T& into, bool& present) noexcept
    {
        present = value.has_value();
        into = value.value_or (T {});
    }

    template <typename T>
    std::optional<T> writtenOverride (T value, bool present) noexcept
    {
        return present ? std::optional<T> (value) : std::nullopt;
    }

    // The inverse of storePageEntry. The two must list the same fields, because one missing from
    // either is lost when a page is copied and pasted.
    StepOverrideEntry pageEntry (const PluginProcessor::PageClipboard& page, std::size_t i)
    {
        StepOverrideEntry entry;
        entry.note = writtenOverride (page.note[i], page.notePresent[i]);
        entry.lengthBasisPoints = writtenOverride (page.lengthBasisPoints[i], page.lengthPresent[i]);
        // This field is not optional in the entry, so it travels as it is, without a presence
        // flag.
        entry.lengthSubBasisPoints = page.lengthHundredths[i];
        entry.lengthSync = writtenOverride (page.lengthSync[i], page.lengthSyncPresent[i]);
        entry.velocity = writtenOverride (page.velocity[i], page.velocityPresent[i]);
        entry.probability = writtenOverride (page.probability[i], page.probabilityPresent[i]);
        entry.startMillionths = writtenOverride (page.startMillionths[i], page.startPresent[i]);
        entry.startSync = writtenOverride (page.startSync[i], page.startSyncPresent[i]);
        entry.fadeInBasisPoints = writtenOverride (page.fadeInBasisPoints[i], page.fadeInPresent[i]);
        entry.fadeOutBasisPoints = writtenOverride (page.fadeOutBasisPoints[i], page.fadeOutPresent[i]);
        entry.samplePlaybackMode = writtenOverride (page.samplePlaybackMode[i], page.samplePlaybackModePresent[i]);
        entry.lowCutHz = writtenOverride (page.lowCutHz[i], page.lowCutPresent[i]);
        entry.highCutHz = writtenOverride (page.highCutHz[i], page.highCutPresent[i]);
        return entry;
    }

    void storePageEntry (PluginProcessor::PageClipboard& page, std::size_t i, const StepOverrideEntry& entry)
    {
        readOverride (entry.note, page.note[i], page.notePresent[i]);
        readOverride (entry.lengthBasisPoints, page.lengthBasisPoints[i], page.lengthPresent[i]);
        page.lengthHundredths[i] = entry.lengthSubBasisPoints;
        readOverride (entry.lengthSync, page.lengthSync[i], page.lengthSyncPresent[i]);
        readOverride (entry.velocity, page.velocity[i], page.velocityPresent[i]);
        readOverride (entry.probability, page.probability[i], page.probabilityPresent[i]);
        readOverride (entry.startMillionths, page.startMillionths[i], page.startPresent[i]);
        readOverride (entry.startSync, page.startSync[i], page.startSyncPresent[i]);
        readOverride (entry.fadeInBasisPoints, page.fadeInBasisPoints[i], page.fadeInPresent[i]);
        readOverride (entry.fadeOutBasisPoints, page.fadeOutBasisPoints[i], page.fadeOutPresent[i]);
        readOverride (entry.samplePlaybackMode, page.samplePlaybackMode[i], page.samplePlaybackModePresent[i]);
        readOverride (entry.lowCutHz, page.lowCutHz[i], page.lowCutPresent[i]);
        readOverride (entry.highCutHz, page.highCutHz[i], page.highCutPresent[i]);
    }

    /** Equal as saved state: the child load and parameter catalogue the locks came from are not
        compared, so re-pasting an identical step after a reload of the same child changes nothing.
    */
    bool stepPayloadPersistentStateEquals (const StepClipboardPayload& a, const StepClipboardPayload& b)
    {
        // The casts compare just the StepOverrideEntry part of the payloads; the locks are
        // compared separately below. Testing the sizes here keeps the index into b within range in
        // that loop.
        if (a.scope != b.scope || a.trackKind != b.trackKind || a.enabled != b.enabled
            || static_cast<const StepOverrideEntry&> (a) != static_cast<const StepOverrideEntry&> (b)
            || a.parameterLocks.size() != b.parameterLocks.size())
            return false;

        // Locks are compared by position, so the same locks in another order count as different.
        // Values are compared by their bits: 0.0 and -0.0 differ, while two NaNs with the same
        // bits are equal.
        for (std::size_t i = 0; i < a.parameterLocks.size(); ++i)
            if (a.parameterLocks[i].parameterStableId != b.parameterLocks[i].parameterStableId
                || std::bit_cast<std::uint32_t> (a.parameterLocks[i].normalizedValue)
                       != std::bit_cast<std::uint32_t> (b.parameterLocks[i].normalizedValue))
                return false;

        return true;
    }
}

//==============================================================================
// Pattern clipboard
void PluginProcessor::copyTrackPattern (int track, TrackCopyScope scope)
{
    // The other scopes are turned away before any lock is tried, and the clipboard keeps what it
    // held.
    if (scope != TrackCopyScope::settings && scope != TrackCopyScope::settingsAndSteps)
        return;

    const std::unique_lock stateScope (stateLock, std::try_to_lock);

    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load())
        return;

    // A missing track or a payload the engine declines to give also leaves the previous clipboard
    // in place.
    if (const auto runtime = getTrackRuntime (track))
        if (auto payload = runtime->engine->copyTrackPayload (static_cast<int> (scope)))
        {
            const std::scoped_lock clipboardScope (patternClipboardMutex);
            patternClipboard = std::move (payload);
        }
}

// Tells the caller what a paste onto this track would carry, or nothing when the clipboard is
// empty, the payload doesn't fit the track, or the state is busy. The scope is the one chosen when
// copying.
std::optional<TrackCopyScope> PluginProcessor::getTrackPatternPasteScope (int track)
{
    const std::unique_lock stateScope (stateLock, std::try_to_lock);

    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load())
        return std::nullopt;

    const auto runtime = getTrackRuntime (track);

    if (runtime == nullptr)
        return std::nullopt;

    std::optional<TrackClipboardPayload> payload;

    {
        const std::scoped_lock clipboardScope (patternClipboardMutex);
        payload = patternClipboard;
    }

    if (! payload.has_value() || ! runtime->engine->canPasteTrackPayload (*payload))
        return std::nullopt;

    return static_cast<TrackCopyScope> (payload->scope);
}

bool PluginProcessor::pasteCopiedTrackPattern (int track)
{
    EditScope edit (*this, track, EditScope::Kind::guarded);

    if (edit.track() == nullptr)
        return false;

    std::optional<TrackClipboardPayload> payload;

    {
        const std::scoped_lock clipboardScope (patternClipboardMutex);
        payload = patternClipboard;
    }

    // open() is the last test, so an empty clipboard or a payload that doesn't fit ends here
    // without opening the edit.
    if (! payload.has_value() || ! edit.track()->engine->canPasteTrackPayload (*payload) || ! edit.open())
        return false;

    // The engine refuses a payload identical to the track, so pasting onto the source records nothing.
    const auto pasted = edit.engine().pasteTrackPayload (*payload, getCallbackLock(), true);
    edit.markChangedIf (pasted);
    return pasted;
}

//==============================================================================
// Page clipboard
void PluginProcessor::copyTrackPage (int track, int page)
{
    const std::unique_lock stateScope (stateLock, std::try_to_lock);

    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load())
        return;

    const auto runtime = getTrackRuntime (track);

    // The page is checked against this track's current pattern length, so a page past the end is
    // refused and the clipboard is untouched.
    if (runtime == nullptr || ! isValidPage (*runtime->engine, page))
        return;

    const auto payload = runtime->engine->copyTrackPayload (static_cast<int> (TrackCopyScope::settingsAndSteps));

    if (! payload.has_value())
        return;

    PageClipboard clipboard;
    // The kind is kept because applyTrackPage refuses a page from a track of the other kind.
    clipboard.trackKind = trackKindOf (*runtime->engine);

    // All 32 steps are taken even if the pattern ends inside the page: with length 40, page 1
    // still covers steps 32 to 63.
    for (int i = 0; i < stepsPerPage; ++i)
    {
        const auto step = page * stepsPerPage + i;

        // Bits and entries are numbered within the page, which lets it land on any other page.
        // Step 69 is page 2, bit 5; pasted onto page 0 it becomes step 5.
        if (payload->enabledSteps.test (step))
            clipboard.pageWord |= 1u << i;

        storePageEntry (clipboard, static_cast<std::size_t> (i), payload->entryAt (step));
    }

    // The page is complete before the lock is taken, so a reader gets either the old page or the
    // whole new one.
    const std::scoped_lock clipboardScope (pageClipboardMutex);
    pageClipboard = clipboard;
}

bool PluginProcessor::hasCopiedTrackPage() const
{
    const std::scoped_lock clipboardScope (pageClipboardMutex);
    return pageClipboard.has_value();
}

bool PluginProcessor::pasteCopiedTrackPage (int track, int page)
{
    std::optional<PageClipboard> clipboard;

    {
        const std::scoped_lock clipboardScope (pageClipboardMutex);
        clipboard = pageClipboard;
    }

    return clipboard.has_value() && applyTrackPage (track, page, *clipboard);
}

// Clears by applying a blank page, which depends on a default-constructed PageClipboard having no
// step bits and no presence flags set. The kind is copied from the track so that the match in
// applyTrackPage succeeds.
bool PluginProcessor::clearTrackPage (int track, int page)
{
    PageClipboard empty;

    if (const auto runtime = getTrackRuntime (track))
        empty.trackKind = trackKindOf (*runtime->engine);

    return applyTrackPage (track, page, empty);
}

// Shared by paste and clear. The page number is checked against the target's length, which may be
// shorter than that of the track the page came from.
bool PluginProcessor::applyTrackPage (int track, int page, const PageClipboard& clipboard)
{
    EditScope edit (*this, track, EditScope::Kind::guarded);

    if (edit.track() == nullptr)
        return false;

    auto& engine = *edit.track()->engine;

    if (clipboard.trackKind != trackKindOf (engine) || ! isValidPage (engine, page))
        return false;

    auto payload = engine.copyTrackPayload (static_cast<int> (TrackCopyScope::settingsAndSteps));

    if (! payload.has_value())
        return false;

    // The track values are the track's own: only the page's steps change.
    for (int i = 0; i < stepsPerPage; ++i)
    {
        const auto step = page * stepsPerPage + i;
        // Writes both states: a step that is off in the clipboard is switched off here, and the
        // entry set next replaces the old overrides, so those absent from the clipboard disappear.
        payload->enabledSteps.setTo (step, (clipboard.pageWord & (1u << i)) != 0);
        payload->setEntry (step, pageEntry (clipboard, static_cast<std::size_t> (i)));
    }

    if (! engine.canPasteTrackPayload (*payload) || ! edit.open())
        return false;

    const auto pasted = edit.engine().pasteTrackPayload (*payload, getCallbackLock(), false);
    edit.markChangedIf (pasted);
    return pasted;
}

//==============================================================================
// Step clipboard
void PluginProcessor::copyStep (int track, int step, StepCopyScope scope)
{
    const auto runtime = getTrackRuntime (track);

    if (runtime == nullptr)
        return;

    // If the engine gives no payload for this step and scope, the earlier step stays in the
    // clipboard.
    if (auto payload = runtime->engine->copyStepPayload (step, static_cast<int> (scope)))
    {
        StepClipboard copied { runtime, std::move (*payload) };
        const std::scoped_lock clipboardScope (stepClipboardMutex);
        stepClipboard = std::move (copied);
    }
}

std::optional<StepCopyScope> PluginProcessor::getStepPasteScope (int track) const
{
    const auto runtime = getTrackRuntime (track);

    if (runtime == nullptr)
        return std::nullopt;

    std::optional<StepClipboardPayload> payload;

    {
        const std::scoped_lock clipboardScope (stepClipboardMutex);

        // The runtime was checked for null above, so an expired source, which locks to null, can't
        // match it.
        if (stepClipboard.has_value() && stepClipboard->source.lock() == runtime)
            payload = stepClipboard->payload;
    }

    if (! payload.has_value() || ! runtime->engine->isStepPayloadCompatible (*payload))
        return std::nullopt;

    return static_cast<StepCopyScope> (payload->scope);
}

bool PluginProcessor::pasteCopiedStep (int track, int step)
{
    // Range is checked before the edit scope is built, so a bad step has no effect on the edit
    // state.
    if (! StepMask::isStepInRange (step))
        return false;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (edit.track() == nullptr)
        return false;

    std::optional<StepClipboardPayload> payload;

    {
        const std::scoped_lock clipboardScope (stepClipboardMutex);

        // A removed track's step never pastes anywhere: its weak pointer no longer locks.
        if (stepClipboard.has_value() && stepClipboard->source.lock().get() == edit.track())
            payload = stepClipboard->payload;
    }

    auto& engine = *edit.track()->engine;

    if (! payload.has_value() || ! engine.isStepPayloadCompatible (*payload))
        return false;

    // Taken before the paste and with the payload's own scope, as is the later snapshot, so the
    // two cover the same data and can be compared.
    const auto before = engine.copyStepPayload (step, payload->scope);

    if (! edit.open())
        return false;

    const auto pasted = engine.pasteStepPayload (step, *payload, getCallbackLock());

    if (pasted)
    {
        const auto after = engine.copyStepPayload (step, payload->scope);
        // If either snapshot is missing, the paste counts as a change. Pasting a step onto itself
        // unchanged still returns true, since the engine accepted it, but the edit is not marked.
        edit.markChangedIf (! (before.has_value() && after.has_value() && stepPayloadPersistentStateEquals (*before, *after)));
    }

    return pasted;
}

bool PluginProcessor::clearStepPayload (int track, int step, StepCopyScope scope)
{
    // An enum can hold values outside its named ones, so the number itself is checked. That leaves
    // one scope for the final branch below, the one that looks at parameter locks.
    if (! StepMask::isStepInRange (step) || static_cast<int> (scope) < 0 || static_cast<int> (scope) > 2)
        return false;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (! edit.open())
        return false;

    auto& engine = edit.engine();
    // What the step holds has to be read before clearing, as the clear would remove the evidence.
    const auto hasInternal = engine.getStepsWithInternalOverridesMask().test (step);
    const auto hasLocks = engine.getStepsWithParameterLocksMask().test (step);
    // Looks only at what the scope would remove. With the internal scope, an enabled step that has
    // parameter locks but no internal overrides gives false: the call may succeed, yet nothing is
    // marked as changed.
    const auto willChange = scope == StepCopyScope::all        ? engine.isStepEnabled (step) || hasInternal || hasLocks
                          : scope == StepCopyScope::internal ? hasInternal
                                                             : hasLocks;

    const auto cleared = engine.clearStepPayload (step, static_cast<int> (scope), getCallbackLock());
    edit.markChangedIf (cleared && willChange);
    // Reports whether the engine carried out the clear, not whether anything was there to remove.
    return cleared;
}
} // namespace quenova
