#include <juce_audio_devices/juce_audio_devices.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

// The Standalone app plays through the framework's device manager with its default device types:
// what a manager offers here is what the app's Audio/MIDI settings offer.

namespace quenova
{
namespace
{
juce::AudioIODeviceType* findDeviceType (juce::AudioDeviceManager& devices, const juce::String& name)
{
    for (auto* type : devices.getAvailableDeviceTypes())
        if (type->getTypeName() == name)
            return type;

    return nullptr;
}

/** JACK clients made meanwhile look for the server of this name. */
class ScopedJackServerName
{
public:
    explicit ScopedJackServerName (const char* name)
    {
        if (const auto* current = std::getenv (variable))
            previous = current;

        ::setenv (variable, name, 1);
    }

    ~ScopedJackServerName()
    {
        if (previous.has_value())
            ::setenv (variable, previous->c_str(), 1);
        else
            ::unsetenv (variable);
    }

private:
    static constexpr const char* variable = "JACK_DEFAULT_SERVER";
    std::optional<std::string> previous;
};
} // namespace

#if JUCE_LINUX
TEST (StandaloneAudioDevices, OfferJackBesideAlsa)
{
    juce::AudioDeviceManager devices;

    EXPECT_NE (findDeviceType (devices, "ALSA"), nullptr);
    EXPECT_NE (findDeviceType (devices, "JACK"), nullptr);
}

TEST (StandaloneAudioDevices, WithoutAJackServerJackOffersNoDevice)
{
    const ScopedJackServerName absentServer ("quenova-test-no-such-server");
    juce::AudioDeviceManager devices;
    auto* jack = findDeviceType (devices, "JACK");
    ASSERT_NE (jack, nullptr);

    // The app looks at every type when it starts: without a server JACK offers nothing, and the
    // look returns at once.
    jack->scanForDevices();
    EXPECT_TRUE (jack->getDeviceNames (false).isEmpty());
    EXPECT_TRUE (jack->getDeviceNames (true).isEmpty());
}
#endif
} // namespace quenova
