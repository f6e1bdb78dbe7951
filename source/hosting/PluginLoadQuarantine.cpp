#include "hosting/PluginLoadQuarantine.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

/*  Implementation notes

    juce::InterProcessLock is an fcntl() lock on POSIX, and fcntl() locks belong to the process,
    not to the lock object: a second lock object of this process enters a lock this process
    already holds, and releasing that second object drops the process's lock altogether. So this
    process must never probe the lock of a marker it holds itself. The registry is what tells:
    a marker is registered before its file is written and stays registered until its lock is
    released, and isMarkerDead() never probes a registered marker.

    The quarantine folder is shared with other processes and users may put anything into it, so
    a marker is read only when it is a regular file, and only up to a size no real marker
    reaches; anything else counts as unreadable.
*/

namespace quenova::PluginLoadQuarantine
{
namespace
{
constexpr const char* directoryEnvironmentVariable = "QUENOVA_QUARANTINE_DIRECTORY";
constexpr const char* lockNamePrefix = "quenova-quarantine-";
constexpr const char* markerExtension = ".json";
constexpr const char* retryStage = "retry";
constexpr int staleMarkerAgeDays = 30;

// A marker holds an identity (a path or a plug-in identifier) and two short strings.
constexpr juce::int64 largestReadableMarkerBytes = 1024 * 1024;

using AttemptRegistry = std::map<juce::String, std::unique_ptr<juce::InterProcessLock>>;

AttemptRegistry& getAttemptRegistry()
{
    static AttemptRegistry registry;
    return registry;
}

std::mutex& getAttemptRegistryMutex()
{
    static std::mutex mutex;
    return mutex;
}

bool isRegistered (const juce::String& markerPath)
{
    const std::lock_guard registryLock (getAttemptRegistryMutex());
    return getAttemptRegistry().count (markerPath) != 0;
}

void registerAttempt (const juce::String& markerPath, std::unique_ptr<juce::InterProcessLock> heldLock)
{
    const std::lock_guard registryLock (getAttemptRegistryMutex());
    getAttemptRegistry()[markerPath] = std::move (heldLock);
}

/** Takes the lock out of the registry; the caller releases it by letting it go, outside the mutex. */
std::unique_ptr<juce::InterProcessLock> unregisterAttempt (const juce::String& markerPath)
{
    const std::lock_guard registryLock (getAttemptRegistryMutex());
    auto& registry = getAttemptRegistry();
    const auto entry = registry.find (markerPath);

    if (entry == registry.end())
        return {};

    auto heldLock = std::move (entry->second);
    registry.erase (entry);
    return heldLock;
}

juce::String hashTextOf (const juce::String& identity)
{
    return juce::String::toHexString (static_cast<juce::uint64> (identity.hashCode64()));
}

bool isLowercaseHex (const juce::String& text, int minimumLength, int maximumLength)
{
    return text.length() >= minimumLength && text.length() <= maximumLength
        && text.containsOnly ("0123456789abcdef");
}

/** "<hash>-<attempt id>.json", the only names markAttemptStarted writes. */
bool isMarkerFileName (const juce::String& fileName)
{
    if (! fileName.endsWith (markerExtension))
        return false;

    const auto stem = fileName.dropLastCharacters (static_cast<int> (std::strlen (markerExtension)));
    const auto dash = stem.indexOfChar ('-');
    return dash > 0
        && isLowercaseHex (stem.substring (0, dash), 1, 16)
        && isLowercaseHex (stem.substring (dash + 1), 32, 32);
}

/** The files of the quarantine folder that may be markers of `identity`'s hash. */
juce::Array<juce::File> findMarkerFiles (const juce::String& identity)
{
    return getQuarantineDirectory().findChildFiles (juce::File::findFiles, false,
                                                    hashTextOf (identity) + "-*" + markerExtension,
                                                    juce::File::FollowSymlinks::yes);
}

bool isRegularFile (const juce::File& file)
{
    std::error_code error;
    return std::filesystem::is_regular_file (std::filesystem::path (file.getFullPathName().toStdString()), error);
}

/** The marker's parsed content; void when it cannot be read or is not JSON. */
juce::var readMarker (const juce::File& file)
{
    // A FIFO would block the read and a device would never end it.
    if (! isRegularFile (file))
        return {};

    juce::FileInputStream stream (file);

    if (! stream.openedOk())
        return {};

    juce::MemoryBlock content;
    const auto bytesRead = stream.readIntoMemoryBlock (content, static_cast<ssize_t> (largestReadableMarkerBytes + 1));

    if (static_cast<juce::int64> (bytesRead) > largestReadableMarkerBytes)
        return {};

    return juce::JSON::parse (juce::String::createStringFromData (content.getData(), static_cast<int> (content.getSize())));
}

juce::String memberOf (const juce::DynamicObject& content, const char* name)
{
    return content.getProperty (name).toString();
}

bool writeMarker (const juce::File& marker, const juce::String& identity, const juce::String& stage)
{
    const juce::DynamicObject::Ptr content (new juce::DynamicObject());
    content->setProperty ("identity", identity);
    content->setProperty ("stage", stage);
    content->setProperty ("time", juce::Time::getCurrentTime().toISO8601 (true));

    const auto text = juce::JSON::toString (juce::var (content.get()), false, 15);
    return marker.replaceWithText (text, false, false, "\r\n");
}

bool isMarkerDead (const juce::File& file)
{
    if (isRegistered (file.getFullPathName()))
        return false;

    juce::InterProcessLock probe (lockNamePrefix + file.getFileNameWithoutExtension());

    if (! probe.enter (0))
        return false;

    probe.exit();
    return true;
}

bool isDeadMarkerForIdentity (const juce::File& file, const juce::String& identity)
{
    const auto content = readMarker (file);

    // Hashes collide; the identity in the file decides whenever it can be read.
    if (const auto* object = content.getDynamicObject(); object != nullptr && memberOf (*object, "identity") != identity)
        return false;

    return isMarkerDead (file);
}

void pruneStaleDeadMarkersOnce()
{
    static std::once_flag pruned;

    std::call_once (pruned, []
    {
        const auto cutoff = juce::Time::getCurrentTime() - juce::RelativeTime::days (staleMarkerAgeDays);
        const auto candidates = getQuarantineDirectory().findChildFiles (juce::File::findFiles, false,
                                                                          juce::String ("*") + markerExtension,
                                                                          juce::File::FollowSymlinks::yes);

        for (const auto& file : candidates)
            if (file.getLastModificationTime() < cutoff && isMarkerDead (file))
                file.deleteFile();
    });
}
} // namespace

juce::File getQuarantineDirectory()
{
    const auto configured = juce::SystemStats::getEnvironmentVariable (directoryEnvironmentVariable, {});

    // getChildFile keeps an absolute path as it is and, unlike the File constructor, resolves a
    // relative one without asserting.
    if (configured.isNotEmpty())
        return juce::File::getCurrentWorkingDirectory().getChildFile (configured);

    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Application Support")
        .getChildFile ("Quenova Sequencer")
        .getChildFile ("quarantine");
}

juce::String markAttemptStarted (const juce::String& identity, const juce::String& stage)
{
    pruneStaleDeadMarkersOnce();

    const auto folder = getQuarantineDirectory();
    const auto markerName = hashTextOf (identity) + "-" + juce::Uuid().toString();
    const auto marker = folder.getChildFile (markerName + markerExtension);
    const auto markerPath = marker.getFullPathName();

    if (! folder.createDirectory().wasOk())
        return {};

    // A lock stored earlier under this path must go before the new one is entered: releasing it
    // afterwards would drop the new one too (see the notes above).
    unregisterAttempt (markerPath).reset();

    auto heldLock = std::make_unique<juce::InterProcessLock> (lockNamePrefix + markerName);
    const bool lockEntered = heldLock->enter (0);

    // Registered before the file exists, so no thread of this process ever sees the file
    // unregistered while the lock is held and probes it.
    if (lockEntered)
        registerAttempt (markerPath, std::move (heldLock));

    if (writeMarker (marker, identity, stage))
        return markerPath;   // without its lock the marker counts as dead from the start

    unregisterAttempt (markerPath).reset();
    return {};
}

void setAttemptStage (const juce::String& markerPath, const juce::String& stage)
{
    if (markerPath.isEmpty() || ! juce::File::isAbsolutePath (markerPath) || ! isRegistered (markerPath))
        return;

    const juce::File marker (markerPath);

    if (! isMarkerFileName (marker.getFileName()))
        return;

    // replaceWithText writes a temporary file and moves it into place: a crash meanwhile leaves
    // the old marker whole.
    if (const auto content = readMarker (marker); const auto* object = content.getDynamicObject())
        writeMarker (marker, memberOf (*object, "identity"), stage);
}

void clearAttempt (const juce::String& markerPath)
{
    if (markerPath.isEmpty())
        return;

    unregisterAttempt (markerPath).reset();

    // The path comes back from the caller: delete nothing but a marker file.
    if (juce::File::isAbsolutePath (markerPath))
        if (const juce::File marker (markerPath); isMarkerFileName (marker.getFileName()))
            marker.deleteFile();
}

bool isQuarantined (const juce::String& identity)
{
    for (const auto& file : findMarkerFiles (identity))
        if (isDeadMarkerForIdentity (file, identity))
            return true;

    return false;
}

bool wasRetryInterrupted (const juce::String& identity)
{
    for (const auto& file : findMarkerFiles (identity))
    {
        const auto content = readMarker (file);
        const auto* object = content.getDynamicObject();

        if (object == nullptr || memberOf (*object, "identity") != identity || memberOf (*object, "stage") != retryStage)
            continue;

        if (isMarkerDead (file))
            return true;
    }

    return false;
}

void clearDeadMarkersForIdentity (const juce::String& identity)
{
    for (const auto& file : findMarkerFiles (identity))
        if (isDeadMarkerForIdentity (file, identity))
            file.deleteFile();
}
} // namespace quenova::PluginLoadQuarantine
