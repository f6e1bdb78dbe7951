#include "hosting/PluginDescriptionLookup.h"

#include <map>
#include <mutex>
#include <optional>

namespace quenova
{
namespace
{
struct FileDescriptionCacheEntry
{
    juce::Time stamp;
    std::vector<juce::PluginDescription> descriptions;   // never empty in the cache
};

using FileDescriptionCache = std::map<juce::String, FileDescriptionCacheEntry>;

FileDescriptionCache& getFileDescriptionCache()
{
    // juce::PluginDescription counts its instances in a static leak counter that reports any
    // still alive when it is destroyed. Make sure that counter exists before the cache, so it is
    // destroyed after the cache and its descriptions at exit.
    { const juce::PluginDescription constructsLeakCounterFirst; }

    static FileDescriptionCache cache;
    return cache;
}

std::mutex& getFileDescriptionCacheMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The platform folders of a bundle whose executables decide whether a cached scan is stale.
constexpr const char* platformFolders[] {
    "Contents/MacOS", "Contents/x86_64-win", "Contents/arm64-win", "Contents/x86_64-linux", "Contents/aarch64-linux",
};

/** The newest modification time of the bundle's own items; a missing item reports time zero and
    so changes nothing.
*/
juce::Time computeBundleStamp (const juce::File& bundle)
{
    auto stamp = bundle.getLastModificationTime();
    const auto keepLater = [&stamp] (const juce::File& item) { stamp = juce::jmax (stamp, item.getLastModificationTime()); };

    keepLater (bundle.getChildFile ("Contents"));
    keepLater (bundle.getChildFile ("Contents/Info.plist"));

    for (const auto* folderName : platformFolders)
    {
        const auto folder = bundle.getChildFile (folderName);
        keepLater (folder);

        for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::yes))
            keepLater (file);
    }

    return stamp;
}

std::optional<std::vector<juce::PluginDescription>> findCached (const juce::String& path, juce::Time stamp)
{
    const std::scoped_lock lock (getFileDescriptionCacheMutex());
    const auto& cache = getFileDescriptionCache();
    const auto entry = cache.find (path);

    if (entry == cache.end() || entry->second.stamp != stamp)
        return std::nullopt;

    return entry->second.descriptions;
}

void store (const juce::String& path, juce::Time stamp, const std::vector<juce::PluginDescription>& descriptions)
{
    const std::scoped_lock lock (getFileDescriptionCacheMutex());
    getFileDescriptionCache().insert_or_assign (path, FileDescriptionCacheEntry { stamp, descriptions });
}

std::vector<juce::PluginDescription> scan (juce::AudioPluginFormatManager& formatManager, const juce::String& path)
{
    std::vector<juce::PluginDescription> result;

    for (auto* format : formatManager.getFormats())
    {
        if (format == nullptr || ! format->fileMightContainThisPluginType (path))
            continue;

        if (format->getName() == "VST3" && juce::File::isAbsolutePath (path)
            && ! isVst3PluginFileOnThisPlatform (juce::File (path)))
            continue;

        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, path);

        for (const auto* description : found)
            if (description != nullptr)
                result.push_back (*description);
    }

    return result;
}
} // namespace

std::vector<juce::PluginDescription> findPluginDescriptionsForFile (juce::AudioPluginFormatManager& formatManager,
                                                                    const juce::String& path)
{
    // A relative path names different files as the working folder changes: never cache it (and
    // never build a juce::File from it, which JUCE refuses).
    if (! juce::File::isAbsolutePath (path))
        return scan (formatManager, path);

    const auto stamp = computeBundleStamp (juce::File (path));

    if (auto cached = findCached (path, stamp))
        return std::move (*cached);

    auto result = scan (formatManager, path);

    if (! result.empty())
        store (path, stamp, result);

    return result;
}

bool isVst3PluginFileOnThisPlatform (const juce::File& file)
{
   #if JUCE_WINDOWS
    return file.exists();
   #else
    return file.isDirectory();
   #endif
}
} // namespace quenova
