#pragma once

#include <cstdint>
#include <optional>

namespace quenova
{
/** The block positions at which recording the heard steps adds nothing after heard step `k`
    (absolute, of step length `Y` quarter notes): a block from S to E (quarter notes, E = S plus
    the block's length, so E >= S) whose rounded quotients lie within k <= S / Y and E / Y <= k + 1
    covers step k at most, which is already heard.

    The two bounds are the exact doubles where the rounded quotients cross those whole numbers.
    A quotient rounded to nearest never falls as its dividend grows, so comparing the block's
    positions with the bounds answers exactly as dividing would, with no division per block.

    Plain value, any thread.
*/
struct HeardStepSpan
{
    double firstStartPpq = 0.0;   // the smallest S with S / Y >= k
    double lastEndPpq = 0.0;      // the largest E with E / Y <= k + 1

    /** The span of step k; none where k lies outside the range the heard-step history records,
        or `Y` is not a positive finite length.
    */
    static std::optional<HeardStepSpan> of (std::int64_t k, double Y) noexcept;

    bool covers (double startPpq, double endPpq) const noexcept
    {
        return startPpq >= firstStartPpq && endPpq <= lastEndPpq;
    }
};
} // namespace quenova
