/*
 * Checks how mouse, key and scroll activity aimed at a hosted editor becomes paired begin and end
 * calls. Input goes in two ways: events handed to handleEvent(), judged by window, position and
 * button, and poll(), which compares the state from an injected pointer reader with what it saw
 * before. Both report through one callback, which the fixture records as "down" or "up". The tests
 * feed input and then empty that record with take(), so an expectation covers just the calls since
 * the previous one.
 */
#include "hosting/HostedEditorInteractionMonitor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenova
{
namespace
{
using Monitor = HostedEditorInteractionMonitor;
using Type = Monitor::EventType;
using Window = Monitor::EventWindow;

/** A top-level window of 400 x 300 whose editor area is (100, 50, 200, 100), with the callbacks
    the monitor made, "down" and "up".
*/
class HostedEditorInteractionMonitorTest : public ::testing::Test
{
protected:
    HostedEditorInteractionMonitorTest()
    {
        // With the window's origin at (0, 0), window coordinates and polled screen positions are
        // the same numbers, so (150, 60) lies inside the editor for both kinds of input.
        window.setBounds (0, 0, 400, 300);
        window.addAndMakeVisible (editor);
        editor.setBounds (100, 50, 200, 100);
    }

    std::unique_ptr<Monitor> makeMonitor (Monitor::PointerReader reader = nullptr)
    {
        return std::make_unique<Monitor> (editor, [this] (bool begins) { calls.push_back (begins ? "down" : "up"); },
                                          std::move (reader), false);
    }

    std::vector<std::string> take() { return std::exchange (calls, {}); }

    juce::Component window, editor;
    std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

TEST_F (HostedEditorInteractionMonitorTest, NativeEventsAreJudgedByWindowAreaAndButton)
{
    // The editor spans x from 100 to 299 and y from 50 to 149. In the row for the right and bottom
    // edges each press misses by one coordinate alone: (300, 149) is too far right, (299, 150) too
    // far down.
    const struct
    {
        const char* why;
        std::vector<Monitor::Event> events;
        Calls expected;
    } rows[] = {
        { "a press inside the area, released", { { Type::mouseDown, 0, { 150, 60 }, Window::watched }, { Type::mouseUp, 0, { 0, 0 }, Window::other } }, { "down", "up" } },
        { "left and top edges are inside", { { Type::mouseDown, 1, { 100, 50 }, Window::watched }, { Type::mouseUp, 1, {}, Window::watched } }, { "down", "up" } },
        { "right and bottom edges are outside", { { Type::mouseDown, 0, { 300, 149 }, Window::watched }, { Type::mouseDown, 0, { 299, 150 }, Window::watched } }, {} },
        { "outside the area in the same window", { { Type::mouseDown, 0, { 20, 20 }, Window::watched } }, {} },
        { "another window", { { Type::mouseDown, 0, { 150, 60 }, Window::other }, { Type::keyDown, 0, {}, Window::other } }, {} },
        { "a release of another button is ignored", { { Type::mouseDown, 0, { 150, 60 }, Window::watched }, { Type::mouseUp, 2, {}, Window::watched } }, { "down" } },
        { "nothing counts while a button is held", { { Type::mouseDown, 0, { 150, 60 }, Window::watched }, { Type::keyDown, 0, {}, Window::watched }, { Type::mouseDown, 1, { 150, 60 }, Window::watched } }, { "down" } },
        { "a key press is a whole gesture", { { Type::keyDown, 0, {}, Window::watched } }, { "down", "up" } },
        { "so is a scroll", { { Type::scrollWheel, 0, { 5, 5 }, Window::watched } }, { "down", "up" } },
        { "a child window's press ends with the same button", { { Type::mouseDown, 2, { 999, 999 }, Window::child }, { Type::mouseUp, 0, {}, Window::child }, { Type::mouseUp, 2, {}, Window::child } }, { "down", "up" } },
        { "a release without a press", { { Type::mouseUp, 0, {}, Window::watched } }, {} },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        // Some rows end with a button still held, so a monitor shared between rows would carry
        // that press into the next one.
        auto monitor = makeMonitor();

        for (const auto& event : row.events)
            monitor->handleEvent (event);

        EXPECT_EQ (take(), row.expected);
    }
}

TEST_F (HostedEditorInteractionMonitorTest, PollingTurnsButtonChangesOverTheEditorIntoGestures)
{
    std::optional<Monitor::PointerState> pointer = Monitor::PointerState { 0, { 150, 60 } };
    auto monitor = makeMonitor ([&pointer] { return pointer; });

    // This poll records that no button is down. A button found held by the very first poll begins
    // nothing, as the next test shows, so the press must come later.
    monitor->poll();
    EXPECT_TRUE (take().empty());

    pointer->buttons = 1;
    monitor->poll();
    monitor->poll();   // still held: no second gesture
    EXPECT_EQ (take(), Calls { "down" });

    pointer->buttons = 1 | 2;
    pointer->screenPosition = { 10, 10 };
    monitor->poll();
    // The buttons are a bit mask: going from 3 to 2 releases bit 1, which began the gesture, while
    // bit 2 stays held.
    pointer->buttons = 2;
    monitor->poll();   // the release of the button that began it ends it, wherever the pointer is
    EXPECT_EQ (take(), Calls { "up" });

    pointer->buttons = 0;
    monitor->poll();
    pointer->buttons = 4;   // pressed outside the editor
    monitor->poll();
    pointer->buttons = 0;
    monitor->poll();
    EXPECT_TRUE (take().empty());

    pointer.reset();   // the pointer cannot be read
    monitor->poll();
    EXPECT_TRUE (take().empty());
}

TEST_F (HostedEditorInteractionMonitorTest, AButtonAlreadyHeldWhenWatchingStartsBeginsNothing)
{
    std::optional<Monitor::PointerState> pointer = Monitor::PointerState { 1, { 150, 60 } };
    auto monitor = makeMonitor ([&pointer] { return pointer; });

    monitor->poll();
    // The release is silent too, so the owner gets no end without a begin.
    pointer->buttons = 0;
    monitor->poll();
    EXPECT_TRUE (take().empty());
}

TEST_F (HostedEditorInteractionMonitorTest, AnEmptyMonitorAndADeletedCallbackDoNothing)
{
    auto empty = makeMonitor();
    empty->poll();

    // Calling an empty std::function throws, so this key press, otherwise a whole gesture, must be
    // dropped before the callback is reached.
    Monitor withoutCallback (editor, nullptr, nullptr, false);
    withoutCallback.handleEvent ({ Type::keyDown, 0, {}, Window::watched });
    EXPECT_TRUE (take().empty());

    // The platform's own monitor can be made and dropped here, with or without a display.
    Monitor platform (editor, [] (bool) {});
}
} // namespace
} // namespace quenova
