#include "ui/editor/PluginEditor.h"

#include "support/MessagePump.h"
#include "ui/kit/ScreenPresence.h"
#include "ui/kit/UiClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

// What an editor tick repaints. Every repaint inside the editor travels up the parent chain to
// the top component, which hands it to its cached image before its peer: a recording cached image
// on the editor therefore sees every area a tick invalidates, in editor coordinates, without a
// window, a paint or a message loop.

namespace quenova
{
namespace
{
/** Records the invalidated areas and stops them there: nothing is drawn. */
struct RepaintRecorderImage final : juce::CachedComponentImage
{
    explicit RepaintRecorderImage (juce::Component& ownerToWatch) : owner (ownerToWatch) {}

    void paint (juce::Graphics&) override {}
    bool invalidateAll() override { return invalidate (owner.getLocalBounds()); }

    bool invalidate (const juce::Rectangle<int>& area) override
    {
        areas.push_back (area);
        return false;
    }

    void releaseResources() override {}

    juce::Component& owner;
    std::vector<juce::Rectangle<int>> areas;
};

struct RepaintTestEditor
{
    explicit RepaintTestEditor (int tracks)
    {
        processor->prepareToPlay (48000.0, 256);

        for (int i = 1; i < tracks; ++i)
            EXPECT_TRUE (processor->insertTrackAfter (i - 1, i % 2 == 0));

        for (int i = 0; i < tracks; ++i)
            for (int step = 0; step < 32; step += 3)
                processor->setStepEnabled (i, step, true);

        editor = std::make_unique<PluginEditor> (*processor);
        // The ticks are called by hand, one at a time.
        editor->stopTimer();
        editor->setVisible (true);
        recorder = new RepaintRecorderImage (*editor);
        editor->setCachedComponentImage (recorder);   // the editor owns it

        for (auto* id : { "editor-play", "editor-record" })
            if (auto* button = editor->findChildWithID (id))
                blinkingButtons.push_back (button->getBounds());

        collectRows (*editor);
    }

    void collectRows (juce::Component& parent)
    {
        for (auto* child : parent.getChildren())
        {
            if (dynamic_cast<SequencerTrackComponent*> (child) != nullptr)
                rows.push_back (editor->getLocalArea (&parent, child->getBounds()));
            else
                collectRows (*child);
        }
    }

    /** Runs one tick and returns the areas it invalidated. */
    std::vector<juce::Rectangle<int>> tick()
    {
        recorder->areas.clear();
        editor->timerCallback();
        return recorder->areas;
    }

    void publishHeardStep (int step)
    {
        for (auto& track : processor->getTrackRuntimeSnapshot())
        {
            track->publishedHeardGeneration.store (track->engine->getPlayheadResetCount());
            track->publishedHeardStep.store (step);
        }
    }

    static bool liesInAny (juce::Rectangle<int> area, const std::vector<juce::Rectangle<int>>& places)
    {
        for (const auto& place : places)
            if (place.contains (area))
                return true;

        return false;
    }

    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
    std::unique_ptr<PluginEditor> editor;
    RepaintRecorderImage* recorder = nullptr;
    std::vector<juce::Rectangle<int>> blinkingButtons, rows;
};
/** A host's plug-in window with the editor embedded in it as a child window, as a host attaches
    a plug-in's view. */
struct RepaintTestHostWindow
{
    explicit RepaintTestHostWindow (juce::Component& editorToEmbed) : editor (editorToEmbed)
    {
        host.setSize (editor.getWidth(), editor.getHeight());
        host.addToDesktop (0);
        host.setVisible (true);
        editor.addToDesktop (0, host.getWindowHandle());
    }

    ~RepaintTestHostWindow()
    {
        editor.removeFromDesktop();
        host.removeFromDesktop();
    }

    juce::Component& editor;
    juce::Component host;
};
} // namespace

TEST (PluginEditorRepaints, AnIdleTickRepaintsNothingAndOnlyAPendingPlayBlinks)
{
    RepaintTestEditor fixture (6);
    ASSERT_EQ (fixture.blinkingButtons.size(), 2u);
    ASSERT_EQ (fixture.rows.size(), 6u);
    fixture.tick();   // the construction's tick already pushed everything; so does a first one

    // PLAY's pulse turns every 5 ticks and REC's every 15, but neither shows while nothing is
    // pending or recording: an open editor with nothing changing costs no paint at all.
    for (int tick = 0; tick < 60; ++tick)
        EXPECT_TRUE (fixture.tick().empty()) << "tick " << tick;

    // A pending play switch blinks PLAY, and nothing else.
    fixture.processor->transitionPending.store (true);
    int buttonRepaints = 0;

    for (int tick = 0; tick < 60; ++tick)
    {
        for (const auto& area : fixture.tick())
        {
            SCOPED_TRACE ("tick " + juce::String (tick) + ": " + area.toString());
            EXPECT_TRUE (RepaintTestEditor::liesInAny (area, fixture.blinkingButtons));
            ++buttonRepaints;
        }
    }

    EXPECT_GE (buttonRepaints, 60 / 5 - 1);
    EXPECT_LE (buttonRepaints, 60 / 5 + 1);
    fixture.processor->transitionPending.store (false);
}

TEST (PluginEditorRepaints, APlayheadRepaintsItsRowsAndItsTrailFadesToNothing)
{
    RepaintTestEditor fixture (4);
    auto allowed = fixture.blinkingButtons;
    allowed.insert (allowed.end(), fixture.rows.begin(), fixture.rows.end());
    fixture.tick();

    for (int step = 0; step < 8; ++step)
    {
        fixture.publishHeardStep (step);
        bool rowRepainted = false;

        for (const auto& area : fixture.tick())
        {
            SCOPED_TRACE ("step " + juce::String (step) + ": " + area.toString());
            EXPECT_TRUE (RepaintTestEditor::liesInAny (area, allowed));
            rowRepainted = rowRepainted || RepaintTestEditor::liesInAny (area, fixture.rows);
        }

        EXPECT_TRUE (rowRepainted) << "step " << step;
    }

    // Stopped: the trail fades over a few ticks, and then only the blinking buttons repaint.
    fixture.publishHeardStep (-1);
    int lastRowRepaint = -1;

    for (int tick = 0; tick < 40; ++tick)
        for (const auto& area : fixture.tick())
        {
            SCOPED_TRACE ("tick " + juce::String (tick) + ": " + area.toString());
            EXPECT_TRUE (RepaintTestEditor::liesInAny (area, allowed));

            if (! RepaintTestEditor::liesInAny (area, fixture.blinkingButtons))
                lastRowRepaint = tick;
        }

    EXPECT_GE (lastRowRepaint, 0);
    EXPECT_LT (lastRowRepaint, 20);
}
TEST (PluginEditorRepaints, AnEditorWhoseHostHidItsWindowRepaintsNothingAndCatchesUpWhenShownAgain)
{
    // The editor asks the window again half a second (on the UI clock) after it last asked.
    ManualUiClock clock;
    RepaintTestEditor fixture (2);
    RepaintTestHostWindow window (*fixture.editor);
    ASSERT_TRUE (test::pumpMessagesUntil ([&fixture] { return isOnScreen (*fixture.editor); }));
    fixture.processor->transitionPending.store (true);   // PLAY pulses while a switch waits

    const auto repaintsOver = [&fixture] (int ticks)
    {
        std::vector<juce::Rectangle<int>> areas;

        for (int tick = 0; tick < ticks; ++tick)
            for (const auto& area : fixture.tick())
                areas.push_back (area);

        return areas;
    };

    clock.advance (static_cast<int> (ScreenPresence::windowRecheckMilliseconds));
    EXPECT_FALSE (repaintsOver (10).empty()) << "on the screen, PLAY pulses";

    window.host.setVisible (false);
    clock.advance (static_cast<int> (ScreenPresence::windowRecheckMilliseconds));
    fixture.tick();
    fixture.processor->setStepEnabled (1, 1, true);
    EXPECT_TRUE (repaintsOver (30).empty()) << "hidden: neither the pulse nor the new step";

    window.host.setVisible (true);
    ASSERT_TRUE (test::pumpMessagesUntil ([&fixture] { return isOnScreen (*fixture.editor); }));
    clock.advance (static_cast<int> (ScreenPresence::windowRecheckMilliseconds));
    const auto shownAgain = fixture.tick();
    EXPECT_TRUE (std::any_of (shownAgain.begin(), shownAgain.end(),
                              [&fixture] (const auto& area) { return area.intersects (fixture.rows[1]); }))
        << "the step enabled meanwhile shows on the first tick";
    fixture.processor->transitionPending.store (false);
}
} // namespace quenova
