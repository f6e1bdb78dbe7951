/*
 * Finds out which parameter the user means by watching what moves in the child. Begin opens a
 * session, the observers record gestures, value changes and bulk changes, and the caller polls for
 * a candidate, then confirms or cancels. Observers and callers meet in a few atomic words, while
 * the descriptors are read under parameterLock. Sequence numbers from one counter order the
 * events, so a later one replaces an earlier one. A session is tied to one catalogue generation
 * and ends when that changes, because an index might then name another parameter.
 */
#include "hosting/HostedPluginRuntime.h"

#include <algorithm>
#include <cmath>

/*  Implementation notes

    - The observers run on the child's listener threads inside the callback gate and only
      compare-exchange the learn words: no lock, no allocation.
    - `learnGate` is odd while a session is being opened and grows by 2 with every attempt. An
      observation counts only when the gate value its callback entered with is the armed one,
      so a callback that was already running when the session opened never counts; begin and
      confirm also wait until the callbacks in flight have left.
    - `learnCandidate`: sequence << 32 | ((index + 1) << 2) | source kind. `learnPendingValue`:
      sequence << 32 | (index + 2), or 1 for several parameters. 0 means none in both.
    - Times come from the runtime's scheduler (32-bit milliseconds, compared by signed
      difference); 0 means "none", so a stored time is never 0.
*/

namespace quenova
{
namespace
{
// The largest index whose code still fits in 32 bits: adding 1 gives 0x3FFFFFFE, and shifting that
// left by 2 gives 0xFFFFFFF8.
constexpr std::uint32_t highestLearnableIndex = 0x3FFFFFFDu;
constexpr double learnWaitLimitMilliseconds = 250.0;

std::uint32_t sequenceOf (std::uint64_t word) noexcept { return static_cast<std::uint32_t> (word >> 32); }
std::uint32_t codeOf (std::uint64_t word) noexcept { return static_cast<std::uint32_t> (word); }

std::uint64_t packWord (std::uint32_t sequence, std::uint32_t code) noexcept
{
    return (static_cast<std::uint64_t> (sequence) << 32) | code;
}

// The signed difference survives the wrap of the counter: with now at 0xFFFFFFF0 and until at 10
// it is -26, so now is still before. The two times must lie less than half the range apart.
bool isBefore (std::uint32_t now, std::uint32_t until) noexcept
{
    return static_cast<std::int32_t> (now - until) < 0;
}

// Parameters that are not hosted ones have no stable ID and give an empty string, which
// describeLearnCandidateLocked refuses to name.
juce::String stableIdOfParameter (const juce::AudioProcessorParameter* parameter)
{
    if (const auto* hosted = dynamic_cast<const juce::HostedAudioProcessorParameter*> (parameter))
        return hosted->getParameterID();

    return {};
}

HostedPluginRuntime::ParameterLearnPoll freshPoll (std::uint64_t session)
{
    HostedPluginRuntime::ParameterLearnPoll poll;
    poll.session = session;
    return poll;
}

std::uint8_t statusByte (HostedPluginRuntime::ParameterLearnStatus status) noexcept
{
    return static_cast<std::uint8_t> (status);
}
} // namespace

// Shifts a clock value of 0 to 1, because a stored 0 would read as no time at all.
std::uint32_t HostedPluginRuntime::learnNowMilliseconds() const noexcept
{
    const auto now = nowMilliseconds();
    return now != 0 ? now : 1;
}

// Spins until the in-flight count in bits 48 to 62 of the gate word is zero. Returns false once
// the limit has passed, so a child stuck in a callback cannot hang the caller.
bool HostedPluginRuntime::waitForCallbacksInFlightFor (double limitMs) const noexcept
{
    constexpr std::uint64_t inFlightMask = std::uint64_t { 0x7fff } << 48;
    const auto start = juce::Time::getMillisecondCounterHiRes();

    while ((callbackGateWord.load() & inFlightMask) != 0)
    {
        if (juce::Time::getMillisecondCounterHiRes() - start >= limitMs)
            return false;

        juce::Thread::yield();
    }

    return true;
}

//==============================================================================
void HostedPluginRuntime::resetParameterLearnMailboxes() noexcept
{
    learnEventCounter.store (0);
    learnCandidate.store (0);
    learnCandidateTime.store (0);
    learnPendingValue.store (0);
    learnPendingValueTime.store (0);
    learnSuppressUntil.store (0);
}

// Remembers the session it closes, so a later poll with that id reports ended instead of none.
void HostedPluginRuntime::endParameterLearnSession() noexcept
{
    if (const auto session = learnSession.exchange (0); session != 0)
        endedLearnSession.store (session);
}

// Unlike endParameterLearnSession, this does not record the id it clears, so a poll for that
// session reports none.
void HostedPluginRuntime::clearParameterLearnForAttach() noexcept
{
    learnSession.store (0);
    resetParameterLearnMailboxes();
}

//==============================================================================
std::uint64_t HostedPluginRuntime::beginParameterLearn()
{
    if (! isAuthoringProcessorSettled() || captureDirty.load() || isEditorMountQuarantining())
        return 0;

    auto gate = learnGate.load();

    for (;;)
    {
        // An odd value means another thread is opening a session, so this attempt gives way.
        if ((gate & 1) != 0)
            return 0;

        if (learnGate.compare_exchange_weak (gate, gate + 1))
            break;
    }

    endParameterLearnSession();
    armedLearnGate.store (0);

    // Moving the gate on to an even value lets a later attempt start; leaving it odd would block
    // learning for good.
    const auto refuse = [this, gate]
    {
        armedLearnGate.store (0);
        learnGate.store (gate + 2);
        return std::uint64_t { 0 };
    };

    // The gate is odd here, so new callbacks do not count. Waiting for the older ones keeps them
    // from writing to the mailboxes after the reset.
    if (! waitForCallbacksInFlightFor (learnWaitLimitMilliseconds))
        return refuse();

    const juce::ScopedLock parameterScope (parameterLock);
    resetParameterLearnMailboxes();

    // Checked again because the wait may have taken up to 250 ms, and the child may have changed
    // or been detached meanwhile.
    if (! isAuthoringProcessorSettled() || captureDirty.load() || isEditorMountQuarantining() || observerDetached.load()
        || captureSlots == nullptr || captureSlotCount.load() == 0 || parameterDescriptors.empty())
        return refuse();

    if (catalogueRefreshNeeded.load() && ! refreshLearnCatalogueLocked())
        return refuse();

    auto id = learnSessionCounter.fetch_add (1) + 1;

    // 0 stands for no session, so a counter that wraps to it is advanced once more.
    if (id == 0)
        id = learnSessionCounter.fetch_add (1) + 1;

    learnSessionGeneration.store (catalogueGeneration.load());
    // The gate is stored last. Until then it is odd and observations are rejected, so none can see
    // a half-opened session.
    armedLearnGate.store (gate + 2);
    learnSession.store (id);
    learnGate.store (gate + 2);
    return id;
}

// Refreshes names and values in place, and only if the child still has the same parameters. The
// caller holds parameterLock.
bool HostedPluginRuntime::refreshLearnCatalogueLocked()
{
    const auto revision = parameterInfoRevision.load();

    if (observedAuthoring == nullptr)
        return false;

    const auto& parameters = observedAuthoring->getParameters();

    if (static_cast<std::size_t> (parameters.size()) != observedParameters.size()
        || observedParameters.size() != parameterDescriptors.size())
        return false;

    // The whole list is verified before anything is written, so a mismatch leaves the descriptors
    // as they were.
    for (std::size_t i = 0; i < observedParameters.size(); ++i)
    {
        auto* parameter = parameters[static_cast<int> (i)];

        if (parameter == nullptr || parameter != observedParameters[i] || parameter->getParameterIndex() != static_cast<int> (i)
            || stableIdOfParameter (parameter) != parameterDescriptors[i].id)
            return false;
    }

    for (std::size_t i = 0; i < observedParameters.size(); ++i)
    {
        parameterDescriptors[i].name = observedParameters[i]->getName (128);

        // A value that is not finite keeps the previous one; others are clamped to 0 to 1.
        if (const auto value = observedParameters[i]->getValue(); std::isfinite (value))
            parameterDescriptors[i].value = juce::jlimit (0.0f, 1.0f, value);
    }

    catalogueRefreshNeeded.store (false);

    // A revision that moved during the copy means the names may be out of date, and clearing the
    // flag may have hidden the newer request. The flag is raised again and the refresh fails.
    if (parameterInfoRevision.load() != revision)
    {
        catalogueRefreshNeeded.store (true);
        return false;
    }

    catalogueGeneration.fetch_add (1);
    return true;
}

//==============================================================================
bool HostedPluginRuntime::learnObservationCounts (std::uint64_t gate, bool checkGeneration, std::uint64_t& session) const noexcept
{
    if ((gate & 1) != 0 || gate != armedLearnGate.load() || gate != learnGate.load())
        return false;

    session = learnSession.load();

    if (session == 0)
        return false;

    return ! checkGeneration || learnSessionGeneration.load() == catalogueGeneration.load();
}

bool HostedPluginRuntime::isLearnSuppressed() noexcept
{
    auto until = learnSuppressUntil.load();

    if (until == 0)
        return false;

    if (isBefore (nowMilliseconds(), until))
        return true;

    // Clears the expired time only if it is unchanged, so a new suppression set by a bulk change
    // in the meantime survives.
    learnSuppressUntil.compare_exchange_strong (until, 0);
    return false;
}

// Records a touched control as the candidate at once, without a quiet time. Index 5 is stored as
// (6 << 2) | 1, which is 25.
void HostedPluginRuntime::observeParameterLearnGesture (int index, std::uint64_t gate) noexcept
{
    std::uint64_t session = 0;

    if (! learnObservationCounts (gate, true, session))
        return;

    // Read before the suppression check, so a bulk change that starts after this point shows up in
    // the comparison at the end.
    const auto bulk = learnBulkCount.load();

    if (isLearnSuppressed())
        return;

    const auto sequence = learnEventCounter.fetch_add (1) + 1;

    if (index < 0 || static_cast<std::uint32_t> (index) > highestLearnableIndex)
        return;

    const auto code = (static_cast<std::uint32_t> (index + 1) << 2) | 1u;
    const auto word = packWord (sequence, code);
    auto candidate = learnCandidate.load();

    // A candidate with a higher sequence is newer and stays, whichever thread gets here first.
    while (learnSession.load() == session && sequenceOf (candidate) < sequence)
    {
        if (learnCandidate.compare_exchange_weak (candidate, word))
        {
            learnCandidateTime.store (learnNowMilliseconds());
            break;
        }
    }

    // A program or state change raced with this gesture: the gesture no longer names anything.
    if (learnBulkCount.load() != bulk)
    {
        auto expected = word;
        learnCandidate.compare_exchange_strong (expected, 0);
    }
}

// Keeps the parameter that moved last and restarts the quiet time with each counted change;
// pollParameterLearn names it once things settle.
void HostedPluginRuntime::observeParameterLearnValue (int index, std::uint64_t gate) noexcept
{
    std::uint64_t session = 0;

    if (! learnObservationCounts (gate, true, session) || isLearnSuppressed() || index < 0)
        return;

    const auto sequence = learnEventCounter.fetch_add (1) + 1;
    const auto ownCode = static_cast<std::uint32_t> (index) + 2u;

    while (learnSession.load() == session)
    {
        auto pending = learnPendingValue.load();
        const auto last = learnPendingValueTime.load();
        const auto now = learnNowMilliseconds();
        learnPendingValueTime.store (now);

        // Two different parameters within the quiet time are ambiguous. With index 5 pending as
        // code 7, a change of index 8, code 10, stores 1. Code 1 differs from all parameter codes,
        // so it persists until a quiet gap occurs.
        const auto ambiguous = pending != 0 && last != 0 && codeOf (pending) != ownCode && now - last < learnQuietMilliseconds;
        const auto next = packWord (std::max (sequence, sequenceOf (pending)), ambiguous ? 1u : ownCode);

        if (learnPendingValue.compare_exchange_strong (pending, next))
            break;
    }
}

// A program or state change moves many parameters at once and names none of them. It drops the
// candidate, suppresses observations for a while and leaves the pending value marked as several
// parameters. The generation is not checked, so this also works when the catalogue has already
// moved on.
void HostedPluginRuntime::observeParameterLearnBulkChange (std::uint64_t gate) noexcept
{
    std::uint64_t session = 0;

    if (! learnObservationCounts (gate, false, session))
        return;

    const auto now = learnNowMilliseconds();
    learnBulkCount.fetch_add (1);
    learnSuppressUntil.store (now + learnSuppressionMilliseconds != 0 ? now + learnSuppressionMilliseconds : 1);
    learnCandidate.store (0);
    learnCandidateTime.store (0);
    const auto sequence = learnEventCounter.fetch_add (1) + 1;
    learnPendingValueTime.store (now);
    learnPendingValue.store (packWord (sequence, 1));
}

// Offers a settled value change as the candidate, unless a newer event already holds the place.
// The cast turns a negative index into a large number, so one comparison rejects both ends of the
// range.
void HostedPluginRuntime::publishParameterLearnCandidate (int index, ParameterLearnSourceKind kind, std::uint32_t sequence,
                                                          std::uint64_t session)
{
    if (static_cast<std::uint32_t> (index) >= highestLearnableIndex + 1 || session == 0 || learnSession.load() != session)
        return;

    const auto code = (static_cast<std::uint32_t> (index + 1) << 2) | (static_cast<std::uint32_t> (kind) & 3u);
    auto candidate = learnCandidate.load();

    while (sequenceOf (candidate) < sequence && learnSession.load() == session)
    {
        if (learnCandidate.compare_exchange_weak (candidate, packWord (sequence, code)))
        {
            learnCandidateTime.store (learnNowMilliseconds());
            return;
        }
    }
}

//==============================================================================
bool HostedPluginRuntime::describeLearnCandidateLocked (ParameterLearnPoll& poll, int index, ParameterLearnSourceKind kind,
                                                        std::uint32_t sequence) const
{
    if (kind == ParameterLearnSourceKind::none || index < 0 || catalogueGeneration.load() != learnSessionGeneration.load()
        || static_cast<std::size_t> (index) >= parameterDescriptors.size())
        return false;

    const auto& descriptor = parameterDescriptors[static_cast<std::size_t> (index)];

    if (! descriptor.realtimeCapable || descriptor.index != index || descriptor.id.isEmpty())
        return false;

    poll.status = statusByte (ParameterLearnStatus::candidate);
    poll.sourceKind = static_cast<std::uint8_t> (kind);
    poll.sequence = sequence;
    poll.parameterId = descriptor.id;
    poll.parameterName = descriptor.name;
    poll.parameterIndex = descriptor.index;
    return true;
}

namespace
{
HostedPluginRuntime::ParameterLearnSourceKind kindOf (std::uint64_t candidate) noexcept
{
    switch (candidate & 3u)
    {
        case 1:  return HostedPluginRuntime::ParameterLearnSourceKind::gesture;
        case 2:  return HostedPluginRuntime::ParameterLearnSourceKind::valueChange;
        default: return HostedPluginRuntime::ParameterLearnSourceKind::none;
    }
}

// Reverses the packing: code 25 shifted right by 2 is 6, and minus 1 gives index 5. An empty word
// gives -1.
int indexOf (std::uint64_t candidate) noexcept
{
    return static_cast<int> (codeOf (candidate) >> 2) - 1;
}
} // namespace

// Reports the state of a session without ending it, unless the catalogue has gone stale. A
// candidate is not consumed, so repeated polls return it until something newer replaces it.
HostedPluginRuntime::ParameterLearnPoll HostedPluginRuntime::pollParameterLearn (std::uint64_t session)
{
    auto poll = freshPoll (session);

    if (session == 0)
        return poll;

    if (const auto current = learnSession.load(); current != session)
    {
        poll.status = statusByte (current == 0 && session != endedLearnSession.load() ? ParameterLearnStatus::none
                                                                                       : ParameterLearnStatus::ended);
        return poll;
    }

    poll.catalogueGeneration = learnSessionGeneration.load();

    if (observerDetached.load() || catalogueRefreshNeeded.load() || learnSessionGeneration.load() != catalogueGeneration.load())
    {
        // Only the caller that actually clears the session records it as ended; a newer session is
        // left alone.
        if (auto expected = session; learnSession.compare_exchange_strong (expected, 0))
            endedLearnSession.store (session);

        poll.status = statusByte (ParameterLearnStatus::ended);
        return poll;
    }

    // A value change is named once it has been the last change for the quiet time.
    std::uint32_t ambiguity = 0;
    auto pending = learnPendingValue.load();
    auto pendingTime = learnPendingValueTime.load();

    // The exchange takes the pending word just once, and it fails if another change arrived since
    // the load, leaving that one for a later poll.
    if (pending != 0 && pendingTime != 0 && learnNowMilliseconds() - pendingTime >= learnQuietMilliseconds
        && learnPendingValue.compare_exchange_strong (pending, 0))
    {
        learnPendingValueTime.compare_exchange_strong (pendingTime, 0);
        const auto sequence = sequenceOf (pending);

        if (codeOf (pending) >= 2)
        {
            publishParameterLearnCandidate (static_cast<int> (codeOf (pending) - 2), ParameterLearnSourceKind::valueChange,
                                            sequence, session);
        }
        else
        {
            auto candidate = learnCandidate.load();

            // After a successful exchange the local copy still holds the old word. The next pass
            // then fails, loads the current one and ends the loop.
            while (candidate != 0 && sequenceOf (candidate) < sequence)
                learnCandidate.compare_exchange_weak (candidate, 0);

            // Held in a local variable, so ambiguity is reported by this one poll and the next
            // goes back to listening.
            ambiguity = sequence;
        }
    }

    const auto candidate = learnCandidate.load();

    if (candidate == 0)
    {
        if (ambiguity != 0)
        {
            poll.status = statusByte (ParameterLearnStatus::ambiguous);
            poll.sourceKind = static_cast<std::uint8_t> (ParameterLearnSourceKind::valueChange);
            poll.sequence = ambiguity;
        }
        else
        {
            poll.status = statusByte (ParameterLearnStatus::listening);
        }

        return poll;
    }

    const juce::ScopedLock parameterScope (parameterLock);

    if (learnSession.load() == session
        && describeLearnCandidateLocked (poll, indexOf (candidate), kindOf (candidate), sequenceOf (candidate)))
    {
        // The candidate changed while its descriptor was being read, so this result is outdated.
        // The caller hears listening, and a later poll can name the new one.
        if (learnCandidate.load() != candidate)
        {
            auto listening = freshPoll (session);
            listening.catalogueGeneration = poll.catalogueGeneration;
            listening.status = statusByte (ParameterLearnStatus::listening);
            return listening;
        }

        return poll;
    }

    auto ended = freshPoll (session);
    ended.catalogueGeneration = poll.catalogueGeneration;
    ended.status = statusByte (ParameterLearnStatus::ended);
    return ended;
}

// Closes the session and decides on one parameter from what has been seen so far. The exchange
// lets a single confirm win; a second call with the same id gets no candidate.
HostedPluginRuntime::ParameterLearnPoll HostedPluginRuntime::confirmParameterLearn (std::uint64_t session)
{
    auto poll = freshPoll (session);

    if (session == 0)
        return poll;

    if (auto current = session; ! learnSession.compare_exchange_strong (current, 0))
    {
        poll.status = statusByte (current == 0 && session != endedLearnSession.load() ? ParameterLearnStatus::none
                                                                                       : ParameterLearnStatus::ended);
        return poll;
    }

    // Disarming the gate stops further observations, and the wait below lets the running ones
    // finish, so the words read afterwards hold still. If the wait times out the result is ended.
    armedLearnGate.store (0);
    poll.status = statusByte (ParameterLearnStatus::ended);

    if (! waitForCallbacksInFlightFor (learnWaitLimitMilliseconds))
        return poll;

    poll.catalogueGeneration = learnSessionGeneration.load();

    if (observerDetached.load() || catalogueRefreshNeeded.load() || learnSessionGeneration.load() != catalogueGeneration.load())
        return poll;

    const auto candidate = learnCandidate.load();
    const auto pending = learnPendingValue.load();
    auto index = indexOf (candidate);
    auto kind = kindOf (candidate);
    auto sequence = sequenceOf (candidate);

    // The newer of the two words decides. With a gesture at sequence 3 and a value change at 5
    // with code 7, the result is index 5 as a value change.
    if (pending != 0 && codeOf (pending) >= 2 && sequenceOf (pending) > sequenceOf (candidate))
    {
        // The last value change wins at once: the user confirmed, there is no quiet time to wait for.
        index = static_cast<int> (codeOf (pending) - 2);
        kind = ParameterLearnSourceKind::valueChange;
        sequence = sequenceOf (pending);
    }
    else if (candidate == 0 || (pending != 0 && codeOf (pending) == 1 && sequenceOf (pending) > sequenceOf (candidate)))
    {
        // A pending word here marks several parameters at once, so no single one can be confirmed.
        // With neither word set, nothing was touched.
        if (pending != 0)
        {
            poll.status = statusByte (ParameterLearnStatus::ambiguous);
            poll.sourceKind = static_cast<std::uint8_t> (ParameterLearnSourceKind::valueChange);
            poll.sequence = sequenceOf (pending);
        }
        else
        {
            poll.status = statusByte (ParameterLearnStatus::listening);
        }

        return poll;
    }

    const juce::ScopedLock parameterScope (parameterLock);
    // If the descriptor cannot be used, the poll keeps the ended status set above.
    describeLearnCandidateLocked (poll, index, kind, sequence);
    return poll;
}

// Returns true if this call closed the session. An id that is 0, already closed or replaced by
// another session changes nothing.
bool HostedPluginRuntime::cancelParameterLearn (std::uint64_t session)
{
    if (session == 0)
        return false;

    if (auto expected = session; ! learnSession.compare_exchange_strong (expected, 0))
        return false;

    armedLearnGate.store (0);
    return true;
}
} // namespace quenova
