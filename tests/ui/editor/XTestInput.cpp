/*
 * Injects pointer, button and key events into the X server through a private display connection
 * opened at construction and closed at destruction. Moves, presses and releases each send one fake
 * event and then sync; clicks, drags and key taps are built from them. Without a display or XTest,
 * these calls do nothing.
 */
#include "ui/editor/XTestInput.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quenova::test
{
/** A connection of its own: the framework's is busy reading, and the events must reach the
    server before the test pumps the loop that reads them back. */
struct XTestInput::Connection
{
    Display* display = nullptr;
    bool hasXTest = false;
};

XTestInput::XTestInput() : connection (std::make_unique<Connection>())
{
    // A null name takes the display from the DISPLAY environment variable; on failure the pointer
    // stays null.
    connection->display = XOpenDisplay (nullptr);

    if (connection->display != nullptr)
    {
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        connection->hasXTest = XTestQueryExtension (connection->display, &eventBase, &errorBase, &major, &minor) != 0;
    }
}

XTestInput::~XTestInput()
{
    if (connection->display != nullptr)
        XCloseDisplay (connection->display);
}

bool XTestInput::isAvailable() const noexcept { return connection->display != nullptr && connection->hasXTest; }

void XTestInput::sync()
{
    // False keeps events already queued on this connection. There is no null check, so callers
    // test isAvailable() first.
    XSync (connection->display, False);
}

void XTestInput::moveTo (juce::Point<int> screenPosition)
{
    if (! isAvailable())
        return;

    // Screen -1 means the one the pointer is on.
    XTestFakeMotionEvent (connection->display, -1, screenPosition.x, screenPosition.y, CurrentTime);
    sync();
}

void XTestInput::press (Button button)
{
    if (! isAvailable())
        return;

    // The enum's values are X button numbers, so the cast needs no table.
    XTestFakeButtonEvent (connection->display, static_cast<unsigned int> (button), True, CurrentTime);
    sync();
}

void XTestInput::release (Button button)
{
    if (! isAvailable())
        return;

    XTestFakeButtonEvent (connection->display, static_cast<unsigned int> (button), False, CurrentTime);
    sync();
}

void XTestInput::click (juce::Point<int> screenPosition, Button button)
{
    moveTo (screenPosition);
    press (button);
    release (button);
}

void XTestInput::drag (juce::Point<int> from, juce::Point<int> to, int moves, Button button)
{
    moveTo (from);
    press (button);

    // Multiplying before dividing makes the last move land exactly on `to`: 0 to 10 in 3 moves
    // gives 3, 6, 10. Zero or negative `moves` counts as one.
    for (int i = 1; i <= juce::jmax (1, moves); ++i)
        moveTo (from + (to - from) * i / juce::jmax (1, moves));

    release (button);
}

void XTestInput::pressKey (unsigned long keySymbol)
{
    if (! isAvailable())
        return;

    // Gives 0 when no key carries the symbol. Modifiers aren't added: a shifted symbol needs Shift
    // held through pressKey.
    const auto code = XKeysymToKeycode (connection->display, static_cast<KeySym> (keySymbol));

    if (code != 0)
        XTestFakeKeyEvent (connection->display, code, True, CurrentTime);

    sync();
}

void XTestInput::releaseKey (unsigned long keySymbol)
{
    if (! isAvailable())
        return;

    const auto code = XKeysymToKeycode (connection->display, static_cast<KeySym> (keySymbol));

    if (code != 0)
        XTestFakeKeyEvent (connection->display, code, False, CurrentTime);

    sync();
}

void XTestInput::tapKey (unsigned long keySymbol)
{
    pressKey (keySymbol);
    releaseKey (keySymbol);
}
} // namespace quenova::test
