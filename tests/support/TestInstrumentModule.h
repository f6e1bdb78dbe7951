#pragma once

#include "support/FixtureBundles.h"

#include <juce_core/juce_core.h>

namespace quenova::test
{
/** The test instrument's shared object, held open by the test so that its live-instance counter
    survives JUCE unloading the module when the runtime lets go of it.
*/
class TestInstrumentModule
{
public:
    TestInstrumentModule()
    {
        const auto binaries = juce::File (testInstrumentBundle()).getChildFile ("Contents")
                                  .findChildFiles (juce::File::findFiles, true, "*.so");

        if (binaries.size() == 1 && library.open (binaries.getFirst().getFullPathName()))
            countFunction = reinterpret_cast<int (*)()> (library.getFunction ("quenovaTestInstrumentLiveInstanceCount"));
    }

    bool isOpen() const noexcept { return countFunction != nullptr; }
    int liveInstances() const { return countFunction != nullptr ? countFunction() : -1; }

private:
    juce::DynamicLibrary library;
    int (*countFunction)() = nullptr;
};
} // namespace quenova::test
