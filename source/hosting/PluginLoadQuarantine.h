#pragma once

#include <juce_core/juce_core.h>

namespace quenova
{
/** Notices child plug-ins that crashed the process while being scanned, created or restored.

    Before a risky step the caller writes a marker file into the quarantine folder and holds an
    inter-process lock named after it; after the step it clears both. A marker whose lock nobody
    holds was left behind by a process that died during its step: such a "dead" marker makes the
    plug-in quarantined until the user retries.

    Marker file: "<hash>-<attempt id>.json" directly in the quarantine folder, where the hash is
    juce::String::hashCode64() of the identity in lowercase hexadecimal without leading zeros and
    the attempt id is a fresh juce::Uuid (32 lowercase hexadecimal digits). Its content is a JSON
    object with "identity", "stage" and "time", in JUCE's multi-line layout with "\r\n" line
    endings. Its lock is the juce::InterProcessLock "quenova-quarantine-<hash>-<attempt id>".
    The identity only ever reaches the file's content, never its name.

    Stages the caller writes: "scan", "instantiate", "restore" and "retry"; only "retry" means
    something here (wasRetryInterrupted).

    Threads: every function may be called from any thread. The only state is the process-wide
    registry of this process's running attempts (marker path -> held lock) behind one mutex, held
    only to look up, insert or erase an entry; file access and lock attempts happen outside it.
    The registry lives until process exit, which releases any lock still held. File-system
    failures are silent: an attempt that could not be written returns an empty path and the
    caller runs its step unprotected.
*/
namespace PluginLoadQuarantine
{
/** The folder named by the environment variable QUENOVA_QUARANTINE_DIRECTORY when it is set and
    not empty (a relative value is taken from the working directory), otherwise
    "Application Support/Quenova Sequencer/quarantine" in the user application-data folder.
*/
juce::File getQuarantineDirectory();

/** Writes a marker for `identity` and `stage` and holds its lock until clearAttempt. Creates the
    quarantine folder when missing. Returns the marker's full path, or an empty string when
    nothing could be written. The first call in a process first deletes dead markers last
    modified more than 30 days ago.
*/
juce::String markAttemptStarted (const juce::String& identity, const juce::String& stage);

/** Rewrites the marker of a running attempt of this process with another stage, keeping its
    identity and its lock, so that a crash leaves the stage the attempt had reached. A path that
    names no running attempt of this process, or a marker that cannot be read, changes nothing.
*/
void setAttemptStage (const juce::String& markerPath, const juce::String& stage);

/** Ends an attempt: releases its lock and deletes its marker. An empty path does nothing, and
    so does a path that does not name a marker file.
*/
void clearAttempt (const juce::String& markerPath);

/** True when a dead marker for `identity` exists. A marker whose content cannot be read as a
    JSON object is judged by its lock alone.
*/
bool isQuarantined (const juce::String& identity);

/** True when a dead marker for `identity` with the stage "retry" exists: the user's retry of
    this plug-in crashed too. Markers that cannot be read are skipped.
*/
bool wasRetryInterrupted (const juce::String& identity);

/** Deletes every dead marker of `identity` (those isQuarantined would count). */
void clearDeadMarkersForIdentity (const juce::String& identity);
} // namespace PluginLoadQuarantine
} // namespace quenova
