#include "processor/PluginProcessor.h"

#include "support/FixtureBundles.h"
#include "support/MessagePump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#if JUCE_LINUX
 #include <pthread.h>
#endif

namespace quenova
{
namespace
{
constexpr double childThreadsSampleRateHz = 48000.0;
constexpr int childThreadsBlockSamples = 256;

/** Ends the process when the message thread stops making progress: a deadlock would otherwise
    hang the test program for good. The limit is generous, for the sanitizer builds. */
class HangWatchdog
{
public:
    explicit HangWatchdog (std::chrono::seconds limitToUse)
        : limit (limitToUse), watcher ([this] { watch(); })
    {
    }

    ~HangWatchdog()
    {
        {
            const std::scoped_lock lock (mutex);
            finished = true;
        }

        wake.notify_all();
        watcher.join();
    }

    void progress()
    {
        {
            const std::scoped_lock lock (mutex);
            ++rounds;
        }

        wake.notify_all();
    }

private:
    void watch()
    {
        std::unique_lock lock (mutex);

        while (! finished)
        {
            const auto seen = rounds;

            if (! wake.wait_for (lock, limit, [&] { return finished || rounds != seen; }))
            {
                std::fprintf (stderr, "HangWatchdog: the message thread made no progress for %d s after round %d: a deadlock\n",
                              static_cast<int> (limit.count()), rounds);
                std::fflush (stderr);
                std::abort();
            }
        }
    }

    const std::chrono::seconds limit;
    std::mutex mutex;
    std::condition_variable wake;
    int rounds = 0;
    bool finished = false;
    std::thread watcher;
};

/** JUCE's VST3 host asserts when a child asks for a component restart off the message thread,
    then copes by carrying the restart out there. The child here does so on purpose, from its
    "Child edits" thread: those assertions of the host's VST3 code on that thread are let through;
    every other assertion still fails the test, as the test program's own logger makes it.
    Installed before any child thread starts and removed after the last one ended.
*/
class ChildRestartAssertionsAllowed final : public juce::Logger
{
public:
    ChildRestartAssertionsAllowed() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~ChildRestartAssertionsAllowed() override { juce::Logger::setCurrentLogger (previous); }

private:
    void logMessage (const juce::String& message) override
    {
        if (! message.startsWith ("JUCE Assertion failure"))
            std::fprintf (stderr, "%s\n", message.toRawUTF8());
        else if (! (message.contains ("juce_VST3PluginFormat.cpp") && onChildEditThread()))
            ADD_FAILURE() << message;
    }

    static bool onChildEditThread()
    {
       #if JUCE_LINUX
        char name[16] = {};
        return pthread_getname_np (pthread_self(), name, sizeof (name)) == 0 && std::strcmp (name, "Child edits") == 0;
       #else
        return false;
       #endif
    }

    juce::Logger* previous;
};

class ScopedChildEditsVariant
{
public:
    ScopedChildEditsVariant() { ::setenv ("QUENOVA_TEST_INSTRUMENT_VARIANT", "editsFromOwnThread", 1); }
    ~ScopedChildEditsVariant() { ::unsetenv ("QUENOVA_TEST_INSTRUMENT_VARIANT"); }
};

class PluginProcessorChildThreadsTest : public ::testing::Test
{
protected:
    /** Loads (or swaps) the test instrument on a track and waits until it is installed. */
    bool load (int track)
    {
        const auto revision = processor->getHostedPluginRevision (track);
        return processor->loadPluginFromFileIfTopologyMatches (track, processor->getTrackLayoutRevision(),
                                                               juce::File (test::testInstrumentBundle()))
            && test::pumpMessagesUntil ([&] { return processor->getHostedPluginRevision (track) != revision
                                                     && processor->hasHostedPlugin (track); }, 30000);
    }

    void play (int blocks)
    {
        juce::AudioBuffer<float> buffer (2, childThreadsBlockSamples);
        juce::MidiBuffer midi;

        for (int i = 0; i < blocks; ++i)
            processor->processBlock (buffer, midi);
    }

    juce::MemoryBlock save()
    {
        juce::MemoryBlock state;
        processor->getStateInformation (state);
        return state;
    }

    /** Opens an editor mount on the track's child and closes it before any editor was made: the
        cancellation puts the child back to the previewed step's values. */
    void mountAndCancel (TrackEngine& engine)
    {
        if (const auto mount = engine.beginHostedEditorMount (false); mount != 0)
        {
            EXPECT_TRUE (test::pumpMessagesUntil ([&] { return engine.cancelHostedEditorMount (mount); }, 30000));
        }
    }

    const ScopedChildEditsVariant variant;
    const ChildRestartAssertionsAllowed allowed;
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
};

// A fault mended: a child's edit or gesture on its own thread waited for the track while the
// message thread, finishing an editor mount's cancellation for that track, waited for the edited
// parameter. Every operation of the message thread that calls into a child runs here while the
// child's thread begins, performs and ends edits and asks for restarts without pause.
TEST_F (PluginProcessorChildThreadsTest, AChildEditingFromItsOwnThreadNeverHangsTheMessageThread)
{
    processor->prepareToPlay (childThreadsSampleRateHz, childThreadsBlockSamples);
    ASSERT_TRUE (processor->insertTrackAfter (0, false));
    ASSERT_TRUE (load (0));
    ASSERT_TRUE (load (1));
    const auto twoTracks = save();
    ASSERT_TRUE (processor->insertTrackAfter (1, true));
    const auto threeTracks = save();   // restoring one state over the other takes the rebuild path

    HangWatchdog watchdog (std::chrono::seconds (150));

    for (int round = 0; round < 48; ++round)
    {
        const auto track = round % 2;
        const auto runtime = processor->getTrackRuntime (track);
        ASSERT_NE (runtime, nullptr);
        auto& engine = *runtime->engine;
        SCOPED_TRACE (round);

        switch (round % 8)
        {
            case 0: engine.setParameterEditTarget (round % 16); break;
            case 1:
                if (const auto session = processor->beginHostedParameterLearn (track); session != 0)
                    engine.cancelHostedParameterLearn (session);
                break;
            case 2: ASSERT_TRUE (load (track)) << "a swap"; break;
            case 3: processor->setStateInformation (twoTracks.getData(), static_cast<int> (twoTracks.getSize())); break;
            case 4: engine.setParameterEditTarget (-1); break;
            case 5: processor->navigatePluginHistory (round % 16 == 5 ? -1 : 1); break;
            case 6: processor->setStateInformation (threeTracks.getData(), static_cast<int> (threeTracks.getSize())); break;
            case 7:
                engine.clearHostedPlugin();
                ASSERT_TRUE (load (track));
                break;
            default: break;
        }

        if (const auto current = processor->getTrackRuntime (track); current != nullptr)
            mountAndCancel (*current->engine);

        play (2);
        ASSERT_TRUE (test::deliverPostedMessages (30000));
        watchdog.progress();
    }

    for (const auto track : { 0, 1 })
        EXPECT_GT (processor->getTrackRuntime (track)->engine->getHostedRuntime().getExternalNotificationCount(), 0u)
            << "the child's own edits reached track " << track;

    processor.reset();
}
} // namespace
} // namespace quenova
