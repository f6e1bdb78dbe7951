#include "support/FixtureBundles.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

// The test programs find the bundles they load from their own folder, so that they run by hand
// from anywhere and their compile commands hold no path of the checkout.

namespace quenova::test
{
TEST (FixtureBundles, AreFoundBesideTheProgramWhateverTheWorkingDirectory)
{
    const auto previousDirectory = juce::File::getCurrentWorkingDirectory();
    ASSERT_TRUE (juce::File::getSpecialLocation (juce::File::tempDirectory).setAsCurrentWorkingDirectory());
    const juce::File bundles[] = { juce::File (sequencerBundle()), juce::File (sequencerProbeBundle()),
                                   juce::File (testInstrumentBundle()), juce::File (testInstrumentNoMidiBundle()),
                                   juce::File (busGrowthInstrumentBundle()) };
    previousDirectory.setAsCurrentWorkingDirectory();

    for (const auto& bundle : bundles)
        EXPECT_TRUE (bundle.getChildFile ("Contents").isDirectory()) << bundle.getFullPathName();
}

TEST (FixtureBundles, AMissingBundleFailsTheTestNamingIt)
{
    EXPECT_NONFATAL_FAILURE (bundleBesideTestProgram ("No Such Fixture.vst3"), "No Such Fixture.vst3 is missing");
}
} // namespace quenova::test
