/*
 * Checks that a mark is seen by the thread that made it and by no other, through both the scoped
 * guard and plain enter and leave calls. The first test nests guards on one object and reads it
 * from a second thread. The second runs slotCount threads against one shared object and gathers
 * failures in atomics, read once all have joined.
 */
#include "hosting/CallingThreadMarks.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quenova
{
TEST (CallingThreadMarks, AMarkCoversItsOwnThreadUntilTheOutermostScopeEnds)
{
    CallingThreadMarks marks, otherMarks;
    EXPECT_FALSE (marks.isMarked());

    {
        const ScopedCallingThreadMark outer (&marks);
        {
            const ScopedCallingThreadMark inner (&marks);
            EXPECT_TRUE (marks.isMarked());
        }
        EXPECT_TRUE (marks.isMarked()) << "the inner scope leaves the outer one in force";
        EXPECT_FALSE (otherMarks.isMarked()) << "another runtime's calls are not these";

        // Starts true, so the check below can pass only if the thread really wrote false; join
        // orders that write before the read.
        bool seenFromAnotherThread = true;
        std::thread other ([&] { seenFromAnotherThread = marks.isMarked(); });
        other.join();
        EXPECT_FALSE (seenFromAnotherThread);
    }

    EXPECT_FALSE (marks.isMarked());
    const ScopedCallingThreadMark none (nullptr);
    EXPECT_FALSE (marks.isMarked());
}

TEST (CallingThreadMarks, ThreadsMarkingAtOnceEachSeeOnlyTheirOwnMarkWithoutAllocating)
{
    constexpr int threadCount = CallingThreadMarks::slotCount;
    CallingThreadMarks marks;
    std::atomic<int> wrongAnswers { 0 };
    std::atomic<std::size_t> allocations { 0 };
    std::vector<std::thread> threads;

    for (int t = 0; t < threadCount; ++t)
    {
        threads.emplace_back ([&]
        {
            const test::ScopedAllocationCount count;

            for (int i = 0; i < 2000; ++i)
            {
                // Asked before entering, so a mark left from the previous pass, or another
                // thread's mark showing through, counts as a wrong answer.
                if (marks.isMarked())
                    ++wrongAnswers;

                marks.enter();
                const auto marked = marks.isMarked();
                marks.leave();

                if (! marked)
                    ++wrongAnswers;
            }

            allocations += count.count();
        });
    }

    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ (wrongAnswers.load(), 0);
    EXPECT_EQ (allocations.load(), 0u);
    EXPECT_FALSE (marks.isMarked());
}
} // namespace quenova
