/*
 * Exercises the two records PluginHistory keeps: snapshots of published states, which the host
 * names by revision number, and local undo nodes around a cursor. The helpers play the processor's
 * part: a state is written to a blob, published under a free revision and added as a node, while a
 * host's undo is looked up first and adopted only when accepted. Tests that need a history build
 * their own and start it at revision 0. Small limits and a moved revision counter then make
 * eviction and reused numbers happen within a few publishes, so the order of calls decides which
 * snapshots are still there.
 */
#include "model/SampleTestFixtures.h"
#include "processor/PluginHistory.h"
#include "processor/PluginStateFormat.h"

#include <gtest/gtest.h>

namespace quenova
{
namespace
{
    using Verdict = PluginHistory::HostRevisionVerdict;

    /** A state as the capture writes it, told apart by `payload`; `padding` bytes make it larger. */
    HistoryImage makeImage (int revision, int payload, std::vector<std::shared_ptr<const SampleAsset>> assets = {},
                            int padding = 0)
    {
        juce::XmlElement root ("QUENOVA_SEQUENCER_STATE");
        // The revision is part of the written state, so makeImage (4, 1) and makeImage (9, 1) give
        // different bytes for the same content.
        root.setAttribute ("hostUndoRevision", revision);
        root.setAttribute ("payload", payload);

        if (padding > 0)
            root.setAttribute ("padding", juce::String::repeatedString ("x", padding));

        HistoryImage image;
        pluginState::writeBlob (root, {}, false, image.state);
        image.assets = std::move (assets);
        return image;
    }

    PluginHistory::ImagePointer shared (const HistoryImage& image) { return std::make_shared<const HistoryImage> (image); }

    /** A history as the processor starts it: revision 0 current, one node. */
    void startAtRevisionZero (PluginHistory& history)
    {
        // The revision has to be stored first, because rebase starts from the image that this
        // returns. The first publish afterwards draws revision 1.
        history.rebase (0, history.storeCurrentRevision (0, makeImage (0, 0)));
    }

    /** Publishes `count` changes the way a gesture's end does; returns their revisions. */
    std::vector<int> publish (PluginHistory& history, int count, int firstPayload = 1)
    {
        std::vector<int> revisions;

        for (int i = 0; i < count; ++i)
        {
            // With -1 no number is excluded. The number is drawn before the image is made because
            // the image carries it.
            const auto revision = history.nextAvailableRevision (-1);
            // Publishing stores the snapshot the host can come back to. The node is added under
            // the same revision, which is what lets getNodeIdForRevision find it.
            history.addNodeAfterCursor (history.publishRevision (revision, makeImage (revision, firstPayload + i)), revision);
            revisions.push_back (revision);
        }

        return revisions;
    }

    /** The host undoes or redoes to `revision`; the plug-in restores it as its new current one. */
    Verdict hostSets (PluginHistory& history, int revision)
    {
        // The lookup only judges the request. Its image is read after an accepted verdict alone,
        // and a refused revision is never adopted, so the current revision stays as it was.
        const auto lookup = history.lookUpHostSetRevision (revision);

        if (lookup.verdict == Verdict::accepted)
            history.adoptRestoredRevision (revision, *lookup.image, true);

        return lookup.verdict;
    }
} // namespace

TEST (PluginHistory, RevisionsWrapFrom65535To1AndSkipStoredOnesAndTheExcludedOne)
{
    PluginHistory history;
    startAtRevisionZero (history);
    history.setRevisionCounterForTest (65534);

    EXPECT_EQ (history.nextAvailableRevision (-1), 65535);
    history.publishRevision (65535, makeImage (65535, 1));
    // Revision 2 is stored ahead of the wrap so that the count has a number to jump over.
    history.publishRevision (2, makeImage (2, 2));
    history.setRevisionCounterForTest (65535);
    EXPECT_EQ (history.nextAvailableRevision (-1), 1) << "never 0";
    EXPECT_EQ (history.nextAvailableRevision (-1), 3) << "2 is stored";
    // Drawing a number moves the counter even when nothing is published with it. It stands at 3
    // here, 4 is excluded, so 5 comes out.
    EXPECT_EQ (history.nextAvailableRevision (4), 5);

    history.raiseRevisionCounter (100);
    EXPECT_EQ (history.nextAvailableRevision (-1), 101);
    // 50 lies below the 101 already handed out, so this call must change nothing.
    history.raiseRevisionCounter (50);
    EXPECT_EQ (history.nextAvailableRevision (-1), 102) << "never lowered";
}

TEST (PluginHistory, SnapshotsAreEvictedOldestFirstByCountAndByBytesButTheNewestStays)
{
    PluginHistory::Limits limits;
    limits.maximumSnapshots = 3;
    limits.maximumSnapshotBytes = 4000;
    PluginHistory history (limits);
    startAtRevisionZero (history);

    // Revisions 0 to 4 have now been stored against a limit of three: 0 and 1 are gone, while 2, 3
    // and 4 stay.
    const auto revisions = publish (history, 4);
    EXPECT_FALSE (history.hasSnapshot (0));
    EXPECT_FALSE (history.hasSnapshot (revisions[0]));
    EXPECT_FALSE (history.getNodeIdForRevision (revisions[0]).has_value()) << "its node link goes with it";
    EXPECT_TRUE (history.hasSnapshot (revisions[1]));
    EXPECT_EQ (history.getSnapshotCount(), 3u);

    // This state alone exceeds 4000 bytes, so dropping the three older ones cannot bring the total
    // under the limit. Eviction has to stop at the newest.
    history.publishRevision (history.nextAvailableRevision (-1), makeImage (9, 9, {}, 10000));
    EXPECT_EQ (history.getSnapshotCount(), 1u) << "a snapshot over the byte limit alone is still kept";
}

TEST (PluginHistory, PruningDropsTheEndFartherFromTheCursorAndNeverLeavesFewerThanTwoNodes)
{
    PluginHistory::Limits limits;
    limits.maximumLocalNodes = 3;
    PluginHistory history (limits);
    startAtRevisionZero (history);

    // With the starting node this makes five, numbered 1 to 5. The limit of three drops 1 and 2,
    // and the cursor at index 2 stands on node 5.
    publish (history, 4);
    auto ids = history.getNodeIds();
    ASSERT_EQ (ids.size(), 3u);
    EXPECT_EQ (ids.front(), 3u) << "cursor at the newest: the oldest go first";
    EXPECT_EQ (history.getPosition().cursor, 2u);

    // From node 3 the redo side is 4 and 5. The node added next takes their place, which leaves
    // node 3 and the new one.
    ASSERT_TRUE (history.moveCursorToNode (ids.front(), -1));
    history.addNodeAfterCursor (shared (makeImage (0, 50)), -1);
    ids = history.getNodeIds();
    ASSERT_EQ (ids.size(), 2u) << "adding after the oldest drops the redo tail";

    PluginHistory::Limits tiny;
    tiny.maximumLocalNodes = 1;
    tiny.maximumLocalBytes = 1;
    PluginHistory small (tiny);
    startAtRevisionZero (small);
    // Both limits ask for less than is kept. Pruning stops at two nodes so that the cursor still
    // has one to undo to.
    publish (small, 5);
    EXPECT_EQ (small.getNodeIds().size(), 2u);
    EXPECT_TRUE (small.getPosition().canUndo());
}

TEST (PluginHistory, OverTheSampleBudgetHostSnapshotsWhoseSamplesNoNodeHoldsGoFirst)
{
    const auto large = test::makeAsset ({ std::vector<float> (4000, 0.5f) }, 48000);
    const auto small = test::makeAsset ({ std::vector<float> (10, 0.25f) }, 48000);
    ASSERT_NE (large, nullptr);
    ASSERT_NE (small, nullptr);

    PluginHistory::Limits limits;
    // One byte less than both samples together: either fits alone, but the history is over its
    // budget as soon as both are held.
    limits.maximumSampleEncodedBytes = static_cast<std::uint64_t> (large->getEncodedSizeBytes() + small->getEncodedSizeBytes()) - 1;
    PluginHistory history (limits);
    startAtRevisionZero (history);

    history.publishRevision (1, makeImage (1, 1, { large }));
    history.publishRevision (2, makeImage (2, 2));
    EXPECT_TRUE (history.hasSnapshot (1));

    // The local history now references the small sample; the large one only lives in snapshot 1.
    history.addNodeAfterCursor (shared (makeImage (3, 3, { small })), -1);
    EXPECT_FALSE (history.hasSnapshot (1));
    // No node was made for snapshot 2 either, but it holds no samples, so dropping it would free
    // nothing.
    EXPECT_TRUE (history.hasSnapshot (2));
}

TEST (PluginHistory, StatesMatchWhenTheyDifferOnlyInTheirRevision)
{
    const auto image = makeImage (4, 1);
    const auto sameOtherRevision = makeImage (9, 1);
    const auto other = makeImage (4, 2);
    const char garbage[] = "not a state at all";

    EXPECT_TRUE (PluginHistory::historySnapshotsMatch (image, image.state.getData(), static_cast<int> (image.state.getSize())));
    EXPECT_TRUE (PluginHistory::historySnapshotsMatch (image, sameOtherRevision.state.getData(),
                                                       static_cast<int> (sameOtherRevision.state.getSize())));
    // Here the revisions agree and the payloads differ, so an equal number is not enough for a
    // match.
    EXPECT_FALSE (PluginHistory::historySnapshotsMatch (image, other.state.getData(), static_cast<int> (other.state.getSize())));
    // Bytes that are no state, an empty image and a null pointer with a size all have to end in a
    // plain false.
    EXPECT_FALSE (PluginHistory::historySnapshotsMatch (image, garbage, sizeof (garbage)));
    EXPECT_FALSE (PluginHistory::historySnapshotsMatch (HistoryImage {}, image.state.getData(), static_cast<int> (image.state.getSize())));
    EXPECT_FALSE (PluginHistory::historySnapshotsMatch (image, nullptr, 10));
}

TEST (PluginHistory, StatesWithChildStatesMatchOnlyWhenEveryChildStateIsTheSame)
{
    // Tracks whose CHILD_STATE texts are given; a text the writer escapes goes through it whole.
    const auto makeChildImage = [] (int revision, std::initializer_list<const char*> childStates)
    {
        juce::XmlElement root ("QUENOVA_SEQUENCER_STATE");
        root.setAttribute ("hostUndoRevision", revision);

        // Each text gets a track of its own, so the number and order of the tracks belong to what
        // is compared.
        for (const auto* text : childStates)
            root.createNewChildElement ("TRACK")->createNewChildElement ("CHILD_STATE")->addTextElement (text);

        HistoryImage image;
        pluginState::writeBlob (root, {}, false, image.state);
        return image;
    };

    // The & must be escaped in XML, so the middle text is longer when written than in memory.
    // Plain texts stand on both sides of it, so both a text before and one after the escaped one
    // are compared.
    const auto image = makeChildImage (4, { "8.AAAAAAAAAA", "3.a&b", "4.BBBBBB" });

    struct Case
    {
        const char* name;
        HistoryImage other;
        bool matches;
    };

    // The changed and swapped rows keep the total length, so comparing sizes alone would let them
    // pass. The last two rows change the length or the number of tracks.
    const Case cases[] {
        { "the same, another revision", makeChildImage (9, { "8.AAAAAAAAAA", "3.a&b", "4.BBBBBB" }), true },
        { "one character changed", makeChildImage (4, { "8.AAAAAAAAAB", "3.a&b", "4.BBBBBB" }), false },
        { "the escaped one changed", makeChildImage (4, { "8.AAAAAAAAAA", "3.a&c", "4.BBBBBB" }), false },
        { "two swapped", makeChildImage (4, { "4.BBBBBB", "3.a&b", "8.AAAAAAAAAA" }), false },
        { "one longer", makeChildImage (4, { "8.AAAAAAAAAA", "3.a&b", "4.BBBBBBB" }), false },
        { "one track fewer", makeChildImage (4, { "8.AAAAAAAAAA", "3.a&b" }), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (PluginHistory::historySnapshotsMatch (image, c.other.state.getData(), static_cast<int> (c.other.state.getSize())),
                   c.matches);
        // The roles are swapped because one side is an image and the other raw bytes: a state with
        // a track fewer must be refused from either side.
        EXPECT_EQ (PluginHistory::historySnapshotsMatch (c.other, image.state.getData(), static_cast<int> (image.state.getSize())),
                   c.matches);
    }

    // The same text, moved to the track whose child state was empty.
    const auto beforeMove = makeChildImage (4, { "8.AAAAAAAAAA", "" });
    const auto afterMove = makeChildImage (4, { "", "8.AAAAAAAAAA" });
    EXPECT_FALSE (PluginHistory::historySnapshotsMatch (beforeMove, afterMove.state.getData(),
                                                        static_cast<int> (afterMove.state.getSize())));
}

// Each accepted revision becomes the current one, so the next request is judged from there: 3 to
// 2, 2 to 0, 0 to 3, 3 to 1, 1 to 2. Revision 77 was never published.
TEST (PluginHistory, TheHostMayUndoAndRedoAlongTheRevisionsItRecorded)
{
    PluginHistory history;
    startAtRevisionZero (history);
    const auto revisions = publish (history, 3);   // 1, 2, 3

    EXPECT_EQ (hostSets (history, revisions[1]), Verdict::accepted) << "one undo";
    EXPECT_EQ (hostSets (history, 0), Verdict::accepted) << "two undos the host applied at once";
    EXPECT_EQ (hostSets (history, revisions[2]), Verdict::accepted) << "redo all";
    EXPECT_EQ (hostSets (history, revisions[0]), Verdict::accepted);
    EXPECT_EQ (hostSets (history, revisions[1]), Verdict::accepted) << "redo one";
    EXPECT_EQ (hostSets (history, 77), Verdict::noSnapshot);
}

TEST (PluginHistory, AHostUndoToAnEarlierUseOfARevisionNumberIsRefused)
{
    // Four snapshots are kept, so numbers come round again quickly.
    PluginHistory::Limits limits;
    limits.maximumSnapshots = 4;
    PluginHistory history (limits);
    startAtRevisionZero (history);

    publish (history, 2, 100);                            // A = 1, X = 2
    // The fifth snapshot pushes out revision 0, which leaves 1 to 4.
    publish (history, 2, 102);                            // 3, 4
    ASSERT_EQ (hostSets (history, 3), Verdict::accepted);
    ASSERT_EQ (hostSets (history, 2), Verdict::accepted); // back to X, which stays young
    publish (history, 1, 200);                            // 5 after X: evicts A (1)
    // A's number is free since its eviction. Setting the counter to 0 makes 1 the next number
    // drawn without going through all 65535.
    history.setRevisionCounterForTest (0);
    ASSERT_EQ (publish (history, 1, 300), std::vector<int> { 1 }) << "the number 1 comes round again";

    // The host steps back over 5 to X. From there 1 lies on both sides: A came before X, and the
    // new state follows 5. The stored snapshot 1 has payload 300, while the host means payload
    // 100.
    ASSERT_EQ (hostSets (history, 5), Verdict::accepted);
    ASSERT_EQ (hostSets (history, 2), Verdict::accepted);

    // The host's next undo is its entry from A to X: it sets 1, meaning A, not the new state.
    EXPECT_EQ (hostSets (history, 1), Verdict::unrelated);
    EXPECT_EQ (history.getCurrentRevisionIssue().revision, 2);
}

TEST (PluginHistory, AfterAnEvictedRevisionTheHostsRedoTrailIsNotTrusted)
{
    PluginHistory::Limits limits;
    limits.maximumSnapshots = 4;
    PluginHistory history (limits);
    startAtRevisionZero (history);

    publish (history, 6, 100);                            // 1..6; 3..6 stay
    history.setRevisionCounterForTest (1);
    // Revision 2 was evicted, so its number is free. Storing it again as the fifth snapshot pushes
    // out 3 and leaves 4, 5, 6 and the new 2.
    ASSERT_EQ (publish (history, 1, 200), std::vector<int> { 2 }) << "2 comes round again";

    for (int revision : { 6, 5, 4 })
        ASSERT_EQ (hostSets (history, revision), Verdict::accepted) << revision;

    EXPECT_EQ (hostSets (history, 3), Verdict::noSnapshot);
    // The host thinks it stands on 3 and undoes to the old 2; the new 2 is on the redo trail,
    // but after the miss that trail no longer tells the two apart.
    EXPECT_EQ (hostSets (history, 2), Verdict::unrelated);
    // Neither refused request was adopted, so the last accepted revision is still the current one.
    EXPECT_EQ (history.getCurrentRevisionIssue().revision, 4);
}

TEST (PluginHistory, AKnownStateFindsItsNodeAndTwoEqualNodesFindNone)
{
    PluginHistory history;
    startAtRevisionZero (history);
    const auto revisions = publish (history, 2);

    // The revision leads to the node, but the content has to agree as well: the next check asks
    // for the same revision with payload 99 and finds nothing.
    EXPECT_EQ (history.findMatchingNode (revisions[0], makeImage (revisions[0], 1)), history.getNodeIdForRevision (revisions[0]));
    EXPECT_FALSE (history.findMatchingNode (revisions[0], makeImage (revisions[0], 99)).has_value());

    // A state no revision names here: found by its content, unless two nodes hold it.
    history.addNodeAfterCursor (shared (makeImage (50, 7)), -1);
    // Adding a node moves the cursor onto it, so this is the id of the node just made.
    const auto single = history.getPosition().cursorNodeId;
    EXPECT_EQ (history.findMatchingNode (50, makeImage (50, 7)), single);
    EXPECT_FALSE (history.findMatchingNode (51, makeImage (50, 7)).has_value())
        << "the restored state must carry the revision it is looked up by";

    // A second node with equal content makes the answer ambiguous, and no match is better than a
    // cursor on the wrong one.
    history.addNodeAfterCursor (shared (makeImage (50, 7)), -1);
    EXPECT_FALSE (history.findMatchingNode (50, makeImage (50, 7)).has_value());
}
} // namespace quenova
