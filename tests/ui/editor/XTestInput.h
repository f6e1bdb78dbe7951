#pragma once

#include <juce_graphics/juce_graphics.h>

#include <memory>

namespace quenova::test
{
/** Real input on the X display through the XTest extension: the server moves its pointer, presses
    buttons and keys, and delivers the events to whichever window is under the pointer or holds
    the focus, as it does a user's. Nothing here calls a view.

    Each call sends its events and waits until the server has handled them (XSync); the test then
    pumps the message loop, where the windows' owners read them. Coordinates are the screen's
    physical pixels. Message thread of the test program.
*/
class XTestInput
{
public:
    XTestInput();
    ~XTestInput();

    XTestInput (const XTestInput&) = delete;
    XTestInput& operator= (const XTestInput&) = delete;

    /** Whether the display answered and offers XTest. */
    bool isAvailable() const noexcept;

    enum class Button
    {
        left = 1,
        middle = 2,
        right = 3,
        wheelUp = 4,
        wheelDown = 5
    };

    void moveTo (juce::Point<int> screenPosition);
    void press (Button);
    void release (Button);
    /** Moves there, then presses and releases the button. */
    void click (juce::Point<int> screenPosition, Button = Button::left);
    /** Presses at `from`, moves to `to` in `moves` even moves and releases there. */
    void drag (juce::Point<int> from, juce::Point<int> to, int moves, Button = Button::left);

    /** Presses and releases the key of `keySymbol` (an X keysym, e.g. XK_Return). */
    void tapKey (unsigned long keySymbol);
    void pressKey (unsigned long keySymbol);
    void releaseKey (unsigned long keySymbol);

private:
    struct Connection;
    void sync();

    std::unique_ptr<Connection> connection;
};
} // namespace quenova::test
