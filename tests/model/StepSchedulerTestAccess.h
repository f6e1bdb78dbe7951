#pragma once

#include "model/StepScheduler.h"

#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

namespace quenova
{
/** The scheduler's test seam: the whole state one render leaves for the next, and the span of
    quiet block starts it keeps. Tests only; the scheduler names this struct a friend.
*/
struct StepSchedulerTestAccess
{
    /** Two event buffers: the same events, field for field, and the same overflow. */
    static bool sameEvents (const ScheduledEventBuffer& x, const ScheduledEventBuffer& y)
    {
        if (x.count != y.count || x.overflow != y.overflow)
            return false;

        for (size_t i = 0; i < x.written().size(); ++i)
        {
            const auto& p = x.written()[i];
            const auto& q = y.written()[i];

            if (! (p.kind == q.kind && p.sampleOffset == q.sampleOffset && p.note == q.note && p.velocity == q.velocity
                   && p.sourceStep == q.sourceStep))
                return false;
        }

        return true;
    }
    /** Everything a render leaves for the next, bit for bit: the events, the kept tempo, the
        sounding note and the step bookkeeping. Left out: the quiet span, as only one of two
        compared schedulers may keep one, and the kept tempo, a cache worked out again whenever
        a block's rate, tempo or size differs from it (a stopped track at rest skips it).
    */
    static bool sameState (const StepScheduler& a, const StepScheduler& b)
    {
        return sameEvents (a.events, b.events) && a.running == b.running && a.notePending == b.notePending && bits (a.pendingEndPpq, b.pendingEndPpq)
            && a.pendingNote == b.pendingNote && a.pendingTieable == b.pendingTieable && a.lastNoteMode == b.lastNoteMode
            && a.lastNoteModeValid == b.lastNoteModeValid && bits (a.lastStepLength, b.lastStepLength)
            && a.lastStepLengthValid == b.lastStepLengthValid && bits (a.lastScheduledStepPpq, b.lastScheduledStepPpq)
            && bits (a.previousBlockEndPpq, b.previousBlockEndPpq) && a.hasPreviousBlock == b.hasPreviousBlock;
    }

    /** The next render of this block would only compare its start with the kept span. */
    static bool continuesQuietly (const StepScheduler& scheduler, const TransportBlock& block, double stepLength,
                                  StepMask enabled, NotePlaybackMode noteMode)
    {
        return enabled.isEmpty() && scheduler.continuesQuietlyWithNoStepEnabled (block, stepLength, noteMode);
    }

    /** The first and last block start of the kept quiet span, if one is kept. */
    static std::optional<std::pair<double, double>> quietSpan (const StepScheduler& scheduler)
    {
        if (! scheduler.quietSpan.valid)
            return std::nullopt;

        return std::pair { scheduler.quietSpan.firstStartPpq, scheduler.quietSpan.lastStartPpq };
    }

private:
    static bool bits (double x, double y) { return std::memcmp (&x, &y, sizeof (double)) == 0; }
};
} // namespace quenova
