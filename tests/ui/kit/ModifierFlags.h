#pragma once

namespace quenova::test
{
/** JUCE's raw modifier flags, as the tests combine them into the events they send. `macCommand`
    is the Mac's command flag: on Linux JUCE's commandModifier is the Ctrl flag. */
namespace flags
{
constexpr int shift = 1;
constexpr int ctrl = 2;
constexpr int alt = 4;
constexpr int macCommand = 8;
constexpr int left = 16;
constexpr int right = 32;
constexpr int middle = 64;
constexpr int back = 128;
constexpr int forward = 256;
} // namespace flags
} // namespace quenova::test
