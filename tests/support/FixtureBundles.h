#pragma once

#include <juce_core/juce_core.h>

namespace quenova::test
{
/** The VST3 bundles the test programs load: the product's own and the test fixtures, all built
    in the program's build folder.

    The build gives each program the paths of the bundles it depends on relative to the
    program's own folder, as QUENOVA_*_VST3_RELATIVE definitions (tests/CMakeLists.txt). An
    absolute path would differ in every checkout and build folder, so a clone elsewhere would
    compile every file of the program again instead of taking it from the compiler cache.
    The functions below make the path absolute from where the running program lies, so a test
    program also runs by hand, from any working directory, as long as it stays in its build
    folder. Each adds a test failure naming the bundle when it has not been built. A program
    sees only the functions of the bundles it depends on.
*/
juce::String bundleBesideTestProgram (const char* pathFromProgramFolder);

#ifdef QUENOVA_TEST_INSTRUMENT_VST3_RELATIVE
inline juce::String testInstrumentBundle() { return bundleBesideTestProgram (QUENOVA_TEST_INSTRUMENT_VST3_RELATIVE); }
#endif
#ifdef QUENOVA_TEST_INSTRUMENT_NO_MIDI_VST3_RELATIVE
inline juce::String testInstrumentNoMidiBundle() { return bundleBesideTestProgram (QUENOVA_TEST_INSTRUMENT_NO_MIDI_VST3_RELATIVE); }
#endif
#ifdef QUENOVA_SEQUENCER_VST3_RELATIVE
inline juce::String sequencerBundle() { return bundleBesideTestProgram (QUENOVA_SEQUENCER_VST3_RELATIVE); }
#endif
#ifdef QUENOVA_SEQUENCER_PROBE_VST3_RELATIVE
inline juce::String sequencerProbeBundle() { return bundleBesideTestProgram (QUENOVA_SEQUENCER_PROBE_VST3_RELATIVE); }
#endif
#ifdef QUENOVA_BUS_GROWTH_INSTRUMENT_VST3_RELATIVE
inline juce::String busGrowthInstrumentBundle() { return bundleBesideTestProgram (QUENOVA_BUS_GROWTH_INSTRUMENT_VST3_RELATIVE); }
#endif
} // namespace quenova::test
