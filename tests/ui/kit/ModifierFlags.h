#pragma once

namespace quenova::test
{
/** JUCE's raw modifier flags, as the tests combine them into the events they send. `macCommandKey`
    is the Mac's command flag: on Linux JUCE's commandModifier is the Ctrl flag. */
namespace flags
{
constexpr int shiftKey = 1;
constexpr int ctrlKey = 2;
constexpr int altKey = 4;
constexpr int macCommandKey = 8;
constexpr int leftButton = 16;
constexpr int rightButton = 32;
constexpr int middleButton = 64;
constexpr int backButton = 128;
constexpr int forwardButton = 256;
} // namespace flags
} // namespace quenova::test
