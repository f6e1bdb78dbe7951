/*
 * Holds two stores of saved states behind one mutex, host snapshots keyed by revision number and a
 * linear local history with a cursor, joined by a map from revision to node id. A new state takes
 * a number from nextAvailableRevision and goes in through publishRevision, which links it to the
 * revision before it. When the host sets a number, lookUpHostSetRevision only judges it and shifts
 * the redo trail; adoptRestoredRevision must follow to make it current. findMatchingNode and
 * moveCursorToNode then bring the local cursor to the same state. Methods ending in Locked expect
 * the caller to hold the mutex.
 */
#include "processor/PluginHistory.h"

#include "processor/PluginStateFormat.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

/*  Implementation notes

    Images dropped under the mutex are moved into a `ReleasedImages` vector that lives longer than
    the lock, so a large image is never freed while another thread waits for the history.

    Issues only grow, and a snapshot's `previous` always names an older issue, so following the
    chain of previous revisions ends after at most as many steps as snapshots are stored.
*/

namespace quenova
{
namespace
{
    constexpr const char* rootName = "QUENOVA_SEQUENCER_STATE";
    constexpr const char* revisionAttribute = "hostUndoRevision";

    // Framing, XML and root tag are checked in that order, and a failure at any stage gives null,
    // so callers need only one test.
    std::unique_ptr<juce::XmlElement> decode (const void* data, std::size_t sizeBytes)
    {
        if (data == nullptr)
            return {};

        const auto framing = pluginState::readFraming (data, sizeBytes);

        if (! framing)
            return {};

        auto xml = pluginState::parseXml (data, *framing);

        if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (rootName))
            return {};

        return xml;
    }

    std::unique_ptr<juce::XmlElement> decode (const HistoryImage& image)
    {
        return decode (image.state.getData(), image.state.getSize());
    }

    // The number is compared as text, so "07" does not count as revision 7, and a root without the
    // attribute carries no revision at all.
    bool carriesRevision (const juce::XmlElement& root, int revision)
    {
        return root.hasAttribute (revisionAttribute) && root.getStringAttribute (revisionAttribute) == juce::String (revision);
    }

    juce::String sampleContentId (const SampleAsset& asset)
    {
        const auto& id = asset.getId();
        // Without an id the object's address serves as the key, so two assets that both lack an id
        // are counted separately instead of merging under one empty key. The address stays unique
        // because the images being counted keep their assets alive.
        return id.isNotEmpty() ? id : juce::String (static_cast<juce::uint64> (reinterpret_cast<std::uintptr_t> (&asset)));
    }

    bool sameBytes (const juce::MemoryBlock& a, const juce::MemoryBlock& b)
    {
        // The sizes must be compared first, otherwise memcmp could read past the end of the
        // shorter block.
        return a.getSize() == b.getSize() && std::memcmp (a.getData(), b.getData(), a.getSize()) == 0;
    }
} // namespace

//==============================================================================
bool PluginHistory::isUsable (const HistoryImage* image) noexcept
{
    // The upper bound exists because historySnapshotsMatch takes its size as an int.
    return image != nullptr && image->state.getSize() >= 1
        && image->state.getSize() <= static_cast<std::size_t> (std::numeric_limits<int>::max());
}

bool PluginHistory::historySnapshotsMatch (const HistoryImage& image, const void* data, int sizeBytes)
{
    if (sizeBytes < 1 || data == nullptr || image.state.isEmpty())
        return false;

    // Identical bytes settle the question without any parsing, and also let two equal states match
    // when neither can be decoded.
    if (image.state.getSize() == static_cast<std::size_t> (sizeBytes)
        && std::memcmp (image.state.getData(), data, image.state.getSize()) == 0)
        return true;

    auto first = decode (image);
    auto second = decode (data, static_cast<std::size_t> (sizeBytes));

    if (first == nullptr || second == nullptr)
        return false;

    // Both decoded copies get the same revision, so states saved as 12 and 13 compare equal if
    // nothing else differs. The stored image itself is not touched.
    first->setAttribute (revisionAttribute, "0");
    second->setAttribute (revisionAttribute, "0");

    // The child states, often most of the bytes, compared as they are rather than written out
    // through the XML writer's escaping: the same texts in the same places and the rest the same
    // make the same documents. Anything else is written out whole, as it always was.
    const auto firstTexts = pluginState::takeChildStateTexts (*first);
    const auto secondTexts = pluginState::takeChildStateTexts (*second);
    // The form of std::equal with both end iterators also returns false when one document has more
    // child texts than the other.
    const auto sameTexts = std::equal (firstTexts.begin(), firstTexts.end(), secondTexts.begin(), secondTexts.end(),
                                       [] (const auto& a, const auto& b)
                                       {
                                           const auto size = a.text.getNumBytesAsUTF8();
                                           return size == b.text.getNumBytesAsUTF8()
                                               && std::memcmp (a.text.toRawUTF8(), b.text.toRawUTF8(), size) == 0;
                                       });

    // The remaining trees are written out only when the texts agree, which spares the XML writer
    // when a difference is already known.
    if (sameTexts && first->toString() == second->toString())
        return true;

    // The texts must be back in both trees before the full comparison. Otherwise a difference that
    // lies only in them would be missing from both outputs, and two different states would pass as
    // the same.
    pluginState::putBackChildStateTexts (firstTexts);
    pluginState::putBackChildStateTexts (secondTexts);
    return first->toString() == second->toString();
}

//==============================================================================
// Revisions
int PluginHistory::nextAvailableRevision (int excluded)
{
    // Claims one number atomically: a failed exchange reloads `value`, and the successor is worked
    // out again. From 65535 or a negative value the next is 1, and from 0 it is also 1, so 0 is
    // not handed out here.
    const auto advance = [this]
    {
        auto value = revisionCounter.load();
        int next = 0;

        do
            next = value >= maximumRevision || value < 0 ? 1 : value + 1;
        while (! revisionCounter.compare_exchange_weak (value, next));

        return next;
    };

    // Runs 65536 times, enough to pass through the whole range of 65535 numbers once. A candidate
    // that is skipped has still been taken from the counter.
    for (int attempt = 0; attempt <= maximumRevision; ++attempt)
    {
        const auto candidate = advance();

        if (candidate == excluded)
            continue;

        // The lock is taken for each test rather than for the whole search, so other threads can
        // use the history in between.
        const std::scoped_lock scope (mutex);

        if (! hostUndoSnapshots.contains (candidate))
            return candidate;
    }

    // A number returned here may still hold a snapshot; publishRevision then replaces that
    // snapshot and gives the number a fresh issue.
    return advance();
}

void PluginHistory::raiseRevisionCounter (int revision) noexcept
{
    auto value = revisionCounter.load();

    // A failed exchange refreshes `value`, so the loop also ends when another thread has raised
    // the counter far enough. With the counter at 40, raising to 57 makes 58 the next number,
    // while raising to 12 changes nothing.
    while (value < revision && ! revisionCounter.compare_exchange_weak (value, revision))
    {
    }
}

PluginHistory::ImagePointer PluginHistory::publishRevision (int revision, const HistoryImage& image)
{
    if (revision < 0 || revision > maximumRevision || image.isEmpty())
        return {};

    // The image is copied before the lock is taken, so other threads do not wait for the copy.
    auto copy = std::make_shared<const HistoryImage> (image);
    // Must be declared before the lock: locals are destroyed in reverse order, so the mutex is
    // released first and the dropped images are freed afterwards.
    ReleasedImages released;
    const std::scoped_lock scope (mutex);
    auto stored = storeLocked (revision, std::move (copy), current, std::nullopt, released);
    // Read back from the map because storeLocked chooses the issue. The entry is certain to be
    // there, since eviction works from the oldest end and leaves at least one snapshot.
    current = hostUndoSnapshots.at (revision).self;
    redoTrail.clear();
    return stored;
}

PluginHistory::ImagePointer PluginHistory::storeCurrentRevision (int revision, const HistoryImage& image)
{
    if (revision < 0 || revision > maximumRevision || image.isEmpty())
        return {};

    auto copy = std::make_shared<const HistoryImage> (image);
    ReleasedImages released;
    const std::scoped_lock scope (mutex);
    std::optional<std::uint64_t> keptIssue;
    RevisionIssue previous;

    // Storing 9 again while 9 is current keeps its issue and predecessor, so the undo chain
    // through it stays whole. If the number differs or the current snapshot has been evicted,
    // `previous` stays at revision -1 and a new chain starts here.
    if (const auto* existing = findIssueLocked (current); existing != nullptr && current.revision == revision)
    {
        keptIssue = existing->self.issue;
        previous = existing->previous;
    }

    auto stored = storeLocked (revision, std::move (copy), previous, keptIssue, released);
    current = hostUndoSnapshots.at (revision).self;
    return stored;
}

PluginHistory::ImagePointer PluginHistory::adoptRestoredRevision (int revision, const HistoryImage& image, bool fromHostSetRevision)
{
    if (revision < 0 || revision > maximumRevision || image.isEmpty())
        return {};

    auto copy = std::make_shared<const HistoryImage> (image);
    ReleasedImages released;
    const std::scoped_lock scope (mutex);
    std::optional<std::uint64_t> keptIssue;
    auto previous = current;
    const auto existing = hostUndoSnapshots.find (revision);
    const auto sameAsCurrent = existing != hostUndoSnapshots.end() && existing->second.self == current;

    // The issue must survive a host-set restore, because later snapshots name it as their
    // `previous` and the redo trail compares by it. A fresh issue would cut those links and the
    // next host undo or redo would be judged unrelated.
    if (existing != hostUndoSnapshots.end() && (fromHostSetRevision || sameAsCurrent))
    {
        keptIssue = existing->second.self.issue;
        previous = existing->second.previous;
    }
    else
    {
        redoTrail.clear();
    }

    auto stored = storeLocked (revision, std::move (copy), previous, keptIssue, released);
    // This is the step that moves the current revision down or up after an accepted host undo or
    // redo.
    current = hostUndoSnapshots.at (revision).self;
    return stored;
}

PluginHistory::HostRevisionLookup PluginHistory::lookUpHostSetRevision (int revision)
{
    const std::scoped_lock scope (mutex);
    const auto found = hostUndoSnapshots.find (revision);

    if (found == hostUndoSnapshots.end() || ! isUsable (found->second.image.get()))
    {
        // The host and the plug-in now disagree on where they stand: a later value on the trail
        // could as well name an older use of its number.
        redoTrail.clear();
        return {};
    }

    const auto& target = found->second;
    std::vector<RevisionIssue> walked;

    // An undo: the revision lies on the chain below the current one.
    for (const auto* step = findIssueLocked (current); step != nullptr; step = findIssueLocked (step->previous))
    {
        walked.push_back (step->self);

        if (step->previous.revision == revision)
        {
            // The chain names this number, but the snapshot now stored under it has another issue:
            // the number was given to a different state in the meantime.
            if (step->previous != target.self)
            {
                redoTrail.clear();
                return { HostRevisionVerdict::unrelated, {} };
            }

            // The walk collects from the current revision downwards, while the trail lists the
            // nearest first. With the chain 5, 4, 3 and the host setting 3, `walked` is 5, 4 and
            // the trail gains 4, 5 at its front.
            std::reverse (walked.begin(), walked.end());
            redoTrail.insert (redoTrail.begin(), walked.begin(), walked.end());
            return { HostRevisionVerdict::accepted, target.image };
        }
    }

    // A redo: the revision is one a host undo stepped down from.
    for (std::size_t i = 0; i < redoTrail.size(); ++i)
        if (redoTrail[i].revision == revision)
        {
            // The number was reused since the undo, so this falls through to the unrelated result
            // below.
            if (redoTrail[i] != target.self)
                break;

            // The entry reached goes as well as those before it, since it is about to become
            // current. With the trail at 4, 5, a redo to 4 leaves 5, and a jump straight to 5
            // leaves it empty.
            redoTrail.erase (redoTrail.begin(), redoTrail.begin() + static_cast<std::ptrdiff_t> (i) + 1);
            return { HostRevisionVerdict::accepted, target.image };
        }

    redoTrail.clear();
    return { HostRevisionVerdict::unrelated, {} };
}

bool PluginHistory::hasSnapshot (int revision) const
{
    const std::scoped_lock scope (mutex);
    return hostUndoSnapshots.contains (revision);
}

// The returned pointer shares ownership, so the image stays valid for the caller even if the
// snapshot is evicted right afterwards.
PluginHistory::ImagePointer PluginHistory::getSnapshot (int revision) const
{
    const std::scoped_lock scope (mutex);
    const auto found = hostUndoSnapshots.find (revision);
    return found != hostUndoSnapshots.end() ? found->second.image : nullptr;
}

std::size_t PluginHistory::getSnapshotCount() const
{
    const std::scoped_lock scope (mutex);
    return hostUndoSnapshots.size();
}

std::size_t PluginHistory::getSnapshotBytes() const
{
    const std::scoped_lock scope (mutex);
    return hostUndoSnapshotBytes;
}

PluginHistory::RevisionIssue PluginHistory::getCurrentRevisionIssue() const
{
    const std::scoped_lock scope (mutex);
    return current;
}

void PluginHistory::associateRevisionWithNode (int revision, std::uint64_t nodeId)
{
    const std::scoped_lock scope (mutex);

    // The check keeps the map from naming a node that has been dropped. Several revisions may name
    // the same node.
    if (std::any_of (localHistory.begin(), localHistory.end(), [nodeId] (const auto& node) { return node.id == nodeId; }))
        hostRevisionToLocalNode[revision] = nodeId;
}

// Finds a snapshot only while its number still carries the wanted issue. The pointer leads into
// the map, so use it only under the mutex and before that entry is removed.
const PluginHistory::StoredSnapshot* PluginHistory::findIssueLocked (const RevisionIssue& wanted) const
{
    if (wanted.revision < 0)
        return nullptr;

    const auto found = hostUndoSnapshots.find (wanted.revision);
    return found != hostUndoSnapshots.end() && found->second.self == wanted ? &found->second : nullptr;
}

PluginHistory::ImagePointer PluginHistory::storeLocked (int revision, ImagePointer image, RevisionIssue previous,
                                                        std::optional<std::uint64_t> keptIssue, ReleasedImages& released)
{
    // The old entry must go first: emplace would not replace it, and its bytes would be counted
    // twice. Removing it also makes the number the youngest in the eviction order.
    if (hostUndoSnapshots.contains (revision))
        removeSnapshotLocked (revision, released);

    StoredSnapshot snapshot { image, { revision, keptIssue.value_or (0) }, previous };

    // Issues start at 1, so the 0 set above is just a placeholder until this line.
    if (! keptIssue)
        snapshot.self.issue = nextIssue();

    hostUndoSnapshotBytes += image->state.getSize();
    hostUndoSnapshots.emplace (revision, std::move (snapshot));
    hostUndoRevisionOrder.push_back (revision);
    evictSnapshotsLocked (released);
    return image;
}

void PluginHistory::evictSnapshotsLocked (ReleasedImages& released)
{
    // One snapshot stays even if it alone exceeds the byte limit. Three snapshots of 30,000,000
    // bytes exceed 67,108,864, so the oldest goes and 60,000,000 remain.
    while (hostUndoSnapshots.size() > 1
           && (hostUndoSnapshots.size() > limits.maximumSnapshots || hostUndoSnapshotBytes > limits.maximumSnapshotBytes))
    {
        const auto oldest = hostUndoRevisionOrder.front();
        removeSnapshotLocked (oldest, released);
        // Only the link goes; the local node stays in the history and can still be reached by the
        // editor's undo.
        hostRevisionToLocalNode.erase (oldest);
    }
}

void PluginHistory::removeSnapshotLocked (int revision, ReleasedImages& released)
{
    if (const auto found = hostUndoSnapshots.find (revision); found != hostUndoSnapshots.end())
    {
        // The size has to be read before the next line moves the pointer out.
        hostUndoSnapshotBytes -= found->second.image->state.getSize();
        released.push_back (std::move (found->second.image));
        hostUndoSnapshots.erase (found);
    }

    // Runs even when the map has no such entry, so a number left over in the order is cleared too
    // and the pruning loop cannot pick it again.
    hostUndoRevisionOrder.erase (std::remove (hostUndoRevisionOrder.begin(), hostUndoRevisionOrder.end(), revision),
                                 hostUndoRevisionOrder.end());
}

//==============================================================================
// Local history
void PluginHistory::addNodeAfterCursor (ImagePointer image, int revision)
{
    if (image == nullptr || image->isEmpty())
        return;

    ReleasedImages released;
    const std::scoped_lock scope (mutex);
    appendNodeLocked (std::move (image), revision, released);
}

void PluginHistory::appendNodeLocked (ImagePointer image, int revision, ReleasedImages& released)
{
    // With no valid cursor there is nothing to append after, so the history starts again from this
    // image.
    if (localHistory.empty() || localHistoryCursor >= localHistory.size())
    {
        for (auto& node : localHistory)
            released.push_back (std::move (node.image));

        localHistory.clear();
        localHistoryCursor = 0;
        localHistoryBytes = 0;
        hostRevisionToLocalNode.clear();
    }
    else
    {
        // With the cursor at index 2 of 5 nodes, those at 4 and 3 are dropped and the new one
        // takes index 3. Size and id must be read before the node is popped.
        while (localHistory.size() > localHistoryCursor + 1)
        {
            auto& newest = localHistory.back();
            localHistoryBytes -= newest.image->state.getSize();
            eraseNodeReferencesLocked (newest.id);
            released.push_back (std::move (newest.image));
            localHistory.pop_back();
        }
    }

    // The size is taken before `image` is moved into the node below.
    localHistoryBytes += image->state.getSize();
    const auto id = nextLocalHistoryNodeId++;
    localHistory.push_back ({ id, std::move (image) });
    localHistoryCursor = localHistory.size() - 1;

    if (revision >= 0)
        hostRevisionToLocalNode[revision] = id;

    pruneLocalHistoryLocked (released);
    generation.fetch_add (1, std::memory_order_acq_rel);
}

void PluginHistory::rebase (int revision, ImagePointer image)
{
    if (image == nullptr || image->isEmpty())
        return;

    ReleasedImages released;
    const std::scoped_lock scope (mutex);

    for (auto& node : localHistory)
        released.push_back (std::move (node.image));

    localHistory.clear();
    hostRevisionToLocalNode.clear();
    localHistoryBytes = image->state.getSize();
    // Ids go on counting through a rebase, so an id kept from before cannot name the new node.
    const auto id = nextLocalHistoryNodeId++;
    localHistory.push_back ({ id, std::move (image) });
    localHistoryCursor = 0;

    if (revision >= 0)
        hostRevisionToLocalNode[revision] = id;

    pruneLocalHistoryLocked (released);
    generation.fetch_add (1, std::memory_order_acq_rel);
}

void PluginHistory::eraseNodeReferencesLocked (std::uint64_t nodeId)
{
    // Searches by value because the map is keyed by revision and more than one revision can lead
    // to this node.
    std::erase_if (hostRevisionToLocalNode, [nodeId] (const auto& entry) { return entry.second == nodeId; });
}

void PluginHistory::pruneLocalHistoryLocked (ReleasedImages& released)
{
    // Each round recounts everything and removes at most one item, because what a removal frees
    // depends on which samples other images still share.
    for (;;)
    {
        std::set<juce::String> counted;
        std::uint64_t encodedBytes = 0, decodedBytes = 0;

        const auto count = [&] (const ImagePointer& image)
        {
            if (image == nullptr)
                return;

            for (const auto& asset : image->assets)
                if (asset != nullptr && counted.insert (sampleContentId (*asset)).second)
                {
                    encodedBytes += asset->getEncodedBytes().getSize();
                    // Both factors are widened to 64 bits before multiplying so that long samples
                    // do not overflow. Two channels of 48,000 frames count as 2 × 48,000 × 4 =
                    // 384,000 bytes.
                    decodedBytes += static_cast<std::uint64_t> (asset->getNumChannels())
                                  * static_cast<std::uint64_t> (asset->getNumFrames()) * 4u;
                }
        };

        for (const auto& entry : hostUndoSnapshots)
            count (entry.second.image);

        for (const auto& node : localHistory)
            count (node.image);

        const auto overBudget = encodedBytes > limits.maximumSampleEncodedBytes || decodedBytes > limits.maximumSampleDecodedBytes;

        if (! overBudget && localHistory.size() <= limits.maximumLocalNodes && localHistoryBytes <= limits.maximumLocalBytes)
            return;

        // Over the sample budget, host snapshots go before local nodes, but only those with a
        // sample the local history does not hold; dropping another would free no sample memory.
        if (overBudget && ! hostUndoRevisionOrder.empty())
        {
            std::set<juce::String> localSamples;

            for (const auto& node : localHistory)
                if (node.image != nullptr)
                    for (const auto& asset : node.image->assets)
                        if (asset != nullptr)
                            localSamples.insert (sampleContentId (*asset));

            const auto qualifies = [&] (int revision)
            {
                const auto found = hostUndoSnapshots.find (revision);

                // A number without a snapshot qualifies so that it is cleared from the order.
                if (found == hostUndoSnapshots.end())
                    return true;

                return std::any_of (found->second.image->assets.begin(), found->second.image->assets.end(),
                                    [&] (const auto& asset) { return asset != nullptr && ! localSamples.contains (sampleContentId (*asset)); });
            };

            // The order runs from oldest to youngest, so the oldest qualifying snapshot is chosen.
            const auto chosen = std::find_if (hostUndoRevisionOrder.begin(), hostUndoRevisionOrder.end(), qualifies);

            if (chosen != hostUndoRevisionOrder.end())
            {
                const auto revision = *chosen;
                removeSnapshotLocked (revision, released);
                hostRevisionToLocalNode.erase (revision);
                continue;
            }
        }

        // At least two nodes are kept, so the cursor still has a neighbour to undo or redo to,
        // even if a limit stays exceeded.
        if (localHistory.size() < 3)
            return;

        const auto after = localHistory.size() - 1 - localHistoryCursor;
        LocalHistoryNode removed;

        // The longer side of the cursor loses its far end, and a tie takes from the back. With 5
        // nodes and the cursor at 4 the front goes; with 3 nodes and the cursor at 1 the back
        // goes. The cursor's own node is not removed in either case.
        if (after < localHistoryCursor)
        {
            removed = std::move (localHistory.front());
            localHistory.pop_front();
            // Every index has shifted down by one, so this keeps the cursor on the same node.
            --localHistoryCursor;
        }
        else
        {
            removed = std::move (localHistory.back());
            localHistory.pop_back();
        }

        localHistoryBytes -= removed.image->state.getSize();
        eraseNodeReferencesLocked (removed.id);
        released.push_back (std::move (removed.image));
    }
}

// Gathers image pointers under the lock, compares without it because decoding can be slow, then
// confirms that the node found is still there before returning its id.
std::optional<std::uint64_t> PluginHistory::findMatchingNode (int revision, const HistoryImage& image) const
{
    const auto size = static_cast<int> (std::min<std::size_t> (image.state.getSize(), static_cast<std::size_t> (std::numeric_limits<int>::max())));
    ImagePointer snapshot, nodeImage;
    std::optional<std::uint64_t> named;
    std::vector<LocalHistoryNode> nodes;

    {
        const std::scoped_lock scope (mutex);

        if (const auto found = hostUndoSnapshots.find (revision); found != hostUndoSnapshots.end())
            snapshot = found->second.image;

        if (const auto found = hostRevisionToLocalNode.find (revision); found != hostRevisionToLocalNode.end())
        {
            named = found->second;

            for (const auto& node : localHistory)
                if (node.id == found->second)
                    nodeImage = node.image;
        }

        nodes.assign (localHistory.begin(), localHistory.end());
    }

    // Rechecks a result against the live history, which may have changed during the comparison.
    // For a node found through the revision map, the revision must still name it.
    const auto stillPresent = [this] (std::uint64_t id, const ImagePointer& expected, std::optional<int> namedBy)
    {
        const std::scoped_lock scope (mutex);

        if (namedBy)
        {
            const auto found = hostRevisionToLocalNode.find (*namedBy);

            if (found == hostRevisionToLocalNode.end() || found->second != id)
                return false;
        }

        return std::any_of (localHistory.begin(), localHistory.end(),
                            [&] (const auto& node) { return node.id == id && node.image == expected; });
    };

    // The direct route trusts the revision's node only if the snapshot and the node both match the
    // restored state. A non-null `nodeImage` implies that `named` is set.
    if (snapshot != nullptr && nodeImage != nullptr && historySnapshotsMatch (*snapshot, image.state.getData(), size)
        && historySnapshotsMatch (*nodeImage, image.state.getData(), size) && stillPresent (*named, nodeImage, revision))
        return named;

    const auto restored = decode (image);

    // The search by content needs a restored state that carries the revision itself, otherwise
    // nothing ties it to that number.
    if (restored == nullptr || ! carriesRevision (*restored, revision))
        return std::nullopt;

    std::optional<LocalHistoryNode> candidate;

    for (auto node = nodes.rbegin(); node != nodes.rend(); ++node)
    {
        if (! isUsable (node->image.get()))
            continue;

        // Equal bytes need no decoding, and the revision was already checked on the restored
        // state.
        auto matches = sameBytes (node->image->state, image.state);

        if (! matches)
        {
            const auto xml = decode (*node->image);
            // The revision is tested separately because historySnapshotsMatch ignores it.
            matches = xml != nullptr && carriesRevision (*xml, revision) && historySnapshotsMatch (*node->image, image.state.getData(), size);
        }

        if (! matches)
            continue;

        // Two matching nodes leave no way to tell which one is meant, so neither is returned.
        if (candidate)
            return std::nullopt;

        candidate = *node;
    }

    if (candidate && stillPresent (candidate->id, candidate->image, std::nullopt))
        return candidate->id;

    return std::nullopt;
}

bool PluginHistory::moveCursorToNode (std::uint64_t nodeId, int revision)
{
    ReleasedImages released;
    const std::scoped_lock scope (mutex);
    const auto found = std::find_if (localHistory.begin(), localHistory.end(), [nodeId] (const auto& node) { return node.id == nodeId; });

    if (found == localHistory.end())
        return false;

    localHistoryCursor = static_cast<std::size_t> (found - localHistory.begin());

    if (revision >= 0)
        hostRevisionToLocalNode[revision] = nodeId;

    generation.fetch_add (1, std::memory_order_acq_rel);
    // Pruning comes after the cursor has moved, so it spares the node just reached and measures
    // distance from there.
    pruneLocalHistoryLocked (released);
    return true;
}

// Only reports the neighbour and leaves the cursor alone; moveCursorToNode is what moves it.
std::optional<PluginHistory::NavigationTarget> PluginHistory::getNavigationTarget (int direction) const
{
    const std::scoped_lock scope (mutex);

    // An empty history is caught here too, since its cursor of 0 is not below a size of 0.
    if (localHistoryCursor >= localHistory.size() || (direction != -1 && direction != 1))
        return std::nullopt;

    if ((direction < 0 && localHistoryCursor == 0) || (direction > 0 && localHistoryCursor + 1 >= localHistory.size()))
        return std::nullopt;

    const auto& target = localHistory[direction < 0 ? localHistoryCursor - 1 : localHistoryCursor + 1];
    return NavigationTarget { localHistory[localHistoryCursor].id, target.id, target.image };
}

PluginHistory::ImagePointer PluginHistory::getCursorImage() const
{
    const std::scoped_lock scope (mutex);
    return localHistoryCursor < localHistory.size() ? localHistory[localHistoryCursor].image : nullptr;
}

PluginHistory::Position PluginHistory::getPosition() const
{
    // One lock covers all the fields, and the generation is raised only under this mutex, so the
    // values belong to the same moment. A node id of 0 means there is no node, as ids start at 1.
    const std::scoped_lock scope (mutex);
    Position position;
    position.nodeCount = localHistory.size();
    position.cursor = localHistoryCursor;
    position.cursorNodeId = localHistoryCursor < localHistory.size() ? localHistory[localHistoryCursor].id : 0;
    position.generation = generation.load (std::memory_order_acquire);
    return position;
}

std::size_t PluginHistory::getLocalBytes() const
{
    const std::scoped_lock scope (mutex);
    return localHistoryBytes;
}

// Lists the ids from oldest to newest, so an index here matches the cursor as long as the history
// has not changed.
std::vector<std::uint64_t> PluginHistory::getNodeIds() const
{
    const std::scoped_lock scope (mutex);
    std::vector<std::uint64_t> ids;

    for (const auto& node : localHistory)
        ids.push_back (node.id);

    return ids;
}

std::optional<std::uint64_t> PluginHistory::getNodeIdForRevision (int revision) const
{
    const std::scoped_lock scope (mutex);
    const auto found = hostRevisionToLocalNode.find (revision);
    return found != hostRevisionToLocalNode.end() ? std::optional { found->second } : std::nullopt;
}

// The images are moved out before the containers are cleared, so they are freed after the lock.
// The id, issue and revision counters keep their values, so later nodes and snapshots do not
// repeat an earlier id or issue.
void PluginHistory::clear()
{
    ReleasedImages released;
    const std::scoped_lock scope (mutex);

    for (auto& node : localHistory)
        released.push_back (std::move (node.image));

    for (auto& entry : hostUndoSnapshots)
        released.push_back (std::move (entry.second.image));

    localHistory.clear();
    hostUndoSnapshots.clear();
    hostUndoRevisionOrder.clear();
    hostRevisionToLocalNode.clear();
    redoTrail.clear();
    localHistoryCursor = 0;
    localHistoryBytes = 0;
    hostUndoSnapshotBytes = 0;
}
} // namespace quenova
