#include "support/FixtureBundles.h"

#include <gtest/gtest.h>

namespace quenova::test
{
juce::String bundleBesideTestProgram (const char* pathFromProgramFolder)
{
    // hostApplicationPath is the running executable itself (/proc/self/exe on Linux), whatever
    // the working directory or the way the program was started.
    const auto programFolder = juce::File::getSpecialLocation (juce::File::hostApplicationPath).getParentDirectory();
    const auto bundle = programFolder.getChildFile (pathFromProgramFolder);

    if (! bundle.isDirectory())
        ADD_FAILURE() << "The VST3 bundle " << bundle.getFullPathName() << " is missing: build the test programs "
                      << "with cmake --build <build folder> --target quenova_tests, and run them from their build folder.";

    return bundle.getFullPathName();
}
} // namespace quenova::test
