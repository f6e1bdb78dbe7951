#pragma once

#include <array>
#include <atomic>
#include <thread>

namespace quenova
{
/** Which threads are inside one kind of call a runtime makes (its own writes into its child, its
    preview blocks), so a listener the child calls back can tell them from the user's edits.

    Not thread_local: in a plug-in a host loads as a shared library, glibc allocates dynamic
    thread-local storage on its first use in each thread, and one of those threads is the host's
    audio thread. Instead each marking thread holds a slot with its id and a nesting depth.

    Threads: any thread marks and unmarks itself (enter / leave, strictly nested) and asks about
    itself (isMarked); a slot's depth is touched only by the thread that holds it. Lock-free and
    allocation-free. Up to slotCount threads can be marked at once; a further one stays unmarked.
*/
class CallingThreadMarks
{
public:
    static constexpr int slotCount = 8;

    // Any thread, about itself
    void enter() noexcept;
    void leave() noexcept;
    bool isMarked() const noexcept;

private:
    struct Slot
    {
        std::atomic<std::thread::id> owner {};   // default id: free
        int depth = 0;                           // the owner's nesting, read only by it
    };

    Slot* findOwnSlot (std::thread::id) noexcept;

    static_assert (std::atomic<std::thread::id>::is_always_lock_free);

    std::array<Slot, slotCount> slots {};
};

/** Marks the calling thread in one set for a scope; null marks nothing. */
class ScopedCallingThreadMark
{
public:
    explicit ScopedCallingThreadMark (CallingThreadMarks* marksToUse) noexcept : marks (marksToUse)
    {
        if (marks != nullptr)
            marks->enter();
    }

    ~ScopedCallingThreadMark()
    {
        if (marks != nullptr)
            marks->leave();
    }

    ScopedCallingThreadMark (const ScopedCallingThreadMark&) = delete;
    ScopedCallingThreadMark& operator= (const ScopedCallingThreadMark&) = delete;

private:
    CallingThreadMarks* marks;
};
} // namespace quenova
