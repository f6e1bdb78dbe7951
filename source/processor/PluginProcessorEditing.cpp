/*
 * Applies user edits to a track's mix values, engine settings, steps and overrides, and to two
 * processor-wide settings, while telling the host when saved state really changed. A typical
 * setter checks its arguments, builds an EditScope, opens it, calls the track's engine, and marks
 * the host state only if the outcome differs from before. Getters take a shared copy of the
 * track's runtime, read one value and fall back to a fixed default when the index has no track.
 * The parameter edit target and the recorder setup skip the edit frame, so changing them opens no
 * gesture and marks nothing.
 */
#include "processor/PluginProcessor.h"
#include "processor/PluginProcessorEditScope.h"

#include <cmath>
#include <limits>

/*  Implementation notes

    Every edit runs on the message thread in one of two frames (EditScope): single-setting
    edits never wait for the state lock; guarded edits only try it. Lock order inside one call:
    the state lock (guarded only), trackListMutex (released at once), the gesture's own lock,
    the engine's locks, and last the callback lock, which the engine takes around its final
    swap. Values are checked before the gesture opens, so a refused edit leaves no trace; what
    only the engine can judge is refused inside the gesture, which then closes unmarked.
*/

namespace quenova
{
namespace
{
    bool isValidStep (int step) noexcept
    {
        return StepMask::isStepInRange (step);
    }

    // Rejects enum values made by casting an out-of-range integer, which the type alone does not
    // prevent.
    bool isValidToneKind (StepToneKind kind) noexcept
    {
        return kind == StepToneKind::lowCut || kind == StepToneKind::highCut;
    }

    // Must pass before isValidOverrideValue is called, because that function judges an unknown
    // kind by the probability rule instead of refusing it.
    bool isValidParameterKind (StepParameterKind kind) noexcept
    {
        return static_cast<int> (kind) >= 0 && static_cast<int> (kind) <= 6;
    }

    /** The value checks of a masked override, made before any lock but the state lock. */
    bool isValidOverrideValue (StepParameterKind kind, int value) noexcept
    {
        switch (kind)
        {
            case StepParameterKind::note: return StepSettingsModel::isValidNote (value);
            case StepParameterKind::length: return StepSettingsModel::isValidLengthBasisPoints (value);
            case StepParameterKind::velocity: return StepSettingsModel::isValidVelocity (value);
            case StepParameterKind::start: return StepSettingsModel::isValidStartMillionths (value);
            case StepParameterKind::fadeIn:
            case StepParameterKind::fadeOut: return StepSettingsModel::isValidFadeBasisPoints (value);
            // Probability leaves the switch and shares the final return, which also gives the
            // function a result on paths where no case matches.
            case StepParameterKind::probability: break;
        }

        return StepSettingsModel::isValidProbability (value);
    }

    /** The steps of the pages the pattern length covers (1..256 rounded up to 32). */
    StepMask patternPagesMask (int patternLength) noexcept
    {
        // Adding 31 before the integer division rounds up to whole pages: length 32 gives 63 / 32
        // = 1 page, length 33 gives 64 / 32 = 2 pages and so steps 0 to 63, and 256 gives 8 pages.
        // The clamp turns a length of 0 or less into one page, so the mask is not empty.
        const auto pages = (std::clamp (patternLength, 1, 256) + 31) / 32;
        StepMask mask;

        for (int step = 0; step < pages * 32; ++step)
            mask.set (step);

        return mask;
    }

    bool isValidLengthSync (const TrackEngine& engine, int index) noexcept
    {
        // The value -1 stands for no sync and passes on both track types. The upper bound depends
        // on the type, so callers need the track before they can judge the index: 31 is accepted
        // on a sample track and refused on an instrument track.
        return index >= -1 && (engine.isSampleTrack() ? index <= 2147483645 : index <= 30);
    }
}

//==============================================================================
// Mix and playback
bool PluginProcessor::isTrackMuted (int track) const
{
    // The local shared pointer keeps the runtime alive during the read, even if the track leaves
    // the list meanwhile. A missing track reads as not muted.
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr && (runtime->mixFlags.load() & TrackRuntime::mutedBit) != 0;
}

bool PluginProcessor::isTrackSoloed (int track) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr && (runtime->mixFlags.load() & TrackRuntime::soloedBit) != 0;
}

namespace
{
    /** Sets or clears one bit by compare-and-swap; true when it changed. */
    bool exchangeMixBit (std::atomic<std::uint32_t>& flags, std::uint32_t bit, bool on) noexcept
    {
        auto current = flags.load();

        for (;;)
        {
            // Only the requested bit differs from the value just read, so mute and solo can share
            // one atomic word without overwriting each other.
            const auto wanted = on ? (current | bit) : (current & ~bit);

            // Leaving without a write lets the caller skip the change mark when the flag already
            // has the wanted state.
            if (wanted == current)
                return false;

            // On failure the call reloads the present flags into current, so the next pass
            // recomputes wanted from fresh data and keeps a bit another thread has just set. The
            // weak form may also fail for no reason, which the loop absorbs.
            if (flags.compare_exchange_weak (current, wanted))
                return true;
        }
    }
}

// In a single-setting frame, open() fails only when the index has no track, so the call is then
// silently ignored. Setting the state the track already has still opens and closes a gesture, but
// leaves it unmarked.
void PluginProcessor::setTrackMuted (int track, bool muted)
{
    EditScope edit (*this, track, EditScope::Kind::single);

    if (edit.open())
        edit.markChangedIf (exchangeMixBit (edit.track()->mixFlags, TrackRuntime::mutedBit, muted));
}

void PluginProcessor::setTrackSoloed (int track, bool soloed)
{
    EditScope edit (*this, track, EditScope::Kind::single);

    if (edit.open())
        edit.markChangedIf (exchangeMixBit (edit.track()->mixFlags, TrackRuntime::soloedBit, soloed));
}

float PluginProcessor::getTrackVolumeDecibels (int track) const
{
    // The volume is stored as whole thousandths of a decibel, so -6500 reads back as -6.5. A
    // missing track reads as 0 dB.
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr ? static_cast<float> (runtime->volumeMilliDecibels.load()) / 1000.0f : 0.0f;
}

bool PluginProcessor::setTrackVolumeDecibels (int track, float decibels)
{
    // The finite test is needed because comparisons with NaN are false, so NaN would pass both
    // range checks and reach the integer cast.
    if (! std::isfinite (decibels) || decibels < -24.0f || decibels > 24.0f)
        return false;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (! edit.open())
        return false;

    // Rounding matters because many decimals have no exact float form: -6.1f times 1000 is about
    // -6099.9999, which a plain cast would cut to -6099 instead of -6100. The range check above
    // keeps the result within -24000 to 24000.
    const auto milliDecibels = static_cast<std::int32_t> (std::round (static_cast<double> (decibels) * 1000.0));
    // The exchange writes and returns the old value in one atomic step, so no other write can slip
    // in between the comparison and the store.
    edit.markChangedIf (edit.track()->volumeMilliDecibels.exchange (milliDecibels) != milliDecibels);
    // True means the value was accepted, not that it differed from the old one.
    return true;
}

int PluginProcessor::getTrackPan (int track) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr ? runtime->pan.load() : 0;
}

bool PluginProcessor::setTrackPan (int track, int pan)
{
    if (pan < -100 || pan > 100)
        return false;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (! edit.open())
        return false;

    // Pan is stored as the plain integer; as with the volume, the old value returned by the
    // exchange decides the mark, and the method still reports success when nothing moved.
    edit.markChangedIf (edit.track()->pan.exchange (pan) != pan);
    return true;
}

PlaybackMode PluginProcessor::getTrackPlaybackMode (int track) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr ? runtime->engine->getPlaybackMode() : PlaybackMode::forward;
}

bool PluginProcessor::setTrackPlaybackMode (int track, PlaybackMode mode)
{
    if (static_cast<int> (mode) > 3)
        return false;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (! edit.open())
        return false;

    // The engine's own answer decides the mark, while the caller gets true for an accepted mode
    // even if it was already active. The callback lock is handed over for the engine to take, not
    // held here.
    edit.markChangedIf (edit.engine().setPlaybackMode (mode, getCallbackLock()));
    return true;
}

// Returns the mode now in force so that the caller need not read it back. With no track it returns
// forward, the same fallback as the getter.
PlaybackMode PluginProcessor::cycleTrackPlaybackMode (int track)
{
    EditScope edit (*this, track, EditScope::Kind::single);

    if (! edit.open())
        return PlaybackMode::forward;

    const auto mode = edit.engine().cyclePlaybackMode (getCallbackLock());
    // Cycling counts as a change without a before-and-after comparison, unlike the setter above.
    edit.markChangedIf (true);
    return mode;
}

NotePlaybackMode PluginProcessor::getTrackNotePlaybackMode (int track) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr ? runtime->engine->getNotePlaybackMode() : NotePlaybackMode::retrig;
}

bool PluginProcessor::setTrackNotePlaybackMode (int track, NotePlaybackMode mode)
{
    // The track is looked up before the frame is built because the highest allowed mode depends on
    // its type, and a refusal here must not open a gesture.
    const auto runtime = getTrackRuntime (track);

    // Slide only on instrument tracks: a sample voice cannot glide.
    if (runtime == nullptr || static_cast<int> (mode) > (runtime->engine->isSampleTrack() ? 1 : 2))
        return false;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (! edit.open())
        return false;

    const auto before = edit.engine().getNotePlaybackMode();
    // A false answer from the engine is not yet a refusal: if the mode read back equals the
    // requested one, the request counts as accepted. Asking for the mode already in use therefore
    // returns true, while the comparison with the earlier mode keeps it unmarked.
    const auto accepted = edit.engine().setNotePlaybackMode (mode) || edit.engine().getNotePlaybackMode() == mode;
    edit.markChangedIf (accepted && edit.engine().getNotePlaybackMode() != before);
    return accepted;
}

StepSpeed PluginProcessor::getTrackStepSpeed (int track) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr ? static_cast<StepSpeed> (runtime->engine->getStepSpeed()) : defaultStepSpeed;
}

bool PluginProcessor::setTrackStepSpeed (int track, StepSpeed speed)
{
    if (speed > 24)
        return false;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (! edit.open())
        return false;

    edit.markChangedIf (edit.engine().setStepSpeed (speed));
    return true;
}

int PluginProcessor::getTrackPatternLength (int track) const
{
    const auto runtime = getTrackRuntime (track);
    // The fallback of 32 steps is one full page, so a caller that asks about a missing track still
    // gets a usable length.
    return runtime != nullptr ? runtime->engine->getPatternLength() : 32;
}

bool PluginProcessor::setTrackPatternLength (int track, int length)
{
    if (length < 1 || length > 256)
        return false;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (! edit.open())
        return false;

    edit.markChangedIf (edit.engine().setPatternLength (length));
    return true;
}

std::uint64_t PluginProcessor::getTrackRuntimeId (int track) const
{
    // Zero is the answer for a missing track, matching the id setRecorder stores when no track is
    // being recorded.
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr ? runtime->id : 0;
}

bool PluginProcessor::setGlobalScaleCode (int code)
{
    // Both ends are inclusive, so the highest code is scaleKindCount times 12 itself. Whether a
    // code yields a scale is decided later, when randomizeStepParameterOverrides converts it.
    if (code < 0 || code > scaleKindCount * 12)
        return false;

    return exchangeGlobalSettingGuarded (globalScaleCode, code);
}

bool PluginProcessor::setPlayMode (int mode)
{
    // The short-circuit keeps an invalid mode from reaching the guarded exchange, so it opens no
    // gesture.
    return (mode == 0 || mode == 1) && exchangeGlobalSettingGuarded (playMode, mode);
}

// Follows the same order as a guarded EditScope, but without a track: try the lock, test for a
// restore, note the generation, begin the gesture, test again, then write. Returns true when the
// value was applied, including when it was already set.
bool PluginProcessor::exchangeGlobalSettingGuarded (std::atomic<std::int32_t>& setting, std::int32_t value)
{
    // The same guard as every other edit: a click during a restore on another thread must not
    // land in a half-restored history image, nor be overwritten unseen by the restore.
    std::unique_lock stateScope (stateLock, std::try_to_lock);

    // Owning the lock is not enough, because the mutex is recursive: if a restore on this very
    // thread held it, the try would still succeed. The flag catches that case.
    if (! stateScope.owns_lock() || hostStateRestoreInProgress.load())
        return false;

    const auto generation = hostStateRestoreGeneration.load();
    beginHostStateChangeGesture();
    // The generation is compared as well as the flag because a restore could have begun and
    // finished by now, leaving the flag clear. If the generation was 4 before the gesture and is 5
    // here, the edit is dropped and the setting keeps the restored value.
    const bool applied = hostStateRestoreGeneration.load() == generation && ! hostStateRestoreInProgress.load();

    if (applied && setting.exchange (value, std::memory_order_acq_rel) != value)
        markHostStateChanged();

    // Runs for a dropped edit too, since the gesture has already begun and needs its matching end.
    endHostStateChangeGesture (false);
    return applied;
}

//==============================================================================
// Track values
void PluginProcessor::setTrackMidiNote (int track, int note)
{
    if (! StepSettingsModel::isValidNote (note))
        return;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (edit.open())
    {
        // The old note is read first because the engine's true alone does not prove a change; the
        // mark needs both acceptance and a different value.
        const auto before = edit.engine().getTrackMidiNote();
        edit.markChangedIf (edit.engine().setTrackMidiNote (note) && before != note);
    }
}

int PluginProcessor::getTrackLengthMillionths (int track) const
{
    const auto runtime = getTrackRuntime (track);
    // The fallback is 1000000 millionths, which is a length of exactly 1.0.
    return runtime != nullptr ? runtime->engine->getTrackLengthMillionths() : 1000000;
}

void PluginProcessor::setTrackLengthBasisPoints (int track, int basisPoints)
{
    if (! StepSettingsModel::isValidLengthBasisPoints (basisPoints))
        return;

    EditScope edit (*this, track, EditScope::Kind::guarded);

    if (edit.open())
    {
        const auto before = edit.engine().getTrackLengthMillionths();
        // A track with a length sync is marked even if the plain length stays the same. For
        // example, with sync index 4 and a length of 500000 millionths, setting 5000 basis points
        // leaves the number alone but is still reported as a change.
        const auto hadSync = edit.engine().getTrackLengthSync() != -1;
        edit.markChangedIf (edit.engine().setTrackLengthBasisPoints (basisPoints)
                            && (hadSync || edit.engine().getTrackLengthMillionths() != before));
    }
}

// The fine-grained length applies to sample tracks only; an instrument track is refused and has to
// use setTrackLengthBasisPoints.
bool PluginProcessor::setTrackLengthMillionths (int track, int millionths)
{
    if (! StepSettingsModel::isValidLengthMillionths (millionths))
        return false;

    EditScope edit (*this, track, EditScope::Kind::guarded);

    // The order of these tests matters. track() is null after a refused guard, so it must be
    // tested before the engine is touched, and open() comes last so that a wrong track type does
    // not begin a gesture.
    if (edit.track() == nullptr || ! edit.track()->engine->isSampleTrack() || ! edit.open())
        return false;

    const auto before = edit.engine().getTrackLengthMillionths();
    const auto hadSync = edit.engine().getTrackLengthSync() != -1;
    const auto accepted = edit.engine().setTrackLengthMillionths (millionths);
    edit.markChangedIf (accepted && (hadSync || edit.engine().getTrackLengthMillionths() != before));
    return accepted;
}

bool PluginProcessor::setTrackLengthSync (int track, int index)
{
    EditScope edit (*this, track, EditScope::Kind::guarded);

    // The index can only be judged once the track is known, since the limit depends on its type.
    // That is why this check sits between building the frame and opening it.
    if (edit.track() == nullptr || ! isValidLengthSync (*edit.track()->engine, index) || ! edit.open())
        return false;

    const auto before = edit.engine().getTrackLengthSync();
    const auto accepted = edit.engine().setTrackLengthSync (index);
    edit.markChangedIf (accepted && before != index);
    return accepted;
}

bool PluginProcessor::setTrackStartSync (int track, int index)
{
    EditScope edit (*this, track, EditScope::Kind::guarded);

    // Only the lower bound is tested here, with -1 allowed as a value; the engine's answer decides
    // about everything higher. Instrument tracks are refused before the gesture.
    if (edit.track() == nullptr || index < -1 || ! edit.track()->engine->isSampleTrack() || ! edit.open())
        return false;

    const auto before = edit.engine().getTrackStartSync();
    const auto accepted = edit.engine().setTrackStartSync (index);
    edit.markChangedIf (accepted && before != index);
    return accepted;
}

void PluginProcessor::setTrackVelocity (int track, int velocity)
{
    if (! StepSettingsModel::isValidVelocity (velocity))
        return;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (edit.open())
    {
        const auto before = edit.engine().getTrackVelocity();
        edit.markChangedIf (edit.engine().setTrackVelocity (velocity) && before != velocity);
    }
}

void PluginProcessor::setTrackProbability (int track, int percent)
{
    if (! StepSettingsModel::isValidProbability (percent))
        return;

    // The guarded frame makes this edit give up when the state lock is busy or a restore is
    // running, and since the method returns nothing the caller is not told.
    EditScope edit (*this, track, EditScope::Kind::guarded);

    if (edit.open())
    {
        const auto before = edit.engine().getTrackProbability();
        edit.markChangedIf (edit.engine().setTrackProbability (percent) && before != percent);
    }
}

void PluginProcessor::setTrackToneHz (int track, StepToneKind kind, int hz)
{
    if (! isValidToneKind (kind) || ! StepSettingsModel::isValidCutoffHz (hz))
        return;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (edit.open())
    {
        // The low cut and the high cut are separate values, so the old one must be read for the
        // same kind that is about to be set.
        const auto before = edit.engine().getTrackToneHz (kind);
        edit.markChangedIf (edit.engine().setTrackToneHz (kind, hz) && before != hz);
    }
}

//==============================================================================
// Steps and overrides
bool PluginProcessor::isStepEnabled (int track, int step) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr && runtime->engine->isStepEnabled (step);
}

StepMask PluginProcessor::getEnabledStepsMask (int track) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr ? runtime->engine->getEnabledSteps() : StepMask {};
}

void PluginProcessor::setStepEnabled (int track, int step, bool enabled)
{
    if (! isValidStep (step))
        return;

    const auto runtime = getTrackRuntime (track);

    // The common click on a step that already shows the wanted state opens nothing.
    if (runtime == nullptr || runtime->engine->isStepEnabled (step) == enabled)
        return;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (edit.open())
    {
        edit.engine().setStepEnabled (step, enabled);
        // Reading the step back replaces a result from the setter. The earlier test saw the
        // opposite state, so finding the wanted one now means that the step was switched.
        edit.markChangedIf (edit.engine().isStepEnabled (step) == enabled);
    }
}

bool PluginProcessor::fillTrackPattern (int track, int preset, StepMask mask)
{
    if (preset < 1 || preset > 6)
        return false;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (! edit.open())
        return false;

    // The whole step mask is kept and compared afterwards, so a fill that reproduces the existing
    // pattern returns accepted but leaves the host state unmarked.
    const auto before = edit.engine().getEnabledSteps();
    const auto accepted = edit.engine().fillPattern (preset, mask);
    edit.markChangedIf (accepted && edit.engine().getEnabledSteps() != before);
    return accepted;
}

bool PluginProcessor::shiftTrackPattern (int track, PatternShiftDirection direction)
{
    if (static_cast<int> (direction) < 0 || static_cast<int> (direction) > 1)
        return false;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (! edit.open())
        return false;

    // Two answers are needed: shifted tells the caller that the request was carried out, while
    // changed tells whether the pattern came out different. Only both together mark the state.
    bool changed = false;
    const auto shifted = edit.engine().shiftPattern (direction, getCallbackLock(), &changed);
    edit.markChangedIf (shifted && changed);
    return shifted;
}

bool PluginProcessor::clearTrackPatternPayload (int track, StepCopyScope scope)
{
    if (static_cast<int> (scope) < 0 || static_cast<int> (scope) > 2)
        return false;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (! edit.open())
        return false;

    // The scope is passed on as a number, which is why its range of 0 to 2 is checked before the
    // gesture. The engine's answer serves as both the mark and the return value.
    const auto cleared = edit.engine().clearTrackPayload (static_cast<int> (scope), getCallbackLock());
    edit.markChangedIf (cleared);
    return cleared;
}

bool PluginProcessor::setStepsParameterOverride (int track, StepParameterKind kind, StepMask mask, int value)
{
    // A kind above 6 is refused here too, so no refusal opens a gesture.
    if (mask.isEmpty() || ! isValidParameterKind (kind) || ! isValidOverrideValue (kind, value))
        return false;

    EditScope edit (*this, track, EditScope::Kind::guarded);

    if (! edit.open())
        return false;

    // The engine call takes an array with a slot for each step, the same form the randomizer uses.
    // Filling every slot with one value gives the masked steps the same setting, whichever steps
    // those are.
    std::array<int, StepMask::stepCount> values;
    values.fill (value);
    const auto applied = edit.engine().setStepParameterOverrides (kind, mask, values, getCallbackLock());
    edit.markChangedIf (applied);
    return applied;
}

void PluginProcessor::clearStepsParameterOverride (int track, StepParameterKind kind, StepMask mask)
{
    if (mask.isEmpty() || ! isValidParameterKind (kind))
        return;

    EditScope edit (*this, track, EditScope::Kind::guarded);

    if (edit.open())
        edit.markChangedIf (edit.engine().clearStepParameterOverrides (kind, mask));
}

// Draws values for the chosen steps and writes them as overrides in one gesture. All choices, from
// scale to candidates and drawn values, are settled before open(), so a request that cannot be met
// returns false without the host seeing a gesture.
bool PluginProcessor::randomizeStepParameterOverrides (int track, StepParameterKind kind, StepRandomizationScope scope,
                                                       StepRandomizationConstraint constraint,
                                                       StepNoteRandomizationRange range, std::uint64_t seed)
{
    // Held from the start so that the scale, step mask, pattern length and track note are read
    // under the same lock as the later write. It is declared before the frame, so the frame is
    // destroyed first and its gesture closes while this lock is still held.
    const std::unique_lock stateScope (stateLock, std::try_to_lock);
    const auto inScale = constraint == StepRandomizationConstraint::inScale;

    // A scale constraint makes sense for notes only, and a nonzero range only for notes within a
    // scale. A velocity request with range 1 is therefore refused, not run with the range ignored.
    if (! stateScope.owns_lock() || range < 0 || range > 4 || static_cast<int> (scope) < 0 || static_cast<int> (scope) > 1
        || static_cast<int> (constraint) < 0 || static_cast<int> (constraint) > 1 || ! isValidParameterKind (kind)
        || hostStateRestoreInProgress.load() || (inScale && kind != StepParameterKind::note)
        || (range != 0 && ! (kind == StepParameterKind::note && inScale)))
        return false;

    std::optional<MusicalScale> scale;

    // The assignment inside the condition is intended: it stores the scale and tests in one step
    // whether the global code yields one. If it does not, an in-scale request is refused and never
    // falls back to free notes.
    if (inScale && ! (scale = scaleFromCode (globalScaleCode.load())))
        return false;

    // The state lock is held: the guarded frame below re-enters it.
    EditScope edit (*this, track, EditScope::Kind::guarded);

    if (edit.track() == nullptr)
        return false;

    // The reference stays valid because the frame holds a shared pointer to the runtime until this
    // method returns.
    auto& engine = *edit.track()->engine;
    // The second choice covers whole pages, so steps past the pattern's end on its last page get
    // values too: a length of 40 covers steps 0 to 63.
    const auto mask = scope == StepRandomizationScope::enabledSteps ? engine.getEnabledSteps()
                                                                    : patternPagesMask (engine.getPatternLength());

    // Reached when the scope is the enabled steps and none is enabled.
    if (mask.isEmpty())
        return false;

    std::vector<int> candidates;

    if (scale.has_value())
    {
        const auto note = engine.getTrackMidiNote();
        // Each range unit widens the window by six semitones both ways around the track note, and
        // 0 means all notes. With note 60 and range 1 the window is 54 to 66; with note 120 and
        // range 4 it is 96 to 127, because 144 is cut to the top MIDI note.
        const auto low = range > 0 ? std::max (0, note - 6 * range) : 0;
        const auto high = range > 0 ? std::min (127, note + 6 * range) : 127;

        // A window without any note of the scale ends the request here, so the draw is not handed
        // an empty candidate list.
        if (low > high || (candidates = scaleNoteCandidates (*scale, low, high)).empty())
            return false;
    }

    // A null candidate list tells the draw that no scale applies, which is the case for
    // unconstrained notes and for the other kinds.
    const auto values = drawRandomStepValues (kind, scale.has_value() ? &candidates : nullptr, seed);

    // Opening can still fail here if the guard's second check finds a new restore or a different
    // track at the index; the drawn values are then discarded.
    if (! edit.open())
        return false;

    const auto applied = edit.engine().setStepParameterOverrides (kind, mask, values, getCallbackLock());
    edit.markChangedIf (applied);
    return applied;
}

bool PluginProcessor::setStepsToneOverride (int track, StepToneKind kind, StepMask mask, int hz)
{
    if (mask.isEmpty() || ! isValidToneKind (kind) || ! StepSettingsModel::isValidCutoffHz (hz))
        return false;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (! edit.open())
        return false;

    // The engine's answer is returned unchanged as well as used for the mark, unlike the track
    // setters that return true for any accepted value.
    const auto changed = edit.engine().setStepToneOverrides (kind, mask, hz);
    edit.markChangedIf (changed);
    return changed;
}

void PluginProcessor::clearStepsToneOverride (int track, StepToneKind kind, StepMask mask)
{
    if (mask.isEmpty() || ! isValidToneKind (kind))
        return;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (edit.open())
        edit.markChangedIf (edit.engine().clearStepToneOverrides (kind, mask));
}

bool PluginProcessor::setStepsLengthOverrideMillionths (int track, StepMask mask, int millionths)
{
    if (mask.isEmpty() || ! StepSettingsModel::isValidLengthMillionths (millionths))
        return false;

    EditScope edit (*this, track, EditScope::Kind::guarded);

    // As with the track-wide fine length, only sample tracks qualify, and the type is tested
    // before open() so that a refusal stays invisible to the host.
    if (edit.track() == nullptr || ! edit.track()->engine->isSampleTrack() || ! edit.open())
        return false;

    const auto changed = edit.engine().setStepsLengthOverrideMillionths (mask, millionths);
    edit.markChangedIf (changed);
    return changed;
}

bool PluginProcessor::setStepsLengthSyncOverride (int track, StepMask mask, int index)
{
    if (mask.isEmpty())
        return false;

    EditScope edit (*this, track, EditScope::Kind::guarded);

    // Uses the same type-dependent limit as setTrackLengthSync, so a step cannot be given an index
    // that the track itself would be refused here.
    if (edit.track() == nullptr || ! isValidLengthSync (*edit.track()->engine, index) || ! edit.open())
        return false;

    const auto changed = edit.engine().setStepsLengthSyncOverrides (mask, index);
    edit.markChangedIf (changed);
    return changed;
}

bool PluginProcessor::setStepsStartSyncOverride (int track, StepMask mask, int index)
{
    // These tests need no track and so come before the frame, which spares a refused call from
    // trying the state lock.
    if (mask.isEmpty() || index < -1)
        return false;

    EditScope edit (*this, track, EditScope::Kind::guarded);

    if (edit.track() == nullptr || ! edit.track()->engine->isSampleTrack() || ! edit.open())
        return false;

    const auto changed = edit.engine().setStepsStartSyncOverrides (mask, index);
    edit.markChangedIf (changed);
    return changed;
}

void PluginProcessor::clearStepInternalOverrides (int track, int step)
{
    if (! isValidStep (step))
        return;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (edit.open())
        edit.markChangedIf (edit.engine().clearStepInternalOverrides (step));
}

// Pairs with clearStepInternalOverrides. The parameter overrides have their own mask and clear
// method below, so code that wants a step without either kind must use both.
StepMask PluginProcessor::getStepsWithInternalOverridesMask (int track) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr ? runtime->engine->getStepsWithInternalOverridesMask() : StepMask {};
}

void PluginProcessor::clearParameterOverridesForStep (int track, int step)
{
    if (! isValidStep (step))
        return;

    EditScope edit (*this, track, EditScope::Kind::single);

    if (edit.open())
        edit.markChangedIf (edit.engine().clearParameterOverridesForStep (step));
}

StepMask PluginProcessor::getStepsWithParameterOverridesMask (int track) const
{
    const auto runtime = getTrackRuntime (track);
    return runtime != nullptr ? runtime->engine->getStepsWithParameterLocksMask() : StepMask {};
}

// Selects which step later parameter edits aim at, without a gesture or a change mark. The step is
// passed on unchecked, so true only says that the track exists.
bool PluginProcessor::setParameterEditTarget (int track, int step)
{
    const auto runtime = getTrackRuntime (track);

    if (runtime == nullptr)
        return false;

    runtime->engine->setParameterEditTarget (step);
    return true;
}

int PluginProcessor::getParameterEditTarget (int track) const
{
    const auto runtime = getTrackRuntime (track);
    // A missing track gives -1, which cannot be mistaken for a real step index.
    return runtime != nullptr ? runtime->engine->getParameterEditTarget() : -1;
}

//==============================================================================
// Recorder
void PluginProcessor::setRecorder (RecorderMode mode, int track)
{
    std::uint64_t trackId = 0;

    if (mode != RecorderMode::off)
    {
        // The recorded track is remembered by id, not by position. If the index has no track, the
        // mode is forced to off, so the stored mode and id cannot claim a recording without a
        // target.
        if (const auto runtime = getTrackRuntime (track))
            trackId = runtime->id;
        else
            mode = RecorderMode::off;
    }

    // The id is stored before the mode, both with release order, so a reader that loads the new
    // mode with acquire order also sees the id written before it.
    recorderTrackId.store (trackId, std::memory_order_release);
    recorderMode.store (static_cast<std::int32_t> (mode), std::memory_order_release);

    // Visits all tracks, not just the target, so that a track recorded earlier is switched off
    // when the target moves. The null check covers a track that disappears between the count and
    // the lookup.
    for (int index = 0; index < getTrackCount(); ++index)
        if (const auto runtime = getTrackRuntime (index))
            runtime->engine->setRecorderCapture (mode != RecorderMode::off && runtime->id == trackId ? mode : RecorderMode::off);
}

int PluginProcessor::drainRecorderEvents (int track, RecorderEvent* events, int capacity)
{
    const auto runtime = getTrackRuntime (track);
    // Zero means nothing was written to events, so a caller can loop over the returned count
    // without handling a missing track separately.
    return runtime != nullptr ? runtime->engine->drainRecorderEvents (events, capacity) : 0;
}

void PluginProcessor::applyRecordedStep (int track, int step, int note, int velocity)
{
    if (! isValidStep (step) || ! StepSettingsModel::isValidNote (note) || ! StepSettingsModel::isValidVelocity (velocity))
        return;

    // The guarded frame means a recorded note that arrives while the state lock is busy or a
    // restore is running is dropped here, without waiting or a retry.
    EditScope edit (*this, track, EditScope::Kind::guarded);

    if (edit.open())
        edit.markChangedIf (edit.engine().applyRecordedStep (step, note, velocity, getCallbackLock()));
}
} // namespace quenova
