/*
 * Has the X server copy one client's requests and replies to a separate connection, and tallies
 * them there. The constructor sets up the record context and starts a thread that sits in
 * XRecordEnableContext; intercept runs on that thread and bumps atomic counters, which counts()
 * copies out for the caller. Two such snapshots are subtracted to get an interval, and
 * describeRequests turns that into named rates. If a checked setup step fails, `recording` stays
 * null and the readers return zeros or empty text.
 */
#include "XRequestCounter.h"

// Compiled on its own (never in a batch): Xlib's macros (None, Status...) would break the files
// that follow it.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

/*  Implementation notes

    RECORD hands the recorded protocol to a connection that does nothing else while the context is
    enabled: XRecordEnableContext blocks in it until another connection disables the context, so
    the data connection lives on the recording thread and a second one controls it. The counted
    client is named by a window it created; the server resolves that to the client.
*/

namespace quenova::bench
{
// Lives on the heap so that its address, which the recording thread holds, stays the same when
// ownership moves into `recording`. The destructor copes with a half-built object: null displays,
// no context, no thread.
struct XRequestCounter::Recording
{
    Display* control = nullptr;
    Display* data = nullptr;
    XRecordContext context = 0;
    std::thread thread;
    std::array<std::atomic<std::uint64_t>, 256> requestsByMajorOpcode {};
    std::atomic<std::uint64_t> roundTrips { 0 };
    // Filled before the thread starts and not changed afterwards, so it needs no lock.
    std::map<int, juce::String> extensionNames;

    // Runs on the recording thread. The first byte of a request is its major opcode, and the first
    // byte of a server message tells a reply from other kinds. A byte cannot exceed 255, so it
    // fits the 256 counters without a check. Relaxed order is enough because the counters guard no
    // other data.
    static void intercept (XPointer closure, XRecordInterceptData* recorded)
    {
        auto& self = *reinterpret_cast<Recording*> (closure);

        if (recorded->data != nullptr && recorded->data_len > 0)
        {
            if (recorded->category == XRecordFromClient)
                self.requestsByMajorOpcode[recorded->data[0]].fetch_add (1, std::memory_order_relaxed);
            else if (recorded->category == XRecordFromServer && recorded->data[0] == X_Reply)
                self.roundTrips.fetch_add (1, std::memory_order_relaxed);
        }

        // The callback owns the data block, so it is freed for every category, including those
        // that carry no bytes and count nothing.
        XRecordFreeData (recorded);
    }

    // The server assigns extension opcodes at run time, so their names have to be asked for
    // instead of being kept in a fixed table.
    void nameExtensions()
    {
        int count = 0;
        auto** names = XListExtensions (control, &count);

        for (int i = 0; i < count; ++i)
        {
            int major = 0, firstEvent = 0, firstError = 0;

            if (XQueryExtension (control, names[i], &major, &firstEvent, &firstError))
                extensionNames[major] = names[i];
        }

        XFreeExtensionList (names);
    }

    // Extensions come from the map; core requests come from Xlib's error database, where opcode 38
    // reads "X_QueryPointer" and is returned as "QueryPointer". An opcode found in neither gives
    // an empty string.
    juce::String nameOf (int majorOpcode) const
    {
        if (const auto found = extensionNames.find (majorOpcode); found != extensionNames.end())
            return found->second;

        char text[64] {};
        const auto key = juce::String (majorOpcode);
        XGetErrorDatabaseText (control, "XRequest", key.toRawUTF8(), key.toRawUTF8(), text, sizeof (text));
        return juce::String (text).fromFirstOccurrenceOf ("X_", false, false);
    }

    // The order matters. The data connection is blocked, so the control connection ends the
    // recording, and XSync pushes that request out of Xlib's buffer before the join waits on it.
    // The context is freed and the displays closed once the thread no longer uses them.
    ~Recording()
    {
        if (thread.joinable())
        {
            XRecordDisableContext (control, context);
            XSync (control, False);
            thread.join();
        }

        if (context != 0)
            XRecordFreeContext (control, context);

        for (auto* display : { data, control })
            if (display != nullptr)
                XCloseDisplay (display);
    }
};

// Everything is built in `made` and handed over at the end. An early return destroys `made`, which
// closes whichever connections did open.
XRequestCounter::XRequestCounter (void* nativeWindow)
{
    auto made = std::make_unique<Recording>();
    made->control = XOpenDisplay (nullptr);
    made->data = XOpenDisplay (nullptr);
    int major = 0, minor = 0;

    if (nativeWindow == nullptr || made->control == nullptr || made->data == nullptr
        || ! XRecordQueryVersion (made->control, &major, &minor))
        return;

    // Core opcodes are 1 to 127 and extension opcodes 128 to 255, the latter with every minor
    // opcode. Events and errors are not asked for.
    auto* range = XRecordAllocRange();
    range->core_requests = { 1, 127 };
    range->core_replies = { 1, 127 };
    range->ext_requests = { { 128, 255 }, { 0, 65535 } };
    range->ext_replies = { { 128, 255 }, { 0, 65535 } };
    // The handle's value is itself the window id; it is not an address to read from.
    XRecordClientSpec client = static_cast<XRecordClientSpec> (reinterpret_cast<juce::pointer_sized_uint> (nativeWindow));
    made->context = XRecordCreateContext (made->control, 0, &client, 1, &range, 1);
    XFree (range);
    // The two connections are separate streams, so the server must have processed the creation
    // before the data connection names the context.
    XSync (made->control, False);

    if (made->context == 0)
        return;

    made->nameExtensions();
    auto* recordingState = made.get();
    made->thread = std::thread ([recordingState]
    {
        XRecordEnableContext (recordingState->data, recordingState->context, &Recording::intercept,
                              reinterpret_cast<XPointer> (recordingState));
    });
    recording = std::move (made);
}

XRequestCounter::~XRequestCounter() = default;

bool XRequestCounter::isRecording() const noexcept
{
    return recording != nullptr;
}

// Each counter is loaded on its own while the thread may still be adding, so a snapshot is not one
// exact instant across all of them.
XRequestCounter::Counts XRequestCounter::counts() const noexcept
{
    Counts now;

    if (recording == nullptr)
        return now;

    for (std::size_t i = 0; i < now.requestsByMajorOpcode.size(); ++i)
        now.requestsByMajorOpcode[i] = recording->requestsByMajorOpcode[i].load (std::memory_order_relaxed);

    now.roundTrips = recording->roundTrips.load (std::memory_order_relaxed);
    return now;
}

std::uint64_t XRequestCounter::Counts::requests() const noexcept
{
    std::uint64_t total = 0;

    for (auto count : requestsByMajorOpcode)
        total += count;

    return total;
}

// `earlier` must be the older snapshot of the same counter; the values are unsigned, so swapped
// operands would wrap to huge numbers.
XRequestCounter::Counts XRequestCounter::Counts::operator- (const Counts& earlier) const noexcept
{
    Counts difference;

    for (std::size_t i = 0; i < requestsByMajorOpcode.size(); ++i)
        difference.requestsByMajorOpcode[i] = requestsByMajorOpcode[i] - earlier.requestsByMajorOpcode[i];

    difference.roundTrips = roundTrips - earlier.roundTrips;
    return difference;
}

// With 81 requests of a kind over 10 seconds, the rate reads 8.1. Kinds with equal counts come in
// no fixed order, and a `maximumKinds` of 0 gives an empty string.
juce::String XRequestCounter::describeRequests (const Counts& counted, double seconds, int maximumKinds) const
{
    if (recording == nullptr || seconds <= 0.0)
        return {};

    std::vector<std::pair<std::uint64_t, int>> kinds;

    for (int opcode = 0; opcode < static_cast<int> (counted.requestsByMajorOpcode.size()); ++opcode)
        if (const auto count = counted.requestsByMajorOpcode[static_cast<std::size_t> (opcode)]; count > 0)
            kinds.emplace_back (count, opcode);

    std::sort (kinds.begin(), kinds.end(), [] (const auto& a, const auto& b) { return a.first > b.first; });
    juce::StringArray parts;

    for (const auto& [count, opcode] : kinds)
    {
        if (parts.size() >= maximumKinds)
            break;

        parts.add (recording->nameOf (opcode) + " " + juce::String (static_cast<double> (count) / seconds, 1));
    }

    return parts.joinIntoString (", ");
}
} // namespace quenova::bench
