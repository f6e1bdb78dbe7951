#pragma once

#include "engine/TrackEngine.h"
#include "engine/TrackEngineTestAccess.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace quenova::test
{
/** A track engine with no callbacks; a sample track when asked, else an instrument track. */
inline std::unique_ptr<TrackEngine> makeEngine (bool sampleTrack = false)
{
    auto engine = std::make_unique<TrackEngine> (nullptr, 1, nullptr, nullptr);

    if (sampleTrack)
        engine->initialiseSampleTrack();

    return engine;
}

/** The track's saved element as one line of text. */
inline juce::String writtenState (TrackEngine& engine)
{
    juce::XmlElement element ("TRACK");
    engine.appendStateToXml (element);
    return element.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
}

/** The step settings the audio thread reads now. */
inline StepSettingsPlaybackSnapshot audible (const TrackEngine& engine)
{
    const auto slot = engine.acquireStepSettingsPlaybackSnapshot();
    const auto snapshot = TrackEngineTestAccess::stepSettingsSlot (engine, slot);
    engine.releaseStepSettingsPlaybackSnapshot (slot);
    return snapshot;
}

/** Everything a refused or rolled-back edit must leave as it was: the written state, the
    published step settings and locked steps, and how often each was published.
*/
struct Observed
{
    juce::String written;
    StepSettingsPlaybackSnapshot steps;
    StepMask lockedSteps;
    std::uint64_t stepPublications = 0, lockPublications = 0;

    bool operator== (const Observed&) const = default;
};

inline Observed observe (TrackEngine& engine)
{
    Observed observed;
    observed.written = writtenState (engine);
    observed.steps = audible (engine);
    observed.lockedSteps = TrackEngineTestAccess::publishedLockedSteps (engine);
    observed.stepPublications = TrackEngineTestAccess::stepSettingsPublicationCounter (engine);
    observed.lockPublications = TrackEngineTestAccess::parameterLockPublicationCounter (engine);
    return observed;
}

/** Pins the current slot and republishes, three times: every slot of the ring is then busy. */
inline std::vector<int> occupyEveryStepSettingsSlot (TrackEngine& engine)
{
    std::vector<int> pinned;

    for (int i = 0; i < 3; ++i)
    {
        pinned.push_back (TrackEngineTestAccess::pinCurrentStepSettings (engine));
        EXPECT_TRUE (engine.setTrackVelocity (engine.getTrackVelocity()));
    }

    return pinned;
}

inline void releaseSlots (TrackEngine& engine, const std::vector<int>& pinned)
{
    for (const auto slot : pinned)
        TrackEngineTestAccess::unpinStepSettings (engine, slot);
}
} // namespace quenova::test
