/*
 * Exercises the pin, publish and reclaim rules of a three-slot snapshot through which a writer
 * hands values to readers that pin a slot while they read. The single-threaded tests go step by
 * step and check that neither a pinned slot nor the current one is overwritten or reclaimed. The
 * last test runs one writer against two reader threads, using Stamped values whose fields all
 * follow from one number, so a torn read can be recognised by itself. Each acquire() is matched by
 * a release(), while a Pin lets go at the end of its scope.
 */
#include "engine/TripleBufferedSnapshot.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quenova
{
namespace
{
/** A value whose every field follows from one number, so a read mixing two publications shows. */
struct Stamped
{
    std::uint64_t number = 0;
    std::array<std::uint64_t, 7> derived {};

    // The n + 1 keeps publication 0 dependent on the index as well: for n = 0 the first field is 1
    // * 3 ^ 0x9e3779b97f4a7c15. Because these fields are not zero, a default-constructed Stamped
    // does not count as whole.
    static Stamped of (std::uint64_t n) noexcept
    {
        Stamped value;
        value.number = n;

        for (std::size_t i = 0; i < value.derived.size(); ++i)
            value.derived[i] = (n + 1) * (i + 3) ^ (0x9e3779b97f4a7c15ull >> i);

        return value;
    }

    bool isWhole() const noexcept
    {
        // Rebuilds the value from number alone, so a number from one publication with fields from
        // another compares unequal.
        const auto expected = of (number);
        return derived == expected.derived;
    }
};

using Buffer = TripleBufferedSnapshot<Stamped>;

/** Publishes Stamped::of (n); the test fails when no slot is free. */
void publish (Buffer& buffer, std::uint64_t n)
{
    ASSERT_TRUE (buffer.publishValue (Stamped::of (n))) << "publication " << n;
}
} // namespace

TEST (TripleBufferedSnapshot, StartsWithADefaultValueInSlotZero)
{
    const Buffer buffer;
    EXPECT_EQ (buffer.currentSlot(), 0);
    EXPECT_EQ (buffer.publishedCounter(), 0u);

    const Buffer::Pin pin (buffer);
    EXPECT_EQ (pin.slot(), 0);
    EXPECT_EQ (pin.value().number, 0u);
}

TEST (TripleBufferedSnapshot, APinnedSlotIsReadUndisturbedWhileTwoMorePublicationsGoThrough)
{
    Buffer buffer;
    publish (buffer, 1);

    const auto pinned = buffer.acquire();
    EXPECT_EQ (buffer.get (pinned).number, 1u);

    // The second publication takes the third slot; the one after it the slot released before.
    publish (buffer, 2);
    publish (buffer, 3);
    EXPECT_NE (buffer.currentSlot(), pinned);

    // With one slot pinned and one current, a single slot is left for each write, so the
    // publications swing between the two unpinned slots.
    for (std::uint64_t n = 4; n < 20; ++n)
    {
        publish (buffer, n);
        EXPECT_NE (buffer.currentSlot(), pinned);
    }

    EXPECT_EQ (buffer.get (pinned).number, 1u);
    EXPECT_TRUE (buffer.get (pinned).isWhole());
    buffer.release (pinned);

    const Buffer::Pin latest (buffer);
    EXPECT_EQ (latest.value().number, 19u);
}

TEST (TripleBufferedSnapshot, AReaderArrivingBetweenTheChoiceOfASlotAndItsPublicationReadsTheOldValue)
{
    Buffer buffer;
    publish (buffer, 7);

    // findFreeSlot() only picks a slot; readers keep pinning the current one until publish() is
    // called, so the half-written value is out of their reach.
    const auto chosen = buffer.findFreeSlot();
    ASSERT_GE (chosen, 0);
    buffer.writable (chosen).number = 8;    // half written: derived fields still stale

    {
        const Buffer::Pin reader (buffer);
        EXPECT_NE (reader.slot(), chosen);
        EXPECT_EQ (reader.value().number, 7u);
        EXPECT_TRUE (reader.value().isWhole());

        buffer.writable (chosen) = Stamped::of (8);
        buffer.publish (chosen);

        EXPECT_EQ (reader.value().number, 7u);
        EXPECT_TRUE (reader.value().isWhole());
    }

    const Buffer::Pin later (buffer);
    EXPECT_EQ (later.slot(), chosen);
    EXPECT_EQ (later.value().number, 8u);
}

TEST (TripleBufferedSnapshot, TheCounterGrowsByOneToFiveAndItsRemainderNamesTheSlotLastPublished)
{
    // A publication is expected to move the counter to the next multiple of three and add the
    // slot, so the growth is 3 - from + to: 0 to 2 gives 5, 2 to 0 gives 1. The counter thus rises
    // even when the slot number falls.
    const struct { int from; int to; std::uint64_t growth; } rows[] = {
        { 0, 1, 4 }, { 0, 2, 5 }, { 1, 2, 4 }, { 1, 0, 2 }, { 2, 0, 1 }, { 2, 1, 2 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (std::to_string (row.from) + " -> " + std::to_string (row.to));
        Buffer buffer;

        // Two rounds so the counter is past its first multiple of three.
        for (const auto slot : { 1, 2, 0, 1, 2, 0 })
            buffer.publish (slot);

        if (row.from != 0)
            buffer.publish (row.from);

        // The six publications bring the counter from 0 through 4, 8, 9, 13 and 17 to 18, which
        // stands for slot 0. Publishing slot 1 or 2 on top gives 22 or 23, with remainders 1 and
        // 2.
        const auto before = buffer.publishedCounter();
        ASSERT_EQ (before % 3, static_cast<std::uint64_t> (row.from));

        buffer.publish (row.to);
        EXPECT_EQ (buffer.publishedCounter(), before + row.growth);
        EXPECT_EQ (buffer.publishedCounter() % 3, static_cast<std::uint64_t> (row.to));
        EXPECT_EQ (buffer.currentSlot(), row.to);
    }
}

TEST (TripleBufferedSnapshot, WithBothOtherSlotsPinnedNothingIsWrittenOrPublished)
{
    Buffer buffer;
    publish (buffer, 1);
    const auto firstReader = buffer.acquire();
    publish (buffer, 2);
    const auto secondReader = buffer.acquire();
    publish (buffer, 3);

    // Value 1 and value 2 are pinned and value 3 is current, so all three slots are taken.
    const auto counter = buffer.publishedCounter();
    EXPECT_EQ (buffer.findFreeSlot(), -1);
    EXPECT_FALSE (buffer.publishValue (Stamped::of (4)));
    EXPECT_EQ (buffer.publishedCounter(), counter);
    EXPECT_EQ (buffer.get (firstReader).number, 1u);
    EXPECT_EQ (buffer.get (secondReader).number, 2u);

    buffer.release (firstReader);
    EXPECT_EQ (buffer.findFreeSlot(), firstReader);
    publish (buffer, 4);
    EXPECT_EQ (buffer.get (secondReader).number, 2u);
    buffer.release (secondReader);

    const Buffer::Pin latest (buffer);
    EXPECT_EQ (latest.value().number, 4u);
}

TEST (TripleBufferedSnapshot, ReclaimDropsOnlySlotsThatAreNeitherCurrentNorPinned)
{
    TripleBufferedSnapshot<std::shared_ptr<const int>> buffer;
    const auto first = std::make_shared<const int> (1);
    const auto second = std::make_shared<const int> (2);
    const auto third = std::make_shared<const int> (3);
    const auto dropHeavyParts = [] (std::shared_ptr<const int>& value) { value.reset(); };

    ASSERT_TRUE (buffer.publishValue (first));
    const auto pinned = buffer.acquire();
    ASSERT_TRUE (buffer.publishValue (second));
    ASSERT_TRUE (buffer.publishValue (third));

    // The three values sit in three different slots here: the third could not overwrite the
    // second, which was still current, nor the pinned first. Each use count is the local pointer
    // plus the buffer's copy if it is still held.
    buffer.reclaim (dropHeavyParts);
    EXPECT_EQ (second.use_count(), 1) << "the retired, unpinned value is dropped";
    EXPECT_EQ (first.use_count(), 2) << "a pinned value stays alive for its reader";
    EXPECT_EQ (third.use_count(), 2) << "the current value stays";
    EXPECT_EQ (*buffer.get (pinned), 1);

    buffer.release (pinned);
    buffer.reclaim (dropHeavyParts);
    EXPECT_EQ (first.use_count(), 1) << "dropped once its reader let go";
    EXPECT_EQ (third.use_count(), 2);
}

TEST (TripleBufferedSnapshot, PinningAndReadingAllocateNothing)
{
    TripleBufferedSnapshot<std::shared_ptr<const int>> buffer;
    ASSERT_TRUE (buffer.publishValue (std::make_shared<const int> (5)));

    // Counting starts after the publication, because make_shared itself allocates.
    const quenova::test::ScopedAllocationCount allocations;
    int sum = 0;

    for (int i = 0; i < 3; ++i)
    {
        const auto slot = buffer.acquire();
        sum += *buffer.get (slot);
        buffer.release (slot);

        const TripleBufferedSnapshot<std::shared_ptr<const int>>::Pin pin (buffer);
        sum += *pin.value();
    }

    EXPECT_EQ (allocations.count(), 0u);
    EXPECT_EQ (sum, 30);
}

TEST (TripleBufferedSnapshot, ReadersUnderAPublicationStormOnlyEverSeeWholeValuesInOrder)
{
    constexpr std::uint64_t publications = 200000;
    Buffer buffer;
    std::atomic<bool> writerDone { false };
    std::atomic<int> readersStarted { 0 };

    // Plain fields suffice: each reader thread writes its own entry and the test reads them only
    // after joining.
    struct ReaderResult
    {
        std::uint64_t reads = 0;
        std::uint64_t tornReads = 0;
        std::uint64_t backwardsReads = 0;
        std::uint64_t lastSeen = 0;
    };

    std::array<ReaderResult, 2> results {};

    const auto readUntilWriterIsDone = [&] (ReaderResult& result)
    {
        readersStarted.fetch_add (1);

        // One last read after the writer finished, so the final value is always seen.
        for (bool last = false; ! last;)
        {
            // The flag is read before pinning. Its acquire load pairs with the writer's release
            // store, so a true flag guarantees that the pin which follows sees the last
            // publication.
            last = writerDone.load (std::memory_order_acquire);
            const Buffer::Pin pin (buffer);
            const auto& value = pin.value();

            ++result.reads;
            result.tornReads += value.isWhole() ? 0 : 1;
            // Seeing the same number again is allowed, since a reader may pin faster than the
            // writer publishes; only a smaller one counts.
            result.backwardsReads += value.number < result.lastSeen ? 1 : 0;
            result.lastSeen = value.number;
        }
    };

    publish (buffer, 0);    // the default value is not a stamped one
    std::vector<std::thread> readers;

    for (auto& result : results)
        readers.emplace_back (readUntilWriterIsDone, std::ref (result));

    // The storm starts only once both readers run, so it cannot be over before they begin.
    while (readersStarted.load() < static_cast<int> (results.size()))
        std::this_thread::yield();

    // Reclaiming spoils retired values, so a reader that could still see a reclaimed slot would
    // count a torn read.
    const auto spoil = [] (Stamped& retired) { retired.derived.fill (0); };

    // Two readers may briefly hold both other slots; such a publication is simply tried again.
    for (std::uint64_t n = 1; n <= publications;)
    {
        if (buffer.publishValue (Stamped::of (n)))
            ++n;

        buffer.reclaim (spoil);
    }

    writerDone.store (true, std::memory_order_release);

    for (auto& reader : readers)
        reader.join();

    for (const auto& result : results)
    {
        EXPECT_GT (result.reads, 0u);
        EXPECT_EQ (result.tornReads, 0u);
        EXPECT_EQ (result.backwardsReads, 0u);
        EXPECT_EQ (result.lastSeen, publications);
    }

    EXPECT_EQ (buffer.currentSlot(), static_cast<int> (buffer.publishedCounter() % 3));
}
} // namespace quenova
