/*
 * Checks how interrupted plugin load attempts are remembered as marker files in a quarantine
 * folder. The fixture points an environment variable at its own temporary folder, so the static
 * quarantine calls and the child processes started here share that folder. Tests create live
 * markers through the real API and dead ones by writing files directly, then compare what the
 * queries answer and which files remain. Where a writer must really have ended, or must be a
 * different process, the binary runs itself again with a role passed in the environment and reads
 * the child's prefixed output lines.
 */
#include "hosting/PluginLoadQuarantine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace quenova
{
namespace
{
constexpr const char* directoryVariable = "QUENOVA_QUARANTINE_DIRECTORY";

// A child process of this test binary reads its role and identity from these.
constexpr const char* childRoleVariable = "QUENOVA_QUARANTINE_TEST_CHILD_ROLE";
// Both variables exist only while runChildProcess is running. In a normal test run the role is
// empty and the child test skips itself.
constexpr const char* childIdentityVariable = "QUENOVA_QUARANTINE_TEST_CHILD_IDENTITY";
// Marks report lines so that the parent can tell them from the other text googletest prints to the
// same output.
constexpr const char* childReportPrefix = "quarantine-child ";

const juce::String identity ("/plugins/Ab.vst3");
const juce::String otherIdentity ("/plugins/Other.vst3");

/** Same hash as `identity`: 101 * 'A' + 'b' == 101 * '@' + U+00C7, followed by the same text. */
juce::String collidingIdentity()
{
    // Both sums are 6663: 101 * 65 + 98 for "Ab" and 101 * 64 + 199 for the replacement. The two
    // escapes are the UTF-8 bytes of U+00C7, and the dot after them is no hex digit, so it ends
    // the second escape.
    return juce::String (juce::CharPointer_UTF8 ("/plugins/@\xc3\x87.vst3"));
}

juce::String hashTextOf (const juce::String& text)
{
    // The hash is a signed 64-bit number. The cast makes the text show its bit pattern, so a
    // negative hash gets no minus sign, and leading zeros are left out.
    return juce::String::toHexString (static_cast<juce::uint64> (text.hashCode64()));
}

// The check for emptiness is needed because containsOnly is also true for an empty string, which
// has no character that breaks the rule.
bool isLowercaseHex (const juce::String& text)
{
    return text.isNotEmpty() && text.containsOnly ("0123456789abcdef");
}

/** Sets (or, with nullopt, unsets) an environment variable and puts the old value back. */
class ScopedEnvironmentVariable
{
public:
    // Keeps the name as a pointer without copying it, so the text must outlive the object; the
    // callers pass constants. Objects may be nested for the same variable: each one restores what
    // it found, and scopes end in reverse order.
    ScopedEnvironmentVariable (const char* nameToSet, const std::optional<std::string>& value)
        : name (nameToSet)
    {
        // The old value is copied into a string before set runs, because the memory getenv points
        // to may change once setenv is called. A null result leaves previousValue empty, which
        // later means unset.
        if (const char* previous = std::getenv (name))
            previousValue = previous;

        set (value);
    }

    ~ScopedEnvironmentVariable()
    {
        set (previousValue);
    }

    // A copy would restore the old value a second time, possibly after another object has set a
    // new one.
    ScopedEnvironmentVariable (const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator= (const ScopedEnvironmentVariable&) = delete;

private:
    // An empty string and nullopt are different requests: the first leaves the variable defined
    // with no text, the second removes it. The last argument of setenv makes it overwrite an
    // existing value.
    void set (const std::optional<std::string>& value) const
    {
        if (value.has_value())
            ::setenv (name, value->c_str(), 1);
        else
            ::unsetenv (name);
    }

    const char* name;
    std::optional<std::string> previousValue;
};

/** Points the quarantine at a new temporary folder for one test and removes it afterwards,
    together with the attempts the test started.
*/
class LoadQuarantine : public ::testing::Test
{
protected:
    // The body runs before the members are destroyed, so the variable still names this test's
    // folder while the attempts are cleared. A test may have cleared a marker already, so
    // clearAttempt can get the same path twice.
    ~LoadQuarantine() override
    {
        for (const auto& marker : startedMarkers)
            PluginLoadQuarantine::clearAttempt (marker);

        folder.deleteRecursively();
    }

    // Use this for attempts the fixture should end. An attempt belongs to the whole process, so
    // one left open would reach beyond its own test.
    juce::String startAttempt (const juce::String& markerIdentity, const juce::String& stage)
    {
        const auto marker = PluginLoadQuarantine::markAttemptStarted (markerIdentity, stage);
        startedMarkers.add (marker);
        return marker;
    }

    /** What a process that died during its attempt leaves behind: the file, and nobody holding its lock. */
    juce::File writeDeadMarker (const juce::String& markerIdentity, const juce::String& stage) const
    {
        // The pointer owns the object, and the var made from it below only adds a reference. The
        // properties are set in the order in which a real marker lists them.
        const juce::DynamicObject::Ptr content (new juce::DynamicObject());
        content->setProperty ("identity", markerIdentity);
        content->setProperty ("stage", stage);
        content->setProperty ("time", juce::Time::getCurrentTime().toISO8601 (true));
        return writeMarkerFile (markerIdentity, juce::JSON::toString (juce::var (content.get()), false, 15).toStdString());
    }

    /** A file named like a marker of `markerIdentity`'s hash, holding exactly `bytes`. */
    juce::File writeMarkerFile (const juce::String& markerIdentity, const std::string& bytes) const
    {
        // createDirectory also succeeds when the folder is already there, so a test can write
        // several markers in a row.
        EXPECT_TRUE (folder.createDirectory().wasOk());
        const auto marker = markerFileFor (markerIdentity);
        if (bytes.empty())
            EXPECT_TRUE (marker.create().wasOk());   // replaceWithData deletes the file for no bytes
        else
            EXPECT_TRUE (marker.replaceWithData (bytes.data(), bytes.size()));
        return marker;
    }

    // Builds hash, dash, 32 hex digits and .json, the shape of a real marker name. The new Uuid on
    // each call lets one identity have several markers side by side.
    juce::File markerFileFor (const juce::String& markerIdentity) const
    {
        return folder.getChildFile (hashTextOf (markerIdentity) + "-" + juce::Uuid().toString() + ".json");
    }

    // Changes only the modification time and not the "time" property inside the file. Call it
    // after the last write, since writing sets the modification time to now.
    void makeOlder (const juce::File& file, int days) const
    {
        EXPECT_TRUE (file.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::days (days)));
    }

    // Lists files and folders of the top level only. Sorting is needed because the order of a
    // directory listing is not fixed.
    juce::StringArray fileNamesInFolder() const
    {
        juce::StringArray names;
        for (const auto& file : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
            names.add (file.getFileName());

        names.sort (false);
        return names;
    }

    /** Ends the attempts so far and empties the folder, for tables whose rows need a clean folder. */
    void startOver()
    {
        // Live attempts are ended before the folder goes, and the list is emptied so that the
        // destructor does not clear them again.
        for (const auto& marker : startedMarkers)
            PluginLoadQuarantine::clearAttempt (marker);

        startedMarkers.clear();
        folder.deleteRecursively();
    }

    // This is only a path; nothing is created on disk here. It must be declared before
    // quarantineDirectory, whose initialiser reads it, because members are initialised in order of
    // declaration.
    const juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory)
                                  .getChildFile ("quenova-quarantine-test-" + juce::Uuid().toString()) };

private:
    const ScopedEnvironmentVariable quarantineDirectory { directoryVariable, folder.getFullPathName().toStdString() };
    juce::StringArray startedMarkers;
};

//==============================================================================
// Runs this test binary again as a second process: the only way to get a marker whose writer
// really ended, or one held by a process that is not this one.

void reportToParent (const char* key, const juce::String& value)
{
    std::printf ("%s%s=%s\n", childReportPrefix, key, value.toRawUTF8());
    // Output to a pipe is buffered, and std::_Exit does not flush it. Without this call the marker
    // path would be lost in the role that dies.
    std::fflush (stdout);
}

struct ChildRun
{
    // Stays -1 when the child cannot be started or does not finish in time, so a check for 0 fails
    // in both cases.
    int exitCode = -1;
    juce::String output;

    // Returns the rest of the first line that starts with prefix, key and equals sign. The equals
    // sign keeps "quarantined" from matching the line for "quarantined-after-clearing". The
    // fallback text equals neither "0" nor "1" and names no marker, so a missing report fails the
    // caller's check.
    juce::String reported (const juce::String& key) const
    {
        const auto prefix = childReportPrefix + key + "=";
        for (const auto& line : juce::StringArray::fromLines (output))
            if (line.startsWith (prefix))
                return line.fromFirstOccurrenceOf (prefix, false, false);

        return "(not reported)";
    }
};

ChildRun runChildProcess (const juce::String& role, const juce::String& childIdentity)
{
    // The child inherits the environment at its start, including the quarantine folder set by the
    // fixture. Both objects live until this function returns, after which the parent has no role
    // of its own again.
    const ScopedEnvironmentVariable roleVariable (childRoleVariable, role.toStdString());
    const ScopedEnvironmentVariable identityVariable (childIdentityVariable, childIdentity.toStdString());

    const auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    juce::ChildProcess child;

    ChildRun run;
    // The filter limits the child to the one test that plays roles. Without it the child would run
    // the whole suite, including the tests that start children.
    if (! child.start (juce::StringArray { executable.getFullPathName(), "--gtest_filter=LoadQuarantineChildProcess.*" }))
        return run;

    // Reading comes before waiting, because a child that fills the pipe would block until somebody
    // reads it, and the wait would run into its limit of 60000 ms.
    run.output = child.readAllProcessOutput();   // returns once the child has closed its output
    if (child.waitForProcessToFinish (60000))
        run.exitCode = static_cast<int> (child.getExitCode());

    return run;
}

// Runs in the child as an ordinary test, so a failed expectation gives a nonzero exit code, which
// the parent checks. The roles without _Exit end through googletest in the normal way.
TEST (LoadQuarantineChildProcess, PlaysTheRoleItsParentTestAsksFor)
{
    const auto role = juce::SystemStats::getEnvironmentVariable (childRoleVariable, {});
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as the second process of the quarantine tests";

    const auto childIdentity = juce::SystemStats::getEnvironmentVariable (childIdentityVariable, {});

    if (role == "die-during-attempt")
    {
        const auto marker = PluginLoadQuarantine::markAttemptStarted (childIdentity, "restore");
        // Reports before the exit, since nothing runs after it. An empty marker means that the
        // attempt was not recorded; the exit code 1 then stops the parent test early.
        reportToParent ("marker", marker);
        std::_Exit (marker.isEmpty() ? 1 : 0);   // as a crash would: no clearAttempt, no destructors
    }
    else if (role == "inspect-and-clear")
    {
        // The order matters: both questions are asked before the clearing and the first one again
        // after it. The casts turn the answers into "0" or "1".
        reportToParent ("quarantined", juce::String (static_cast<int> (PluginLoadQuarantine::isQuarantined (childIdentity))));
        reportToParent ("retry-interrupted", juce::String (static_cast<int> (PluginLoadQuarantine::wasRetryInterrupted (childIdentity))));
        PluginLoadQuarantine::clearDeadMarkersForIdentity (childIdentity);
        reportToParent ("quarantined-after-clearing", juce::String (static_cast<int> (PluginLoadQuarantine::isQuarantined (childIdentity))));
    }
    else if (role == "start-and-clear")
    {
        // Being the first attempt of a new process, this call also triggers the removal of old
        // dead markers that the parent test looks for.
        const auto marker = PluginLoadQuarantine::markAttemptStarted (childIdentity, "scan");
        EXPECT_TRUE (juce::File (marker).existsAsFile());
        PluginLoadQuarantine::clearAttempt (marker);
        EXPECT_FALSE (juce::File (marker).exists());
    }
    else
    {
        FAIL() << "unknown role " << role;
    }
}

//==============================================================================
TEST (LoadQuarantineFolder, ComesFromTheEnvironmentVariableElseTheUsersApplicationData)
{
    const auto defaultFolder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                                   .getChildFile ("Application Support/Quenova Sequencer/quarantine");
    const auto configured = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("quenova-quarantine-elsewhere");

    // A trailing separator must not change the resulting path, and an empty value counts as unset.
    // Paths are compared as text, so the folders need not exist.
    const struct
    {
        const char* why;
        std::optional<std::string> value;
        juce::File expected;
    } rows[] = {
        { "set", configured.getFullPathName().toStdString(), configured },
        { "set with a trailing separator", configured.getFullPathName().toStdString() + "/", configured },
        { "relative, taken from the working directory", "quarantine-here",
          juce::File::getCurrentWorkingDirectory().getChildFile ("quarantine-here") },
        { "empty", std::string(), defaultFolder },
        { "unset", std::nullopt, defaultFolder },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        const ScopedEnvironmentVariable variable (directoryVariable, row.value);
        EXPECT_EQ (PluginLoadQuarantine::getQuarantineDirectory().getFullPathName(), row.expected.getFullPathName());
    }
}

// Neither the nested folder nor its parent exists at the start. The first count covers all entries
// next to the marker, and the recursive one shows that no further file was left in a parent.
TEST_F (LoadQuarantine, AnAttemptWritesOneMarkerIntoTheConfiguredFolderCreatingItsParents)
{
    const auto nested = folder.getChildFile ("deeper/quarantine");
    const ScopedEnvironmentVariable variable (directoryVariable, nested.getFullPathName().toStdString());

    const auto marker = startAttempt (identity, "scan");

    ASSERT_TRUE (marker.isNotEmpty());
    EXPECT_EQ (juce::File (marker).getParentDirectory(), nested);
    EXPECT_EQ (nested.findChildFiles (juce::File::findFilesAndDirectories, false, "*").size(), 1);
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, true, "*").size(), 1);
}

TEST_F (LoadQuarantine, TheMarkerNameIsTheIdentityHashADashAndANew32DigitAttemptId)
{
    // The hash is 0 for no characters, and for one character it is that character's code. U+00C7
    // must therefore give c7; hashing its UTF-8 bytes would give 101 * 195 + 135 = 19830, which is
    // 4d76.
    const struct
    {
        const char* why;
        juce::String markerIdentity;
        const char* hash;
    } rows[] = {
        { "empty identity", {}, "0" },
        { "no leading zeros", "A", "41" },
        { "a code point, not its UTF-8 bytes", juce::String (juce::CharPointer_UTF8 ("\xc3\x87")), "c7" },
        { "all 64 bits, lowercase", "/usr/lib/vst3/Dexed.vst3", "140d8f43b88ac949" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        const juce::File first (startAttempt (row.markerIdentity, "scan"));
        // A second attempt for the same identity starts while the first is still open, so the two
        // names can differ only in the attempt id.
        const juce::File second (startAttempt (row.markerIdentity, "scan"));

        for (const auto& marker : { first, second })
        {
            EXPECT_EQ (marker.getParentDirectory(), folder);
            EXPECT_EQ (marker.getFileName().upToFirstOccurrenceOf ("-", false, false), row.hash);
            EXPECT_TRUE (marker.getFileName().endsWith (".json"));

            const auto attemptId = marker.getFileNameWithoutExtension().fromFirstOccurrenceOf ("-", false, false);
            EXPECT_EQ (attemptId.length(), 32);
            EXPECT_TRUE (isLowercaseHex (attemptId)) << attemptId;
        }

        EXPECT_NE (first, second);
    }
}

TEST_F (LoadQuarantine, TheMarkerHoldsIdentityStageAndTimeInOrderWithCrlfLineEndings)
{
    // The backslashes and quotes force the writer to escape, so the test covers both the escaped
    // bytes and the way back to the same string.
    const juce::String oddIdentity (R"(C:\Plugins\"Odd".vst3)");

    const auto before = juce::Time::getCurrentTime();
    const juce::File marker (startAttempt (oddIdentity, "instantiate"));
    const auto after = juce::Time::getCurrentTime();

    juce::MemoryBlock bytes;
    // Loads raw bytes, so that no text conversion can hide the line endings under test.
    ASSERT_TRUE (marker.loadFileAsData (bytes));
    const std::string text (static_cast<const char*> (bytes.getData()), bytes.getSize());

    const auto parsed = juce::JSON::parse (marker);
    // The time cannot be known in advance, so it is read from the file and put into the expected
    // text. Its value is checked separately below, between the two clock readings.
    const auto time = parsed.getProperty ("time", {}).toString();

    const std::string expected = "{\r\n"
                                 "  \"identity\": \"C:\\\\Plugins\\\\\\\"Odd\\\".vst3\",\r\n"
                                 "  \"stage\": \"instantiate\",\r\n"
                                 "  \"time\": \"" + time.toStdString() + "\"\r\n"
                                 "}";
    EXPECT_EQ (text, expected);
    EXPECT_EQ (parsed.getProperty ("identity", {}).toString(), oddIdentity);

    const auto written = juce::Time::fromISO8601 (time);
    EXPECT_TRUE (time.containsChar ('T')) << time;
    // This needs milliseconds in the written time. If the attempt began at 10.500 s and the text
    // held only whole seconds, 10.000 would lie before the start.
    EXPECT_GE (written.toMilliseconds(), before.toMilliseconds()) << time;
    EXPECT_LE (written.toMilliseconds(), after.toMilliseconds()) << time;
}

TEST_F (LoadQuarantine, AnAttemptOfThisProcessIsNeverQuarantinedAndClearingItLeavesNothing)
{
    const auto marker = startAttempt (identity, "retry");
    ASSERT_TRUE (juce::File (marker).existsAsFile());

    EXPECT_FALSE (PluginLoadQuarantine::isQuarantined (identity));
    EXPECT_FALSE (PluginLoadQuarantine::wasRetryInterrupted (identity));
    // The attempt is still open here, so this must leave its file alone although identity and name
    // match.
    PluginLoadQuarantine::clearDeadMarkersForIdentity (identity);
    EXPECT_TRUE (juce::File (marker).existsAsFile());

    PluginLoadQuarantine::clearAttempt (marker);
    EXPECT_TRUE (fileNamesInFolder().isEmpty());
    EXPECT_FALSE (PluginLoadQuarantine::isQuarantined (identity));

    // The attempt no longer protects its path: the same file again is a dead marker.
    EXPECT_TRUE (juce::File (marker).replaceWithText (R"({"identity": "/plugins/Ab.vst3", "stage": "retry"})"));
    // The file written by hand has no time property, so identity and stage are enough for both
    // answers.
    EXPECT_TRUE (PluginLoadQuarantine::isQuarantined (identity));
    EXPECT_TRUE (PluginLoadQuarantine::wasRetryInterrupted (identity));
}

TEST_F (LoadQuarantine, ADeadMarkerQuarantinesItsIdentityAndNoOtherEvenWithTheSameHash)
{
    // Guards the test itself: with different hashes the colliding identity would be ruled out by
    // the file name alone, and the comparison of the identity text would go untested.
    ASSERT_EQ (identity.hashCode64(), collidingIdentity().hashCode64());
    writeDeadMarker (identity, "scan");

    EXPECT_TRUE (PluginLoadQuarantine::isQuarantined (identity));
    EXPECT_FALSE (PluginLoadQuarantine::isQuarantined (collidingIdentity()));
    EXPECT_FALSE (PluginLoadQuarantine::isQuarantined (otherIdentity));
    // Upper case makes a different identity, because identities are compared exactly.
    EXPECT_FALSE (PluginLoadQuarantine::isQuarantined (identity.toUpperCase()));
}

TEST_F (LoadQuarantine, AnInterruptedRetryNeedsADeadMarkerOfThatIdentityWithTheStageRetry)
{
    // The stage is also compared exactly, so "Retry" still quarantines but does not count as a
    // retry. The last row has a matching file name, but its readable content names another
    // identity.
    const struct
    {
        const char* why;
        juce::String markerIdentity;
        const char* stage;
        bool live;
        bool quarantined;
        bool retryInterrupted;
    } rows[] = {
        { "a dead restore", identity, "restore", false, true, false },
        { "a dead retry", identity, "retry", false, true, true },
        { "a dead retry in other letters", identity, "Retry", false, true, false },
        { "a running retry of this process", identity, "retry", true, false, false },
        { "a dead retry with the same hash", collidingIdentity(), "retry", false, false, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        // Without a clean folder the dead retry of the second row would still be there and make
        // the third row report an interrupted retry.
        startOver();

        if (row.live)
            ASSERT_TRUE (startAttempt (row.markerIdentity, row.stage).isNotEmpty());
        else
            writeDeadMarker (row.markerIdentity, row.stage);

        EXPECT_EQ (PluginLoadQuarantine::isQuarantined (identity), row.quarantined);
        EXPECT_EQ (PluginLoadQuarantine::wasRetryInterrupted (identity), row.retryInterrupted);
    }
}

TEST_F (LoadQuarantine, ClearingDeadMarkersTakesOnlyThatIdentitysDeadOnes)
{
    const auto dead = writeDeadMarker (identity, "restore");
    const auto deadRetry = writeDeadMarker (identity, "retry");
    const auto colliding = writeDeadMarker (collidingIdentity(), "restore");
    const auto other = writeDeadMarker (otherIdentity, "restore");
    // Dead markers survive this start because they are new; only those older than thirty days go
    // at a process's first attempt.
    const juce::File live (startAttempt (identity, "retry"));

    PluginLoadQuarantine::clearDeadMarkersForIdentity (identity);

    EXPECT_FALSE (dead.exists());
    EXPECT_FALSE (deadRetry.exists());
    EXPECT_TRUE (colliding.existsAsFile());
    EXPECT_TRUE (other.existsAsFile());
    EXPECT_TRUE (live.existsAsFile());
    // The live marker is still in the folder but does not quarantine its identity for the process
    // that holds it.
    EXPECT_FALSE (PluginLoadQuarantine::isQuarantined (identity));
    EXPECT_TRUE (PluginLoadQuarantine::isQuarantined (collidingIdentity()));
}

TEST_F (LoadQuarantine, AMarkerThatCannotBeReadIsJudgedByItsLockAloneAndNeverCountsAsARetry)
{
    // Leaves out the closing brace on purpose. The cut-off row uses it as it stands, while the
    // large row completes it into valid JSON.
    const auto retryMarkerOfIdentity = std::string ("{\"identity\": \"") + identity.toStdString() + "\", \"stage\": \"retry\"";

    const struct
    {
        const char* why;
        // The row of non-text bytes passes its length of 5 because the text contains a zero byte;
        // without the length the string would end after two bytes.
        std::string bytes;
        bool fifo;
    } rows[] = {
        { "not JSON", "identity=/plugins/Ab.vst3", false },
        { "empty", "", false },
        { "cut off", retryMarkerOfIdentity, false },
        { "a JSON array", "[\"/plugins/Ab.vst3\", \"retry\"]", false },
        { "a JSON string", "\"/plugins/Ab.vst3\"", false },
        { "bytes that are no text", std::string ("\xff\xfe\x00\x01{", 5), false },
        { "larger than any marker", retryMarkerOfIdentity + ", \"padding\": \"" + std::string (1024 * 1024, 'x') + "\"}", false },
        { "a pipe, which would block a reader", {}, true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        startOver();

        juce::File marker;
        if (row.fifo)
        {
            ASSERT_TRUE (folder.createDirectory().wasOk());
            marker = markerFileFor (identity);
            // Opening a pipe to read normally waits for a writer, and there is none here. A marker
            // reader that opened it in that way would hang the test.
            ASSERT_EQ (::mkfifo (marker.getFullPathName().toRawUTF8(), 0600), 0);
        }
        else
        {
            marker = writeMarkerFile (identity, row.bytes);
        }

        EXPECT_TRUE (PluginLoadQuarantine::isQuarantined (identity));
        // With no readable identity only the hash in the file name is left, so the marker counts
        // against both identities that share it.
        EXPECT_TRUE (PluginLoadQuarantine::isQuarantined (collidingIdentity()));
        EXPECT_FALSE (PluginLoadQuarantine::wasRetryInterrupted (identity));

        // Clearing through the other identity works for the same reason, and removes the marker
        // for both.
        PluginLoadQuarantine::clearDeadMarkersForIdentity (collidingIdentity());
        EXPECT_FALSE (marker.exists());
    }
}

// Each entry breaks one part of the naming rule: a folder instead of a file, no dash, another
// extension, and text before the hash. None may quarantine the identity, and the clearing must
// leave all four.
TEST_F (LoadQuarantine, OnlyFilesNamedForTheHashCanBeMarkers)
{
    ASSERT_TRUE (folder.getChildFile (hashTextOf (identity) + "-folder.json").createDirectory().wasOk());
    ASSERT_TRUE (folder.getChildFile (hashTextOf (identity) + ".json").replaceWithText ("{}"));
    ASSERT_TRUE (folder.getChildFile (hashTextOf (identity) + "-0.txt").replaceWithText ("{}"));
    ASSERT_TRUE (folder.getChildFile ("x" + hashTextOf (identity) + "-0.json").replaceWithText ("{}"));

    EXPECT_FALSE (PluginLoadQuarantine::isQuarantined (identity));
    PluginLoadQuarantine::clearDeadMarkersForIdentity (identity);
    EXPECT_EQ (fileNamesInFolder().size(), 4);
}

TEST_F (LoadQuarantine, AFolderThatCannotBeCreatedLeavesTheAttemptUnprotected)
{
    const auto blocker = folder.getChildFile ("blocker");
    ASSERT_TRUE (folder.createDirectory().wasOk());
    ASSERT_TRUE (blocker.replaceWithText ("a file where the folder should be"));
    // The parent of the requested folder is a regular file, so the folder cannot be created
    // whatever rights the user has.
    const ScopedEnvironmentVariable variable (directoryVariable, blocker.getChildFile ("quarantine").getFullPathName().toStdString());

    const auto marker = PluginLoadQuarantine::markAttemptStarted (identity, "scan");

    EXPECT_TRUE (marker.isEmpty());
    // An empty path is what a failed start returns, and callers may pass it on without checking it
    // first.
    PluginLoadQuarantine::clearAttempt (marker);
    EXPECT_FALSE (PluginLoadQuarantine::isQuarantined (identity));
    EXPECT_EQ (fileNamesInFolder(), juce::StringArray ("blocker"));
}

TEST_F (LoadQuarantine, ClearingAPathThatNamesNoMarkerDeletesNothing)
{
    ASSERT_TRUE (folder.createDirectory().wasOk());
    // One digit short of an attempt id. The name built from it below is refused for its length
    // alone, and adding the "f" further down gives a full id.
    const juce::String thirtyOneDigits ("0123456789abcdef0123456789abcde");

    // The names fail in turn for having no hash and id, an id that is not hex, and an id in
    // capitals.
    for (const auto* name : { "settings.json", "41-notes.json", "41-0123456789ABCDEF0123456789ABCDEF.json" })
    {
        SCOPED_TRACE (name);
        const auto file = folder.getChildFile (name);
        ASSERT_TRUE (file.replaceWithText ("{}"));

        PluginLoadQuarantine::clearAttempt (file.getFullPathName());
        EXPECT_TRUE (file.existsAsFile());
    }

    const auto shortId = folder.getChildFile ("41-" + thirtyOneDigits + ".json");
    ASSERT_TRUE (shortId.replaceWithText ("{}"));
    PluginLoadQuarantine::clearAttempt (shortId.getFullPathName());
    EXPECT_TRUE (shortId.existsAsFile());

    PluginLoadQuarantine::clearAttempt ("41-" + thirtyOneDigits + "f.json");   // relative: nothing to resolve it against
    EXPECT_EQ (fileNamesInFolder().size(), 4);
}

//==============================================================================
TEST_F (LoadQuarantine, AMarkerLeftByAProcessThatDiedQuarantinesItsIdentityInTheNextOne)
{
    const auto child = runChildProcess ("die-during-attempt", identity);
    // Exit code 0 shows that the child got a marker before it died, so what follows tests a real
    // leftover.
    ASSERT_EQ (child.exitCode, 0) << child.output;

    const juce::File marker (child.reported ("marker"));
    ASSERT_TRUE (marker.existsAsFile()) << child.output;
    EXPECT_EQ (marker.getParentDirectory(), folder);

    EXPECT_TRUE (PluginLoadQuarantine::isQuarantined (identity));
    EXPECT_FALSE (PluginLoadQuarantine::wasRetryInterrupted (identity));
    EXPECT_FALSE (PluginLoadQuarantine::isQuarantined (collidingIdentity()));
    EXPECT_FALSE (PluginLoadQuarantine::isQuarantined (otherIdentity));

    PluginLoadQuarantine::clearDeadMarkersForIdentity (identity);
    EXPECT_FALSE (marker.exists());
    EXPECT_FALSE (PluginLoadQuarantine::isQuarantined (identity));
}

TEST_F (LoadQuarantine, AnotherProcessSeesOurRunningAttemptAsLiveAndLeavesIt)
{
    const juce::File live (startAttempt (identity, "retry"));
    // This dead marker gives the child something to report. With the live one alone its first two
    // answers would be 0.
    const auto dead = writeDeadMarker (identity, "retry");

    const auto child = runChildProcess ("inspect-and-clear", identity);

    ASSERT_EQ (child.exitCode, 0) << child.output;
    EXPECT_EQ (child.reported ("quarantined"), "1");
    EXPECT_EQ (child.reported ("retry-interrupted"), "1");
    // The live marker is still in the folder at this point, so 0 shows that the child recognised
    // it as held by another process.
    EXPECT_EQ (child.reported ("quarantined-after-clearing"), "0");
    EXPECT_TRUE (live.existsAsFile());
    EXPECT_FALSE (dead.exists());
}

TEST_F (LoadQuarantine, TheFirstAttemptOfANewProcessDeletesDeadMarkersOlderThanThirtyDays)
{
    // Started before the old markers exist, so whatever pruning this process does cannot reach them.
    const juce::File liveButOld (startAttempt (otherIdentity, "scan"));

    const auto deadFor31Days = writeDeadMarker (identity, "restore");
    const auto deadFor29Days = writeDeadMarker (identity, "restore");
    const auto deadOfAnotherIdentity = writeDeadMarker (collidingIdentity(), "scan");
    const auto oldJsonFile = folder.getChildFile ("notes.json");
    const auto oldOtherFile = folder.getChildFile ("notes.txt");
    ASSERT_TRUE (oldJsonFile.replaceWithText ("{}"));
    ASSERT_TRUE (oldOtherFile.replaceWithText ("{}"));

    // Ages are set after all files are written. The live marker is made the oldest, so only its
    // held lock can save it from the cleanup.
    makeOlder (liveButOld, 400);
    makeOlder (deadFor31Days, 31);
    makeOlder (deadFor29Days, 29);
    makeOlder (deadOfAnotherIdentity, 31);
    makeOlder (oldJsonFile, 31);
    makeOlder (oldOtherFile, 31);

    // A new process is needed because the cleanup belongs to a process's first attempt, and this
    // process has already made one.
    const auto child = runChildProcess ("start-and-clear", identity);
    ASSERT_EQ (child.exitCode, 0) << child.output;

    EXPECT_FALSE (deadFor31Days.exists());
    EXPECT_FALSE (deadOfAnotherIdentity.exists());
    // The cleanup covers old .json files whatever their name, while the equally old .txt file
    // stays.
    EXPECT_FALSE (oldJsonFile.exists());
    EXPECT_TRUE (deadFor29Days.existsAsFile());
    EXPECT_TRUE (oldOtherFile.existsAsFile());
    EXPECT_TRUE (liveButOld.existsAsFile());
    // What remains is the 29-day marker, the .txt file and the live marker. The child has cleared
    // its own.
    EXPECT_EQ (fileNamesInFolder().size(), 3);
}
} // namespace
} // namespace quenova
