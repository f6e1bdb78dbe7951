/*
 * Checks a ring of snapshot slots that one writer fills and publishes while readers pin the slot
 * that is current. A publication goes through findFreeSlot, writable and publish in that order,
 * and a pinned slot stays out of the writer's choice until it is released. The tests cover
 * single-threaded slot choice and counting first, then a run with two reader threads against a
 * writer. They recognise a snapshot by a number stamped into it, so a mixed or outdated read shows
 * up as a wrong number.
 */
#include "engine/StepSettingsRing.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

namespace quenova
{
namespace
{
/** Stamps a snapshot with n in fields spread over its whole size, so a read mixing two
    publications shows; only these fields are written, which keeps a storm of publications cheap.
*/
void stamp (StepSettingsPlaybackSnapshot& snapshot, std::uint32_t n) noexcept
{
    // The number wraps at 256 here and at 128 and 4 further down to stay in each field's range.
    // For n = 300 the mask holds step 44, the last note is 44 and the last playback mode is 0.
    snapshot.enabledSteps = StepMask::forStep (static_cast<int> (n % 256));
    // This field holds n unchanged, so isWhole and the readers take the snapshot's number from
    // here.
    snapshot.trackLengthBasisPoints = static_cast<std::int32_t> (n);
    snapshot.trackStartMillionths = static_cast<std::int32_t> (n ^ 0x5555u);
    snapshot.stepNotes[255] = static_cast<std::uint8_t> (n % 128);
    snapshot.stepLengthBasisPoints[128] = static_cast<std::int32_t> (n * 3);
    snapshot.stepStartMillionths[0] = static_cast<std::int32_t> (n + 17);
    snapshot.stepSamplePlaybackModes[255] = static_cast<SamplePlaybackMode> (n % 4);
}

// Takes the number from the track length, stamps it over a copy and compares. The copy keeps the
// fields that stamp leaves alone, so a difference can come only from a stamped field that belongs
// to another number.
bool isWhole (const StepSettingsPlaybackSnapshot& snapshot) noexcept
{
    StepSettingsPlaybackSnapshot expected = snapshot;
    stamp (expected, static_cast<std::uint32_t> (snapshot.trackLengthBasisPoints));
    return expected == snapshot;
}

/** Fills a free slot with stamp n and publishes it; -1 (nothing published) when none is free. */
int publishSettings (StepSettingsRing& ring, std::uint32_t n)
{
    // The slot has to be chosen before writing: filling the current slot would change data that a
    // reader may pin at any moment.
    const auto slot = ring.findFreeSlot();

    if (slot >= 0)
    {
        stamp (ring.writable (slot), n);
        ring.publish (slot);
    }

    return slot;
}
} // namespace

TEST (StepSettingsRing, StartsWithDefaultSnapshotsAndSlotZeroCurrent)
{
    const StepSettingsRing ring;
    EXPECT_EQ (ring.publishedCounter(), 0u);
    EXPECT_EQ (ring.currentSlot(), 0);

    for (int slot = 0; slot < StepSettingsRing::slotCount; ++slot)
        EXPECT_EQ (ring.get (slot), StepSettingsPlaybackSnapshot {}) << slot;
}

TEST (StepSettingsRing, FillAllPutsTheSnapshotInEverySlot)
{
    StepSettingsRing ring;
    StepSettingsPlaybackSnapshot snapshot;
    stamp (snapshot, 42);
    ring.fillAll (snapshot);

    for (int slot = 0; slot < StepSettingsRing::slotCount; ++slot)
        EXPECT_EQ (ring.get (slot), snapshot) << slot;
}

TEST (StepSettingsRing, AfterNPublicationsTheCounterIsFourNPlusTheLastSlot)
{
    StepSettingsRing ring;
    const StepSettingsRing::Pin longReader (ring);    // keeps slot 0 out of the rotation

    // With slot 0 pinned the slots run 1, 2, 3 and then 1 again, since the next one after 3 is
    // taken and its opposite is free. The counters start at 4 + 1 = 5, 8 + 2 = 10, 12 + 3 = 15 and
    // 16 + 1 = 17, so the low two bits give the slot and the rest the number of publications.
    for (std::uint32_t n = 1; n <= 9; ++n)
    {
        const auto slot = publishSettings (ring, n);
        ASSERT_GE (slot, 1);
        EXPECT_EQ (ring.publishedCounter(), 4u * n + static_cast<std::uint64_t> (slot));
        EXPECT_EQ (ring.currentSlot(), slot);
    }

    EXPECT_EQ (longReader.value(), StepSettingsPlaybackSnapshot {});
}

TEST (StepSettingsRing, AFreeSlotIsTheNextThenTheOppositeThenThePreviousOne)
{
    const struct { const char* why; int current; std::initializer_list<int> pinned; int expected; } rows[] = {
        { "nothing pinned: the next",            0, {},        1 },
        { "next pinned: the opposite",           0, { 1 },     2 },
        { "next and opposite pinned: previous",  0, { 1, 2 },  3 },
        { "all three others pinned: none",       0, { 1, 2, 3 }, -1 },
        { "the next wraps",                      3, {},        0 },
        { "the opposite of 3 is 1",              3, { 0 },     1 },
        { "the previous of 3 is 2",              3, { 0, 1 },  2 },
        { "the opposite of 1 is 3",              1, { 2 },     3 },
        { "the previous of 2 is 1",              2, { 3, 0 },  1 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        StepSettingsRing ring;
        std::vector<int> readerPins;

        // One reader per pinned slot: publish the slot, then pin it as the current one.
        for (const auto slot : row.pinned)
        {
            // Slot 0 is current in a new ring and needs no publication before it is pinned.
            if (ring.currentSlot() != slot)
                ring.publish (slot);

            readerPins.push_back (ring.acquire());
            ASSERT_EQ (readerPins.back(), slot);
        }

        // Pinning moved the current slot along, so it is put back to the row's value. For pinned 1
        // and 2 with current 0, the ring publishes 1, 2 and then 0.
        if (ring.currentSlot() != row.current)
            ring.publish (row.current);

        EXPECT_EQ (ring.findFreeSlot(), row.expected);

        for (const auto slot : readerPins)
            ring.release (slot);

        // The mask with 3 wraps the index: after slot 3 comes (3 + 1) & 3 = 0.
        EXPECT_EQ (ring.findFreeSlot(), (row.current + 1) & 3) << "free again once released";
    }
}

TEST (StepSettingsRing, AReaderKeepsItsPinnedSnapshotWhileTheWriterMovesOn)
{
    StepSettingsRing ring;
    ASSERT_GE (publishSettings (ring, 1), 0);

    const auto chosen = ring.findFreeSlot();
    ASSERT_GE (chosen, 0);
    ring.writable (chosen).trackLengthBasisPoints = 2;    // half written

    // A pin taken between writing and publishing must land on the slot published before, which
    // still holds 1.
    const StepSettingsRing::Pin reader (ring);
    EXPECT_NE (reader.slot(), chosen);
    EXPECT_EQ (reader.value().trackLengthBasisPoints, 1);

    stamp (ring.writable (chosen), 2);
    ring.publish (chosen);

    // Nine more publications go round the ring more than once, so the pinned slot would be
    // overwritten if the writer did not pass over it.
    for (std::uint32_t n = 3; n < 12; ++n)
        ASSERT_GE (publishSettings (ring, n), 0);

    EXPECT_EQ (reader.value().trackLengthBasisPoints, 1);
    EXPECT_TRUE (isWhole (reader.value()));
}

TEST (StepSettingsRing, PinningAndReadingAllocateNothing)
{
    StepSettingsRing ring;
    ASSERT_GE (publishSettings (ring, 3), 0);

    const quenova::test::ScopedAllocationCount allocations;
    int sum = 0;

    for (int i = 0; i < 3; ++i)
    {
        const auto slot = ring.acquire();
        sum += ring.get (slot).trackLengthBasisPoints;
        ring.release (slot);

        // This pin is released at the end of each pass, so the next pass starts with nothing held.
        const StepSettingsRing::Pin pin (ring);
        sum += pin.value().trackLengthBasisPoints;
    }

    EXPECT_EQ (allocations.count(), 0u);
    // Three passes read the stamp 3 twice each: 3 x 2 x 3 = 18.
    EXPECT_EQ (sum, 18);
}

TEST (StepSettingsRing, ReadersUnderAPublicationStormOnlyEverSeeWholeSnapshotsInOrder)
{
    constexpr std::uint32_t publications = 200000;
    StepSettingsRing ring;
    std::atomic<bool> writerDone { false };
    std::atomic<int> readersStarted { 0 };

    struct ReaderResult
    {
        std::uint64_t reads = 0;
        std::uint64_t tornReads = 0;
        std::uint64_t backwardsReads = 0;
        std::int32_t lastSeen = 0;
    };

    // Each thread writes its own entry, and the entries are read after the joins, so the counts
    // need no atomics.
    std::array<ReaderResult, 2> results {};

    const auto readUntilWriterIsDone = [&] (ReaderResult& result)
    {
        readersStarted.fetch_add (1);

        // One last read after the writer finished, so the final snapshot is always seen.
        for (bool last = false; ! last;)
        {
            // The flag has to be read before the pin. Once it is seen set, the acquire load makes
            // the writer's last publication visible, so the pin that follows must find it.
            last = writerDone.load (std::memory_order_acquire);
            const StepSettingsRing::Pin pin (ring);
            const auto& snapshot = pin.value();
            const auto number = snapshot.trackLengthBasisPoints;

            ++result.reads;
            result.tornReads += isWhole (snapshot) ? 0 : 1;
            result.backwardsReads += number < result.lastSeen ? 1 : 0;
            result.lastSeen = number;
        }
    };

    StepSettingsPlaybackSnapshot first;
    // Stamped with 0 so that a read before the first publication passes isWhole too and does not
    // count as going backwards.
    stamp (first, 0);
    ring.fillAll (first);

    std::vector<std::thread> readers;

    for (auto& result : results)
        readers.emplace_back (readUntilWriterIsDone, std::ref (result));

    // The storm starts only once both readers run, so it cannot be over before they begin.
    while (readersStarted.load() < static_cast<int> (results.size()))
        std::this_thread::yield();

    // Two readers never hold all three candidates, so every publication finds a slot.
    std::uint32_t refused = 0;

    for (std::uint32_t n = 1; n <= publications; ++n)
        refused += publishSettings (ring, n) < 0 ? 1 : 0;

    writerDone.store (true, std::memory_order_release);

    for (auto& reader : readers)
        reader.join();

    EXPECT_EQ (refused, 0u);
    EXPECT_EQ (ring.publishedCounter(), 4u * publications + static_cast<std::uint64_t> (ring.currentSlot()));

    for (const auto& result : results)
    {
        EXPECT_GT (result.reads, 0u);
        EXPECT_EQ (result.tornReads, 0u);
        EXPECT_EQ (result.backwardsReads, 0u);
        EXPECT_EQ (result.lastSeen, static_cast<std::int32_t> (publications));
    }
}
} // namespace quenova
