/*
 * Turns blocks of transport time, measured in quarter notes, into sample-timed note events for the
 * step pattern of one track. A render derives samples per quarter note, finds the absolute steps
 * the block can touch, settles a note held over from before, then walks the steps, maps them to
 * pattern steps and writes their note ons and offs. The held note, the last scheduled position and
 * the end of the previous block live on between renders, so blocks are expected to follow one
 * another unless marked as restarted. A stopped transport, or a position whose step number does
 * not fit 64 bits, drops that state. The lookups at the end use the same step grid, and
 * probability draws come from a hash, not from a running generator.
 */
#include "model/StepScheduler.h"

#include "model/SplitMix64.h"
#include "model/WholeNumbers.h"
#include <algorithm>
#include <bit>
#include <cmath>

/*  Implementation notes

    Positions stay in double quarter notes and offsets in double samples until an offset is
    known to lie inside the sub-block: an INF gate ends 10^9 quarter notes ahead, some 10^13
    samples, which no 32-bit value holds.

    Offsets grow with the step index (every operation on the way is monotonic), so the step
    loop stops at the first step that starts after the sub-block.
*/

namespace quenova
{
namespace
{
// Slack for comparing positions that should be equal but carry rounding errors. At 24000 samples
// per quarter note it is 0.0000024 of a sample, far too small to move an event.
constexpr double epsilonQuarterNotes = 1.0e-10;
constexpr double syncToleranceQuarterNotes = 1.0e-9;
constexpr double infiniteGateQuarterNotes = 1.0e9;
constexpr double longestSyncedGateSteps = 128.0;
// Part of the hash behind every probability draw; another value would change which steps play for
// a given seed.
constexpr std::uint64_t probabilityStream = 0xD1B54A32D192ED03ull;
static_assert (StepScheduler::shortestStepQuarterNotes >= 0.0625, "withinStepBudget counts on steps of 1/16 quarter note or longer");

/** −2^63 ≤ value < 2^63; false for NaN and infinities. */
bool fitsInt64 (double value) noexcept
{
    // The upper bound is strict because 2^63 is exact as a double while 2^63 - 1 is not. Casting a
    // value outside this range to a 64-bit integer is undefined, so callers test here first.
    return value >= -0x1p63 && value < 0x1p63;
}

int clampNote (int note) noexcept
{
    return std::clamp (note, minNote, maxNote);
}

bool isTieOrSlide (NotePlaybackMode mode) noexcept
{
    return mode == NotePlaybackMode::tie || mode == NotePlaybackMode::slide;
}

/** The step's note override when it has one, else the track note; clamped to 0..127. */
int effectiveNote (const StepSettingsPlaybackSnapshot& settings, int sourceStep) noexcept
{
    // The mask test also rejects steps outside 0..255, so the array is indexed only with a step
    // the mask can hold.
    if (settings.noteOverrideMask.test (sourceStep))
        return clampNote (settings.stepNotes[static_cast<std::size_t> (sourceStep)]);

    return clampNote (settings.trackNote);
}

// A non-zero velocityOverride wins over both the step's own velocity and the track's; 0 means
// there is no override. An unsigned char reaches 255, hence the upper limit on that path too.
int effectiveVelocity (const StepSettingsPlaybackSnapshot& settings, int sourceStep, unsigned char velocityOverride) noexcept
{
    if (velocityOverride != 0)
        return std::min (static_cast<int> (velocityOverride), maxVelocity);

    const int velocity = settings.velocityOverrideMask.test (sourceStep)
                             ? settings.stepVelocities[static_cast<std::size_t> (sourceStep)]
                             : settings.trackVelocity;
    return std::clamp (velocity, minVelocity, maxVelocity);
}

/** Enabled, from the pattern, and through its probability draw. */
bool isStepActive (StepMask enabled, const StepSettingsPlaybackSnapshot& settings, long long absoluteStep,
                   int sourceStep, std::uint64_t seed) noexcept
{
    // The draw comes last and keeps no state, so skipping it for a disabled step does not shift
    // the result of other steps.
    return StepMask::isStepInRange (sourceStep)
        && enabled.test (sourceStep)
        && StepScheduler::passesProbability (settings.effectiveProbability (sourceStep), absoluteStep, sourceStep, seed);
}

/** Rate and tempo give a usable number of samples per quarter note; 0 when they do not. */
double samplesPerQuarterNote (const TransportBlock& block) noexcept
{
    // Written as negated comparisons so that NaN is refused along with zero and negative values.
    if (! (block.sampleRate > 0.0) || ! (block.bpm > 0.0))
        return 0.0;

    // 48000 Hz at 120 bpm gives 48000 * 60 / 120 = 24000 samples per quarter note. Extreme inputs
    // can still overflow or underflow here, which the next line turns into 0.
    const auto samples = block.sampleRate * 60.0 / block.bpm;
    return std::isfinite (samples) && samples > 0.0 ? samples : 0.0;
}

// A length that is not finite or not positive falls back to the default; a positive one that is
// too short is raised to the shortest allowed, which bounds the number of steps in a block.
double usableStepLength (double stepLength) noexcept
{
    if (! std::isfinite (stepLength) || stepLength <= 0.0)
        return StepScheduler::defaultStepQuarterNotes;

    return std::max (stepLength, StepScheduler::shortestStepQuarterNotes);
}

StepSettingsPlaybackSnapshot defaultSettingsWithNote (int note) noexcept
{
    StepSettingsPlaybackSnapshot settings;
    settings.trackNote = clampNote (note);
    return settings;
}
} // namespace

//==============================================================================
struct StepScheduler::BlockTiming
{
    double startPpq;            // P
    int numSamples;             // N
    double samplesPerQuarter;   // S
    double stepLength;          // L
    long long firstStep;
    long long lastStep;
    double lastSampleMiddleQuarterNotes;   // (N - 0.5) / S

    double offsetAt (double ppq) const noexcept
    {
        return StepSpan::sampleOffset (ppq, startPpq, samplesPerQuarter);
    }

    // Forces a position into 0..numSamples - 1. The negated test sends NaN to 0 as well, and the
    // integer cast happens only after the range is known, so a far-off gate end cannot overflow
    // it.
    int clampedOffsetAt (double ppq) const noexcept
    {
        const auto offset = offsetAt (ppq);

        if (! (offset >= 0.0))
            return 0;

        return offset >= static_cast<double> (numSamples) ? numSamples - 1 : static_cast<int> (offset);
    }

    // Also true for a position before the block start; clampedOffsetAt then places its event at
    // sample 0.
    bool endsWithinBlock (double ppq) const noexcept
    {
        return offsetAt (ppq) < static_cast<double> (numSamples);
    }

    // Multiplies from the step number instead of adding up lengths, so a step gets the identical
    // position in each block it is visited in. The check against lastScheduledStepPpq depends on
    // this.
    double stepPpq (long long absoluteStep) const noexcept
    {
        return static_cast<double> (absoluteStep) * stepLength;
    }
};

//==============================================================================
void StepScheduler::renderInFull (const TransportBlock& block, double stepLength, StepMask enabled,
                                  const StepSettingsPlaybackSnapshot& settings, const PlaybackOrder& order,
                                  NotePlaybackMode noteMode, unsigned char velocityOverride, bool sampleTrack,
                                  PlaybackOrderShuffleCache* shuffles) noexcept
{
    quietSpan.valid = false;
    events.clear();
    const auto quietBefore = lastRenderQuiet;
    // Must run before tempoFor, which overwrites keptTempo: the comparison asks whether this block
    // has the same rate, tempo and size as the one before.
    lastRenderQuiet = enabled.isEmpty() && keptTempo.valid
                   && keptTempo.rateBits == std::bit_cast<std::uint64_t> (block.sampleRate)
                   && keptTempo.bpmBits == std::bit_cast<std::uint64_t> (block.bpm) && keptTempo.numSamples == block.numSamples;
    const auto length = usableStepLength (stepLength);
    const auto& tempo = tempoFor (block);
    const auto samplesPerQuarter = tempo.samplesPerQuarter;

    // Leaves without touching the playing state, so a held note stays pending until a usable block
    // arrives.
    if (block.numSamples < 1 || samplesPerQuarter <= 0.0)
        return;

    if (! block.playing)
    {
        // The stop goes out once, on the first block after playback; later idle blocks find
        // running false and write nothing.
        if (running)
            stopEverything (settings.trackNote);

        returnToResetState();
        return;
    }

    beginPlayingBlock (block.restarted, noteMode, settings.trackNote);

    const auto start = block.ppqPosition;
    // Rounding down includes the step already under way at the block start, which takesStep may
    // still play late. With steps of 0.25, a block from 1.1 to 1.12 gives 4.4 and 4.48, so steps 4
    // to 5; the loop then drops step 5 because it starts after the block.
    const auto first = wholeNumbers::floor (start / length);
    const auto last = wholeNumbers::ceil ((start + tempo.blockQuarterNotes) / length);

    // Covers NaN and infinite positions too. The state is reset because a held note could not be
    // followed on such a grid.
    if (! fitsInt64 (first) || ! fitsInt64 (last))
    {
        stopEverything (settings.trackNote);
        returnToResetState();
        return;
    }

    const BlockTiming timing { start, block.numSamples, samplesPerQuarter, length,
                               static_cast<long long> (first), static_cast<long long> (last),
                               tempo.lastSampleMiddleQuarterNotes };

    // Has to come before scheduleSteps: it looks ahead with the last scheduled position and
    // previous block end, which scheduleSteps replaces.
    settleHeldNote (timing);
    scheduleSteps (timing, enabled, settings, order, noteMode, velocityOverride, sampleTrack, shuffles);

    // Two quiet renders in a row are required, so the span is not worked out on the first block
    // after an edit or a tempo change.
    if (lastRenderQuiet && quietBefore)
        keepQuietSpan (timing, tempo.blockQuarterNotes, stepLength);
}

// Records the range of block starts for which a further block of this size and tempo would take no
// step. It refuses while a note is held, since the end of that note would need an event.
void StepScheduler::keepQuietSpan (const BlockTiming& timing, double blockQuarterNotes, double stepLength) noexcept
{
    // A block under 256 quarter notes keeps the steps it visits well inside 64 bits.
    if (! (quietStepSkipsEnabled && quietSpansEnabled && running && ! notePending && hasPreviousBlock
           && lastNoteModeValid && lastStepLengthValid && blockQuarterNotes < 256.0))
        return;

    // The step under way where the next block should begin. It is useful only if already
    // scheduled; otherwise the next block would have to take it.
    const auto next = wholeNumbers::floor ((timing.startPpq + blockQuarterNotes) / timing.stepLength);

    if (! fitsInt64 (next))
        return;

    // A step not yet scheduled is taken by the block it starts in (late, if it began before).
    const auto k = static_cast<long long> (next);

    if (! (timing.stepPpq (k) <= lastScheduledStepPpq + epsilonQuarterNotes))
        return;

    // Both bounds are exact: from the first start of step k on, a block visits step k first
    // (scheduled, so not taken); up to the last start before step k + 1 reaches the block, it
    // visits no other. Both tests only ever change once as the start grows.
    const auto span = StepSpan::of (k, timing.stepLength);
    const auto lastStart = StepSpan::lastStartBefore (timing.stepPpq (k + 1), timing.samplesPerQuarter, timing.numSamples);

    // The key is the length as passed in, before usableStepLength adjusts it. The range ends at
    // whichever comes first: the last start inside step k, or the last start that keeps step k + 1
    // out of the block.
    if (span.has_value() && lastStart.has_value())
        quietSpan = { true, std::bit_cast<std::uint64_t> (stepLength), span->firstPpq, std::min (span->lastPpq, *lastStart) };
}

// The short forms fill in a default order and retrig mode and lead to the form with settings
// below, which supplies the default step length. Those taking a bare note wrap it in default
// settings, so no step override applies.
void StepScheduler::render (const TransportBlock& block, StepMask enabled, int note, unsigned char velocityOverride) noexcept
{
    render (block, enabled, note, PlaybackOrder {}, NotePlaybackMode::retrig, velocityOverride);
}

void StepScheduler::render (const TransportBlock& block, StepMask enabled, int note, NotePlaybackMode noteMode,
                            unsigned char velocityOverride) noexcept
{
    render (block, enabled, note, PlaybackOrder {}, noteMode, velocityOverride);
}

void StepScheduler::render (const TransportBlock& block, StepMask enabled, int note, const PlaybackOrder& order,
                            unsigned char velocityOverride) noexcept
{
    render (block, enabled, note, order, NotePlaybackMode::retrig, velocityOverride);
}

void StepScheduler::render (const TransportBlock& block, StepMask enabled, int note, const PlaybackOrder& order,
                            NotePlaybackMode noteMode, unsigned char velocityOverride) noexcept
{
    render (block, enabled, defaultSettingsWithNote (note), order, noteMode, velocityOverride);
}

void StepScheduler::render (const TransportBlock& block, StepMask enabled, const StepSettingsPlaybackSnapshot& settings,
                            unsigned char velocityOverride) noexcept
{
    render (block, enabled, settings, PlaybackOrder {}, NotePlaybackMode::retrig, velocityOverride);
}

void StepScheduler::render (const TransportBlock& block, StepMask enabled, const StepSettingsPlaybackSnapshot& settings,
                            NotePlaybackMode noteMode, unsigned char velocityOverride) noexcept
{
    render (block, enabled, settings, PlaybackOrder {}, noteMode, velocityOverride);
}

void StepScheduler::render (const TransportBlock& block, StepMask enabled, const StepSettingsPlaybackSnapshot& settings,
                            const PlaybackOrder& order, unsigned char velocityOverride) noexcept
{
    render (block, enabled, settings, order, NotePlaybackMode::retrig, velocityOverride);
}

void StepScheduler::render (const TransportBlock& block, StepMask enabled, const StepSettingsPlaybackSnapshot& settings,
                            const PlaybackOrder& order, NotePlaybackMode noteMode, unsigned char velocityOverride) noexcept
{
    render (block, defaultStepQuarterNotes, enabled, settings, order, noteMode, velocityOverride, false);
}

//==============================================================================
const StepScheduler::KeptTempo& StepScheduler::tempoFor (const TransportBlock& block) noexcept
{
    // Three divisions every block, the same while rate, tempo and block size stay.
    const auto rateBits = std::bit_cast<std::uint64_t> (block.sampleRate);
    const auto bpmBits = std::bit_cast<std::uint64_t> (block.bpm);

    // Comparing bits makes a NaN rate or tempo equal to itself, so an unusable block is kept as
    // well, with zeros, instead of being worked out again.
    if (! (keptTempo.valid && keptTempo.rateBits == rateBits && keptTempo.bpmBits == bpmBits
           && keptTempo.numSamples == block.numSamples))
    {
        const auto samplesPerQuarter = samplesPerQuarterNote (block);
        const auto usable = samplesPerQuarter > 0.0;
        // At 24000 samples per quarter note, 512 samples last 0.021333 quarter notes and the
        // middle of the last sample lies at 511.5 / 24000 = 0.0213125.
        keptTempo = { true, rateBits, bpmBits, block.numSamples, samplesPerQuarter,
                      usable ? static_cast<double> (block.numSamples) / samplesPerQuarter : 0.0,
                      usable ? (static_cast<double> (block.numSamples) - 0.5) / samplesPerQuarter : 0.0 };
    }

    return keptTempo;
}

//==============================================================================
void StepScheduler::writeEvent (ScheduledNoteEvent::Kind kind, int sampleOffset, int note, int velocity, int sourceStep) noexcept
{
    events.push ({ kind, sampleOffset, note, static_cast<std::uint8_t> (velocity), sourceStep });
}

// Ends the held note at the later of endPpq and its own gate end, moved into the block if that
// lies outside. A gate that ran out before the block therefore ends at sample 0.
void StepScheduler::endPendingNote (const BlockTiming& timing, double endPpq) noexcept
{
    writeEvent (ScheduledNoteEvent::Kind::noteOff, timing.clampedOffsetAt (std::max (endPpq, pendingEndPpq)), pendingNote, 0, -1);
    notePending = false;
    pendingTieable = false;
}

// Writes the note off for the held note before the stop, both at sample 0. It leaves
// pendingTieable alone, so its callers clear that themselves.
void StepScheduler::stopEverything (int trackNote) noexcept
{
    if (notePending)
        writeEvent (ScheduledNoteEvent::Kind::noteOff, 0, pendingNote, 0, -1);

    writeEvent (ScheduledNoteEvent::Kind::stop, 0, clampNote (trackNote), 0, -1);
    notePending = false;
}

// The last scheduled position, previous block end and gate end keep old values; they are read only
// behind hasPreviousBlock or notePending, which are cleared here.
void StepScheduler::returnToResetState() noexcept
{
    quietSpan.valid = false;
    running = false;
    notePending = false;
    pendingTieable = false;
    lastNoteModeValid = false;
    lastStepLengthValid = false;
    hasPreviousBlock = false;
}

void StepScheduler::beginPlayingBlock (bool restarted, NotePlaybackMode noteMode, int trackNote) noexcept
{
    // The first playing block counts as a restart, so playback opens with a stop event. Clearing
    // hasPreviousBlock keeps takesStep from comparing new positions with those before the jump.
    if (restarted || ! running)
    {
        stopEverything (trackNote);
        pendingTieable = false;
        lastStepLengthValid = false;
        hasPreviousBlock = false;
        running = true;
    }
    else if (lastNoteModeValid && noteMode != lastNoteMode)
    {
        pendingTieable = false;   // a tie made under the old mode must not carry over
    }

    lastNoteMode = noteMode;
    lastNoteModeValid = true;
}

// Deals with a note held from an earlier block before new steps are scheduled: a changed step
// length shortens it, and a gate that ends ahead of the first new step may be closed here.
void StepScheduler::settleHeldNote (const BlockTiming& timing) noexcept
{
    const bool lengthChanged = lastStepLengthValid && std::abs (lastStepLength - timing.stepLength) > epsilonQuarterNotes;
    lastStepLength = timing.stepLength;
    lastStepLengthValid = true;

    if (! notePending)
    {
        if (lengthChanged)
            pendingTieable = false;

        return;
    }

    const auto scheduledFrom = firstScheduledPpq (timing);

    // A new step length cuts a held note (INF included) at the first step it schedules.
    if (lengthChanged)
    {
        // An INF note with its next scheduled step at 2.0 now ends at 2.0. If that step lies
        // beyond this block, the shortened end stays pending.
        pendingEndPpq = std::min (pendingEndPpq, scheduledFrom);
        pendingTieable = false;
    }

    // A gate ending right at the step is left alone, because scheduleStep decides whether the note
    // is tied on or ended there.
    if (pendingEndPpq < scheduledFrom - epsilonQuarterNotes)
        endPendingNoteBeforeSteps (timing);
}

void StepScheduler::scheduleSteps (const BlockTiming& timing, StepMask enabled, const StepSettingsPlaybackSnapshot& settings,
                                   const PlaybackOrder& order, NotePlaybackMode noteMode, unsigned char velocityOverride,
                                   bool sampleTrack, PlaybackOrderShuffleCache* shuffles) noexcept
{
    const bool hadPreviousBlock = hasPreviousBlock;
    // With no note sounding and no step enabled, a step taken plays nothing and ends nothing
    // (nothing in it can start a note): it only marks where the next block goes on from.
    const bool stepsMaySound = notePending || ! enabled.isEmpty() || ! quietStepSkipsEnabled;
    bool tookAnyStep = false;
    double lastTakenPpq = 0.0;
    long long visitedSteps = 0;

    for (auto k = timing.firstStep; k <= timing.lastStep; ++k)
    {
        const auto p = timing.stepPpq (k);

        if (timing.offsetAt (p) >= static_cast<double> (timing.numSamples))
            break;

        // Limits the work of one block. Skipped steps count as well, and the overflow flag tells
        // the reader of the events that the walk was cut short.
        if (++visitedSteps > maxStepsPerBlock)
        {
            events.overflow = true;
            break;
        }

        if (! takesStep (timing, k, p))
            continue;

        if (stepsMaySound)
            scheduleStep (timing, k, enabled, settings, order, noteMode, velocityOverride, sampleTrack, shuffles);

        tookAnyStep = true;
        lastTakenPpq = p;
    }

    // Runs after the loop, since a later step in the block may have continued or replaced the held
    // note and moved its end.
    if (notePending && timing.endsWithinBlock (pendingEndPpq))
        endPendingNote (timing, pendingEndPpq);

    // A position is stored, not a step number, so the comparison in the next block still makes
    // sense when the step length has changed.
    if (tookAnyStep)
        lastScheduledStepPpq = lastTakenPpq;
    else if (! hadPreviousBlock)
        lastScheduledStepPpq = timing.stepPpq (timing.firstStep);   // the step playback began in is never played late

    // Marks the middle of the last sample rather than the block end, so a step falling in the
    // final half sample can still be picked up late by the next block.
    previousBlockEndPpq = timing.startPpq + timing.lastSampleMiddleQuarterNotes;
    hasPreviousBlock = true;
}

// Decides whether this block owns a step, so that a step on a block edge is played once. It
// depends on the state left by the previous block and changes nothing.
bool StepScheduler::takesStep (const BlockTiming& timing, long long absoluteStep, double stepPpq) const noexcept
{
    const auto offset = timing.offsetAt (stepPpq);

    if (! (offset < static_cast<double> (timing.numSamples)))
        return false;

    // On the first block after a start, a step that began earlier is skipped rather than played
    // from its middle.
    if (! hasPreviousBlock)
        return offset >= 0.0;

    if (stepPpq <= lastScheduledStepPpq + epsilonQuarterNotes)
        return false;   // scheduled by an earlier sub-block

    if (offset >= 0.0)
        return true;

    // Started after the previous sub-block ended but before this one began: play it once, late.
    return absoluteStep == timing.firstStep && stepPpq >= previousBlockEndPpq - epsilonQuarterNotes;
}

// Position of the first step this block takes, or else of the first one starting after it. It
// applies the same test and step limit as scheduleSteps, so both agree on where new steps begin.
double StepScheduler::firstScheduledPpq (const BlockTiming& timing) const noexcept
{
    long long visitedSteps = 0;

    for (auto k = timing.firstStep; k <= timing.lastStep && visitedSteps < maxStepsPerBlock; ++k, ++visitedSteps)
    {
        const auto p = timing.stepPpq (k);

        if (takesStep (timing, k, p) || timing.offsetAt (p) >= static_cast<double> (timing.numSamples))
            return p;
    }

    return timing.stepPpq (timing.lastStep);
}

void StepScheduler::endPendingNoteBeforeSteps (const BlockTiming& timing) noexcept
{
    const auto endOffset = timing.offsetAt (pendingEndPpq);

    // A gate that ran out before the block ends at sample 0, tieable or not. A tieable one ending
    // inside the block is left to scheduleSteps, which closes it at a following step or after its
    // loop.
    if (endOffset < 0.0)
        endPendingNote (timing, timing.startPpq);
    else if (! pendingTieable && endOffset < static_cast<double> (timing.numSamples))
        endPendingNote (timing, pendingEndPpq);
}

// Plays one step the block has taken: first closes a gate that ended earlier, then either lets the
// held note pass, joins it or replaces it, and finally hands the new gate to startGate.
void StepScheduler::scheduleStep (const BlockTiming& timing, long long absoluteStep, StepMask enabled,
                                  const StepSettingsPlaybackSnapshot& settings, const PlaybackOrder& order,
                                  NotePlaybackMode noteMode, unsigned char velocityOverride, bool sampleTrack,
                                  PlaybackOrderShuffleCache* shuffles) noexcept
{
    using Kind = ScheduledNoteEvent::Kind;

    const auto p = timing.stepPpq (absoluteStep);
    const auto late = timing.offsetAt (p) < 0.0;
    // A late step sounds at the block start, and a short gate is measured from there, while the
    // step's own position p still fixes the next boundary.
    const auto eventPpq = late ? timing.startPpq : p;
    const auto offset = timing.clampedOffsetAt (p);

    // Gives the note off its own offset, ahead of this step's events. The slack keeps a gate
    // ending at p pending, so that it can still be tied.
    if (notePending && pendingEndPpq < p - epsilonQuarterNotes)
        endPendingNote (timing, pendingEndPpq);

    const auto sourceStep = order.sourceStepForAbsoluteStep (absoluteStep, shuffles);
    const auto active = isStepActive (enabled, settings, absoluteStep, sourceStep, order.seedForNewSteps());

    if (! active)
    {
        // A note still sounding past this step carries on through it.
        if (notePending && pendingEndPpq <= p + epsilonQuarterNotes)
        {
            writeEvent (Kind::noteOff, offset, pendingNote, 0, -1);
            notePending = false;
            pendingTieable = false;
        }

        return;
    }

    const auto note = effectiveNote (settings, sourceStep);
    const auto velocity = effectiveVelocity (settings, sourceStep, velocityOverride);

    if (notePending)
    {
        // A short gate is not tieable, so even in tie or slide mode the step after it starts a
        // fresh note.
        const bool joinable = pendingTieable && isTieOrSlide (noteMode);

        if (joinable && note == pendingNote)
        {
            // Continued: no events, and the note keeps the velocity of its first note on.
        }
        else if (joinable && noteMode == NotePlaybackMode::slide)
        {
            // Overlap the notes so the instrument glides.
            writeEvent (Kind::noteOn, offset, note, velocity, sourceStep);
            // The pitches differ in this branch, so the note off that follows cannot silence the
            // note just started.
            writeEvent (Kind::noteOff, offset, pendingNote, 0, -1);
        }
        else
        {
            // Off comes before on because both share an offset and may share a pitch; in the
            // reverse order the off could end the new note.
            writeEvent (Kind::noteOff, offset, pendingNote, 0, -1);
            writeEvent (Kind::noteOn, offset, note, velocity, sourceStep);
        }

        notePending = false;
        pendingTieable = false;
    }
    else
    {
        writeEvent (Kind::noteOn, offset, note, velocity, sourceStep);
    }

    startGate (timing, p, eventPpq, sourceStep, note, settings, sampleTrack);
}

// Sets the end of the note just started or continued. A gate of one step or more is held and can
// be tied; a shorter one is written now if it ends in this block, otherwise it stays pending.
void StepScheduler::startGate (const BlockTiming& timing, double stepPpq, double eventPpq, int sourceStep, int note,
                               const StepSettingsPlaybackSnapshot& settings, bool sampleTrack) noexcept
{
    const auto length = timing.stepLength;
    pendingNote = note;

    if (sampleTrack)
    {
        // The sample voice decides how long the sound lasts; here the note reaches the next step.
        notePending = true;
        pendingEndPpq = stepPpq + length;
        pendingTieable = true;
        return;
    }

    const auto index = static_cast<std::size_t> (sourceStep);
    const bool hasOwnLength = settings.lengthOverrideMask.test (sourceStep);
    // Value and sync are taken from the same source, step or track, so a step's length is not read
    // with the track's sync.
    const auto lengthBasisPoints = hasOwnLength ? settings.stepLengthBasisPoints[index] : settings.trackLengthBasisPoints;
    const auto lengthSync = hasOwnLength ? settings.stepLengthSyncs[index] : settings.trackLengthSync;

    double gateBasisPoints = 0.0;

    if (lengthSync == freeSync)
    {
        gateBasisPoints = std::clamp (lengthBasisPoints, 0, infiniteLengthBasisPoints);
    }
    else
    {
        auto syncedQuarterNotes = instrumentLengthSyncQuarterNotes (lengthSync);
        // The limit comes from the unmodulated step length when one is given, so modulation of the
        // step length does not change whether a synced gate counts as longer than a step.
        const auto stepLimit = settings.unmodulatedStepQuarterNotes > 0.0 ? settings.unmodulatedStepQuarterNotes : length;
        const bool mayExceedStep = syncedQuarterNotes > stepLimit + syncToleranceQuarterNotes
                                && (hasOwnLength || ! settings.trackLengthWithinStep);
        // A sync of 1 quarter note on 0.25 steps lasts four steps. If the track keeps its length
        // within the step and the step has no length of its own, the cap cuts it to 0.25.
        const auto cap = mayExceedStep ? longestSyncedGateSteps * length : length;
        syncedQuarterNotes = std::min (syncedQuarterNotes, cap);
        gateBasisPoints = syncedQuarterNotes / length * oneStepBasisPoints;
    }

    if (gateBasisPoints >= oneStepBasisPoints)
    {
        // Exactly one step uses the length as it is, so the end meets the next step without an
        // extra rounding.
        double gate = length;

        if (gateBasisPoints >= infiniteLengthBasisPoints)
            gate = infiniteGateQuarterNotes;   // held until the next step that plays, a stop or a new step length
        else if (gateBasisPoints > oneStepBasisPoints)
            gate = length * gateBasisPoints / oneStepBasisPoints;

        notePending = true;
        pendingEndPpq = stepPpq + gate;
        pendingTieable = true;
        return;
    }

    // Short gate: at least one sample, measured from the event (a late step's from the block
    // start), never past the next step boundary.
    const auto gate = std::max (length * gateBasisPoints / oneStepBasisPoints, 1.0 / timing.samplesPerQuarter);
    pendingEndPpq = std::min (eventPpq + gate, stepPpq + length);
    pendingTieable = false;

    if (timing.endsWithinBlock (pendingEndPpq))
    {
        writeEvent (ScheduledNoteEvent::Kind::noteOff, timing.clampedOffsetAt (pendingEndPpq), note, 0, -1);
        notePending = false;
    }
    else
    {
        notePending = true;
    }
}

//==============================================================================
void StepScheduler::retunePendingSampleNote (int note) noexcept
{
    if (notePending)
        pendingNote = clampNote (note);
}

// Looks ahead, without changing state, for the sample at which the held gate ends, counted from
// the block start. It returns gateEndOutOfReach when no note is held or the end lies beyond the
// block plus guardSamples.
int StepScheduler::nextGateEndSampleOffset (const TransportBlock& block, StepMask enabled,
                                            const StepSettingsPlaybackSnapshot& settings, const PlaybackOrder& order,
                                            int guardSamples, PlaybackOrderShuffleCache* shuffles) const noexcept
{
    if (! notePending || ! block.playing || ! lastStepLengthValid
        || ! std::isfinite (block.sampleRate) || ! std::isfinite (block.bpm))
        return gateEndOutOfReach;

    const auto samplesPerQuarter = samplesPerQuarterNote (block);

    if (samplesPerQuarter <= 0.0)
        return gateEndOutOfReach;

    const auto reachSamples = static_cast<double> (std::max (guardSamples, 0)) + static_cast<double> (block.numSamples);
    const auto seed = order.seedForNewSteps();
    auto endPpq = pendingEndPpq;

    for (int extension = 0; extension < static_cast<int> (ScheduledEventBuffer::capacity); ++extension)
    {
        // With 24000 samples per quarter note, a block at 1.24 and a gate end at 1.25 give 240.
        // For 512 samples and a guard of 64 the reach is 576, so 240 counts as reached.
        const auto endOffset = wholeNumbers::floor ((endPpq - block.ppqPosition) * samplesPerQuarter + 0.5);

        if (! std::isfinite (endOffset) || endOffset > reachSamples || endOffset >= static_cast<double> (gateEndOutOfReach))
            return gateEndOutOfReach;

        // A gate end already behind the block start is reported as 0.
        const auto reached = static_cast<int> (std::max (endOffset, 0.0));

        if (! pendingTieable || lastNoteMode != NotePlaybackMode::tie)
            return reached;

        // The end of a tieable gate should fall on a step boundary. Rounding to the nearest step
        // avoids landing one step early when the division gives slightly less than a whole number.
        const auto nextStep = wholeNumbers::round (endPpq / lastStepLength);

        if (! fitsInt64 (nextStep))
            return reached;

        const auto absoluteStep = static_cast<long long> (nextStep);
        const auto sourceStep = order.sourceStepForAbsoluteStep (absoluteStep, shuffles);

        if (! isStepActive (enabled, settings, absoluteStep, sourceStep, seed)
            || effectiveNote (settings, sourceStep) != pendingNote)
            return reached;

        // In the example above with steps of 0.25, a tied step 5 moves the end to 1.5, which is
        // 6240 samples away and out of reach.
        endPpq += lastStepLength;   // the next step ties on: the gate reaches one step further
    }

    return gateEndOutOfReach;
}

// Clears without writing a note off or a stop, so a note still sounding is not ended from here.
void StepScheduler::reset() noexcept
{
    events.clear();
    returnToResetState();
}

//==============================================================================
int StepScheduler::getStepIndexAtPpq (double ppq) noexcept
{
    return getStepIndexAtPpq (ppq, defaultStepQuarterNotes, PlaybackOrder {});
}

int StepScheduler::getStepIndexAtPpq (double ppq, const PlaybackOrder& order) noexcept
{
    return getStepIndexAtPpq (ppq, defaultStepQuarterNotes, order);
}

int StepScheduler::getStepIndexAtPpq (double ppq, double stepLength, const PlaybackOrder& order) noexcept
{
    return getStepIndexAtPpq (ppq, stepLength, order, nullptr);
}

std::optional<long long> StepScheduler::absoluteStepAtPpq (double ppq, double stepLength) noexcept
{
    // A non-positive length gives no result here, whereas render would fall back to the default
    // length.
    if (! std::isfinite (ppq) || ! std::isfinite (stepLength) || stepLength <= 0.0)
        return std::nullopt;

    // The same step grid render() plays on.
    const auto step = wholeNumbers::floor (ppq / usableStepLength (stepLength));

    if (! fitsInt64 (step))
        return std::nullopt;

    return static_cast<long long> (step);
}

std::optional<StepSpan> StepScheduler::stepSpanOf (long long absoluteStep, double stepLength) noexcept
{
    return StepSpan::of (absoluteStep, usableStepLength (stepLength));
}

int StepScheduler::getStepIndexAtPpq (double ppq, double stepLength, const PlaybackOrder& order,
                                      PlaybackOrderShuffleCache* shuffles) noexcept
{
    const auto step = absoluteStepAtPpq (ppq, stepLength);
    // -1 means that the position or length gives no step.
    return step.has_value() ? order.sourceStepForAbsoluteStep (*step, shuffles) : -1;
}

// The same seed, absolute step and pattern step give the same answer each time, so a block can be
// rendered again or looked ahead at without disturbing later draws. The absolute step gives each
// pass through the pattern its own draw.
bool StepScheduler::passesProbability (int probability, long long absoluteStep, int sourceStep,
                                       unsigned long long seed) noexcept
{
    if (probability <= 0)
        return false;

    if (probability >= maxProbabilityPercent)
        return true;

    // The multiplier is odd, so different pattern steps give different keys under 64-bit
    // wrap-around.
    const auto sourceKey = static_cast<std::uint64_t> (static_cast<std::uint32_t> (sourceStep)) * splitMix64Increment;
    const auto hash = splitmix64 (seed ^ splitmix64 (static_cast<std::uint64_t> (absoluteStep)) ^ sourceKey ^ probabilityStream);
    // The remainder lies in 0..99, so a probability of 30 passes for 0 to 29.
    return hash % 100u < static_cast<std::uint64_t> (probability);
}
} // namespace quenova
