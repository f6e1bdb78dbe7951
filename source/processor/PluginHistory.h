#pragma once

#include "processor/HistoryImage.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quenova
{
/** The plug-in's undo history: the local history the editor's undo and redo walk, and the
    snapshots the host's undo reaches through the `stateRevision` parameter, each under its
    revision number.

    Revisions are 16-bit numbers the host keeps in its own undo list; a number is handed out again
    once its snapshot is gone. So that an old host entry cannot restore an unrelated state that
    now carries its number, every stored snapshot also carries an issue number (never reused) and
    the revision and issue of the snapshot that was current before it. A revision the host sets is
    accepted only when it lies on that chain below the current revision (an undo) or on the trail
    of revisions a host undo left above it (a redo).

    Threads: any. One mutex guards everything but the revision counter and the generation, which
    are atomics; images it drops are freed after it is released. Images are immutable once held.
*/
class PluginHistory
{
public:
    using ImagePointer = std::shared_ptr<const HistoryImage>;
    using ReleasedImages = std::vector<ImagePointer>;

    static constexpr int maximumRevision = 65535;

    struct Limits
    {
        std::size_t maximumSnapshots = 256;
        std::size_t maximumSnapshotBytes = 67108864;
        std::size_t maximumLocalNodes = 256;
        std::size_t maximumLocalBytes = 67108864;
        std::uint64_t maximumSampleEncodedBytes = 536870912;
        std::uint64_t maximumSampleDecodedBytes = 1073741824;
    };

    struct LocalHistoryNode
    {
        std::uint64_t id = 0;
        ImagePointer image;
    };

    /** One revision as it was handed out: its number and its issue (never reused). */
    struct RevisionIssue
    {
        int revision = -1;
        std::uint64_t issue = 0;

        bool operator== (const RevisionIssue&) const = default;
    };

    /** What the editor reads to enable undo and redo. */
    struct Position
    {
        std::size_t nodeCount = 0;
        std::size_t cursor = 0;
        std::uint64_t cursorNodeId = 0;
        std::uint64_t generation = 0;

        bool canUndo() const noexcept { return cursor > 0 && cursor < nodeCount; }
        bool canRedo() const noexcept { return cursor + 1 < nodeCount; }
    };

    /** The neighbour of the cursor an undo or redo step would restore. */
    struct NavigationTarget
    {
        std::uint64_t fromNodeId = 0;
        std::uint64_t targetNodeId = 0;
        ImagePointer image;
    };

    enum class HostRevisionVerdict
    {
        accepted,
        noSnapshot,   // evicted or never stored here
        unrelated     // the number is stored, but not for the entry the host undoes or redoes
    };

    struct HostRevisionLookup
    {
        HostRevisionVerdict verdict = HostRevisionVerdict::noSnapshot;
        ImagePointer image;
    };

    PluginHistory() = default;
    explicit PluginHistory (Limits limitsToUse) : limits (limitsToUse) {}

    //==============================================================================
    // Revisions and host snapshots

    /** The next revision (1..65535, wrapping to 1) that is not `excluded` and holds no snapshot;
        after 65536 tries, the next one whatever it holds. Concurrent callers never share one. */
    int nextAvailableRevision (int excluded);
    /** Raises the counter to `revision` when it is lower; it is never lowered. */
    void raiseRevisionCounter (int revision) noexcept;

    /** A new revision made current: stored with a fresh issue, after the current one. Empty when
        refused (revision out of range, empty image). Clears the redo trail. */
    ImagePointer publishRevision (int revision, const HistoryImage&);
    /** Stores the image under the current revision `revision`, keeping its place in the chain
        when it is the current one; else it becomes current with a fresh issue. */
    ImagePointer storeCurrentRevision (int revision, const HistoryImage&);
    /** A restored state's revision: the snapshot of a host-set revision keeps its identity; any
        other restore makes `revision` current with a fresh issue after the previous current one
        and clears the redo trail. */
    ImagePointer adoptRestoredRevision (int revision, const HistoryImage&, bool fromHostSetRevision);

    /** Judges a revision the host set against the current one (see the class comment); an
        accepted undo or redo moves the redo trail. */
    HostRevisionLookup lookUpHostSetRevision (int revision);

    bool hasSnapshot (int revision) const;
    ImagePointer getSnapshot (int revision) const;
    std::size_t getSnapshotCount() const;
    std::size_t getSnapshotBytes() const;
    RevisionIssue getCurrentRevisionIssue() const;

    /** Makes `revision` name the node `nodeId`, when that node is still in the local history. */
    void associateRevisionWithNode (int revision, std::uint64_t nodeId);

    //==============================================================================
    // Local history

    /** Drops the redo tail, appends the image after the cursor (named by `revision` when it is 0
        or above), prunes and raises the generation. Empty images are ignored. */
    void addNodeAfterCursor (ImagePointer image, int revision);
    /** One node holding the image, named by `revision`. Empty images are ignored. */
    void rebase (int revision, ImagePointer image);
    /** The node that matches the restored state `image` reached through `revision`, if the
        history holds exactly one. */
    std::optional<std::uint64_t> findMatchingNode (int revision, const HistoryImage& image) const;
    /** Moves the cursor to the node, names it by `revision` (when 0 or above), prunes and raises
        the generation; false when the node is gone. */
    bool moveCursorToNode (std::uint64_t nodeId, int revision);

    std::optional<NavigationTarget> getNavigationTarget (int direction) const;
    ImagePointer getCursorImage() const;
    Position getPosition() const;
    std::uint64_t getGeneration() const noexcept { return generation.load (std::memory_order_acquire); }
    std::size_t getLocalBytes() const;
    std::vector<std::uint64_t> getNodeIds() const;
    std::optional<std::uint64_t> getNodeIdForRevision (int revision) const;

    /** Frees everything (the processor's destructor). */
    void clear();

    //==============================================================================
    /** The two states are the same apart from their `hostUndoRevision`. */
    static bool historySnapshotsMatch (const HistoryImage&, const void* data, int sizeBytes);
    /** Usable for a restore: 1 to 2,147,483,647 bytes. */
    static bool isUsable (const HistoryImage*) noexcept;

    /** Tests only. */
    void setRevisionCounterForTest (int value) noexcept { revisionCounter.store (value); }

private:
    struct StoredSnapshot
    {
        ImagePointer image;
        RevisionIssue self;
        RevisionIssue previous;
    };

    ImagePointer storeLocked (int revision, ImagePointer image, RevisionIssue previous, std::optional<std::uint64_t> keptIssue,
                              ReleasedImages& released);
    void evictSnapshotsLocked (ReleasedImages& released);
    void removeSnapshotLocked (int revision, ReleasedImages& released);
    void appendNodeLocked (ImagePointer image, int revision, ReleasedImages& released);
    void pruneLocalHistoryLocked (ReleasedImages& released);
    void eraseNodeReferencesLocked (std::uint64_t nodeId);
    const StoredSnapshot* findIssueLocked (const RevisionIssue&) const;
    std::uint64_t nextIssue() noexcept { return ++issueCounter; }

    const Limits limits {};
    std::atomic<int> revisionCounter { 0 };
    std::atomic<std::uint64_t> generation { 0 };

    mutable std::mutex mutex;
    std::deque<LocalHistoryNode> localHistory;
    std::size_t localHistoryCursor = 0;
    std::size_t localHistoryBytes = 0;
    std::uint64_t nextLocalHistoryNodeId = 1;
    std::unordered_map<int, StoredSnapshot> hostUndoSnapshots;
    std::deque<int> hostUndoRevisionOrder;
    std::size_t hostUndoSnapshotBytes = 0;
    std::unordered_map<int, std::uint64_t> hostRevisionToLocalNode;
    RevisionIssue current;
    /** Revisions a host undo stepped down from, nearest first: what a host redo may set. */
    std::vector<RevisionIssue> redoTrail;
    std::uint64_t issueCounter = 0;
};
} // namespace quenova
