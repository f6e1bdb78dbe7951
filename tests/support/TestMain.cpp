#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdio>

namespace
{
/** Turns a JUCE assertion raised while a test runs into a failure of that test: the test
    build logs assertions through juce::Logger instead of only printing them.
*/
class AssertionsFailTests final : public juce::Logger
{
    void logMessage (const juce::String& message) override
    {
        const bool isAssertion = message.startsWith ("JUCE Assertion failure");
        const bool inTest = ::testing::UnitTest::GetInstance()->current_test_info() != nullptr;

        if (isAssertion && inTest)
            ADD_FAILURE() << message;
        else
            std::fprintf (stderr, "%s\n", message.toRawUTF8());
    }
};
} // namespace

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // The main thread is the message thread, as in a host.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    AssertionsFailTests assertionLogger;
    juce::Logger::setCurrentLogger (&assertionLogger);

    const int result = RUN_ALL_TESTS();

    juce::Logger::setCurrentLogger (nullptr);
    return result;
}
