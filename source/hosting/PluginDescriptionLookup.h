#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace quenova
{
/** Returns the descriptions of the plug-ins in the file or bundle at `path`, possibly none, in
    the order the formats of `formatManager` report them (every format that claims the file is
    asked).

    Scanning is slow, so results are kept in one cache for the whole process, shared by every
    caller, keyed by the path exactly as given (case-sensitive) and checked against a stamp:
    the newest modification time of the bundle, its "Contents" and "Contents/Info.plist", and
    the five platform folders inside "Contents" with the files directly in them. A repeated
    lookup of an unchanged bundle only reads those times. Relative paths are never cached, and
    a scan that finds nothing is not stored, so it is tried again next time.

    Threads: any thread; the formats decide which of theirs may scan where (the hosted runtime
    calls this on the message thread). The cache's mutex is held only to look up or store an
    entry, never while scanning, so two callers may scan one path at once; the later store wins.
*/
std::vector<juce::PluginDescription> findPluginDescriptionsForFile (juce::AudioPluginFormatManager& formatManager,
                                                                    const juce::String& path);

/** Whether `file` can be a VST3 plug-in here: on Linux and macOS only a bundle (a folder) is;
    a plain file named ".vst3" is never handed to the VST3 format, which would look for a
    library inside it or, where a single-file plug-in is a library, load native code from it.
    On Windows a single-file ".vst3" is a plug-in too. Any thread.
*/
bool isVst3PluginFileOnThisPlatform (const juce::File& file);
} // namespace quenova
