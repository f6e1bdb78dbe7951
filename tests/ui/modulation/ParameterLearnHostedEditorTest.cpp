/*
 * Runs a learn end to end with a real VST3 instrument, its editor window and a hosted editor
 * controller. SetUp wires the learn and editor controllers to each other and loads the instrument
 * on track 0. From then on tick() stands for the editor's periodic work, and a test pumps messages
 * and ticks until the state it waits for appears. The tests move the instrument's Level through
 * its own editor, then apply, cancel, swap the instrument or change the route elsewhere, and check
 * the route, the display and the edit target. The single editorSession belongs to track 0, so the
 * host lambdas refuse other tracks.
 */
#include "ModulationTestSupport.h"
#include "support/FixtureBundles.h"
#include "ui/kit/HostedEditorController.h"
#include "ui/kit/UiClock.h"

namespace quenova
{
namespace
{
// Upper limit for one instrument load; the wait in loadInstrument ends earlier, as soon as its
// condition holds.
constexpr int hostedLearnLoadTimeoutMilliseconds = 20000;

/** The VST3 test instrument on track 0 of a prepared processor, a real hosted editor controller
    and a learn controller wired to each other the way the editor wires them: the learn opens and
    dismounts the track's hosted editor through the controller, Escape in the learned track's
    window finishes the learn, and tick() is the editor's tick and service pass. */
class HostedLearnTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The processor is prepared before the instrument is loaded, and released again as the
        // last step of TearDown.
        harness.processor->prepareToPlay (48000.0, 256);
        auto& processor = *harness.processor;

        editors.canOpenEditors = [] { return true; };
        editors.currentTopologyGeneration = [&processor] { return processor.getTrackLayoutRevision(); };
        editors.requestService = [] {};
        editors.onWindowClose = [this] (HostedEditorWindow&) { editors.dismount (0, editorSession, false); };
        editors.onWindowEscape = [this] (HostedEditorWindow& window)
        {
            const auto& running = learn->getSession();

            // Escape ends the learn only when it comes from the window of this session and a learn
            // is running on track 0. In other cases the key leaves the learn untouched.
            if (&window == editorSession.window.get() && running.phase != 0 && running.trackIndex == 0)
                learn->finish (true, false);
        };

        ParameterLearnController::Host host;
        host.isTopologyCurrent = [] { return true; };
        host.getTopologyGeneration = [&processor] { return processor.getTrackLayoutRevision(); };
        host.isTrackAvailable = [&processor] (int track) { return track >= 0 && track < processor.getTrackCount(); };
        host.isMatrixVisible = [] { return true; };
        host.showLearnDisplay = [this] (ModulationLearnDisplayState state) { harness.panel->setLearnDisplayState (state); };
        host.onRouteLearned = [this] { ++learned; harness.panel->refresh(); };
        // A mountId of zero means that no editor is mounted.
        host.isHostedEditorMountActive = [this] (int track) { return track == 0 && editorSession.mountId != 0; };
        // The track check comes first, so a request for another track returns false without
        // touching track 0's session.
        host.dismountHostedEditor = [this] (int track) { return track == 0 && editors.dismount (0, editorSession, false); };
        host.openHostedEditor = [this] (int track) { return track == 0 && editors.open (0, editorSession); };
        learn = std::make_unique<ParameterLearnController> (processor, std::move (host));
        harness.panel->onParameterLearnApply = [this] (std::int32_t id) { learn->apply (id); };
        harness.panel->onParameterLearnCancel = [this] (std::int32_t id) { learn->cancel (id); };

        // A fatal failure here makes GoogleTest skip the test body, while TearDown still runs;
        // learn is therefore created before the load.
        ASSERT_TRUE (loadInstrument());
    }

    void TearDown() override
    {
        // The learn ends first, while its editor and panel are still there. The editor is then
        // dismounted, and only after that are the processor's resources released.
        learn->finish (false, false);
        // A dismount may report false, so it is tried again while messages are pumped.
        test::pumpMessagesUntil ([this] { return editors.dismount (0, editorSession, true); });
        harness.processor->releaseResources();
    }

    bool loadInstrument()
    {
        auto& processor = *harness.processor;
        // Taken before the load starts, so that an instrument already on the track cannot pass for
        // the new one. The swap test loads the same bundle again, where hasPlugin alone would be
        // true at once.
        const auto before = processor.getHostedPluginRevision (0);

        // False means that the load was not even started, so there is nothing to wait for.
        if (! processor.loadPluginFromFileIfTopologyMatches (0, processor.getTrackLayoutRevision(), juce::File (test::testInstrumentBundle())))
            return false;

        return test::pumpMessagesUntil ([&]
        {
            const auto state = processor.getHostedPluginLoadState (0, processor.getTrackLayoutRevision());
            return state.hasPlugin && ! state.busy && state.revision > before;
        }, hostedLearnLoadTimeoutMilliseconds);
    }

    /** One editor tick: the learn step first, then the hosted editor's service pass 20 ms on. */
    void tick()
    {
        // The learn step may open or dismount the editor, so the mount is serviced after it, in
        // the same tick.
        learn->service();

        if (editorSession.revealPending)
            editors.serviceMount (0, editorSession);

        // UI time moves on by 20 ms per tick and not with real time; nothing else in the fixture
        // advances this clock.
        clock.advance (20);
    }

    bool tickUntil (const std::function<bool()>& done)
    {
        // Ticks once per poll before asking done(), so the condition sees the result of the latest
        // tick. False means that 10 seconds passed without it.
        return test::pumpMessagesUntil ([&] { tick(); return done(); }, 10000);
    }

    /** Begins a learn and ticks until the engine listens and the instrument's window shows. */
    bool beginAndListen (std::int32_t routeId)
    {
        learn->begin (routeId, 0);
        return tickUntil ([this]
        {
            // Phase 2 alone is not enough: the tests then work on the window's content, so the
            // window must exist, be visible and have no reveal pending.
            return learn->getSession().phase == 2 && editorSession.window != nullptr && editorSession.window->isVisible()
                   && ! editorSession.revealPending;
        });
    }

    /** Moves the instrument's Level as its own editor does: begin, perform and end an edit. */
    void moveLevelInTheInstrumentsEditor (float value)
    {
        // The parameter is reached through the editor on screen, so the edit happens on the
        // instance that editor belongs to.
        auto* editor = dynamic_cast<juce::AudioProcessorEditor*> (editorSession.window->getContentComponent());
        // A failed assertion in a helper leaves only the helper, and the calling test goes on to
        // its own checks.
        ASSERT_NE (editor, nullptr);

        for (auto* parameter : editor->getAudioProcessor()->getParameters())
            if (parameter->getName (64) == "Level")
            {
                parameter->beginChangeGesture();
                parameter->setValueNotifyingHost (value);
                parameter->endChangeGesture();
                return;
            }

        FAIL() << "the instrument has no Level";
    }

    juce::String levelStableId() const
    {
        for (const auto& info : harness.processor->getHostedModulationCatalog (0).parameters)
            if (info.name == "Level")
                return info.parameterId;

        // An empty id stands for a catalog without a Level entry.
        return {};
    }

    // Members are destroyed in reverse order: the learn controller goes before the editors it
    // drives, and both go before the processor in the harness. The clock outlives them all.
    ManualUiClock clock;
    test::MatrixHarness harness;
    HostedEditorController editors { *harness.processor };
    HostedEditorController::Session editorSession;
    std::unique_ptr<ParameterLearnController> learn;
    int learned = 0;
};

TEST_F (HostedLearnTest, LearnsTheParameterMovedInTheInstrumentsEditorAndKeepsADepthChangedMeanwhile)
{
    const auto id = harness.addRoute();
    ASSERT_NE (id, 0);

    ASSERT_TRUE (beginAndListen (id));
    EXPECT_EQ (harness.processor->getParameterEditTarget (0), -1);
    EXPECT_TRUE (harness.panel->getLearnDisplayState().active);
    EXPECT_FALSE (harness.panel->getLearnDisplayState().hasCandidate);
    EXPECT_EQ (harness.row (0).getDestinationButton().getButtonText(), "MOVE A SYNTH CONTROL...");

    // Until a tick has run, the move is known only to the engine; the row still asks for a
    // control.
    moveLevelInTheInstrumentsEditor (0.8f);
    ASSERT_TRUE (tickUntil ([this] { return harness.panel->getLearnDisplayState().hasCandidate; }));
    EXPECT_EQ (harness.panel->getLearnDisplayState().candidateText, "TR 01 / SYNTH / Level");
    EXPECT_EQ (harness.row (0).getDestinationButton().getButtonText(), "CANDIDATE // TR 01 / SYNTH / Level");

    // The depth changes elsewhere while the learn runs: the learned write keeps it.
    auto deeper = harness.processor->getModulationRoutes()[0];
    // Only the amount differs from the stored route. The learn must take the amount at apply time,
    // so 0.25 has to survive the hosted write.
    deeper.amount = 0.25f;
    ASSERT_TRUE (harness.processor->updateModulationRoute (deeper, nullptr));
    tick();
    ASSERT_EQ (learn->getSession().phase, 2) << "a depth change is no change of destination";

    harness.row (0).getApplyLearnButton().onClick();
    ASSERT_EQ (harness.processor->getModulationRoutes().size(), 1u);
    const auto route = harness.processor->getModulationRoutes()[0];
    EXPECT_EQ (route.targetKind, ModulationTargetKind::hosted);
    EXPECT_EQ (route.track, 0);
    EXPECT_EQ (route.hostedTarget.parameterStableId, levelStableId());
    EXPECT_EQ (route.hostedTarget.parameterName, "Level");
    EXPECT_FLOAT_EQ (route.amount, 0.25f);
    EXPECT_EQ (learned, 1);
    EXPECT_EQ (learn->getSession().phase, 0);
    EXPECT_FALSE (harness.panel->getLearnDisplayState().active);
    EXPECT_EQ (harness.row (0).getDestinationButton().getButtonText(), "TR 01 / SYNTH / Level");
}

TEST_F (HostedLearnTest, ADestinationChangedMeanwhileIsNeverOverwritten)
{
    PluginProcessorTestAccess::addRoute (*harness.processor, test::MatrixHarness::route (7, 0, 0, ModulationDestination::pan, 0.5f));
    // The route was added behind the panel's back, so the panel needs a refresh before it has a
    // row for id 7.
    harness.panel->refresh();
    ASSERT_TRUE (beginAndListen (7));
    moveLevelInTheInstrumentsEditor (0.3f);
    ASSERT_TRUE (tickUntil ([this] { return harness.panel->getLearnDisplayState().hasCandidate; }));

    // Another destination written between the last tick and apply: the write expects the old one.
    auto elsewhere = harness.processor->getModulationRoutes()[0];
    elsewhere.destination = ModulationDestination::volume;
    ASSERT_TRUE (harness.processor->updateModulationRoute (elsewhere, nullptr));
    // No tick has run since the destination changed, so the controller still holds a session built
    // on pan. The write is refused because the stored route now says volume.
    learn->apply (7);
    EXPECT_EQ (learn->getSession().phase, 2) << "apply on a stale session waits for the tick to end it";
    tick();
    EXPECT_EQ (learn->getSession().phase, 0);
    ASSERT_EQ (harness.processor->getModulationRoutes().size(), 1u);
    EXPECT_EQ (harness.processor->getModulationRoutes()[0].targetKind, ModulationTargetKind::track);
    EXPECT_EQ (harness.processor->getModulationRoutes()[0].destination, ModulationDestination::volume);
    EXPECT_EQ (learned, 0);
}

TEST_F (HostedLearnTest, CancelEscapeInTheLearnedWindowAndASwappedInstrumentEndTheLearnWithoutWriting)
{
    struct Case
    {
        const char* name;
        // Each ending is a closure over the fixture, so the shared steps before and after it are
        // the same for the three cases.
        std::function<void()> end;
    };

    const std::vector<Case> cases {
        { "cancel button", [this] { harness.row (0).getCancelLearnButton().onClick(); } },
        { "escape in the hosted window",
          [this]
          {
              auto& window = *editorSession.window;
              // Only a plain Escape is taken; with Shift the window reports the key as not
              // handled.
              EXPECT_FALSE (window.keyPressed (juce::KeyPress (juce::KeyPress::escapeKey, juce::ModifierKeys::shiftModifier, 0)));
              EXPECT_EQ (learn->getSession().phase, 2) << "shift-escape leaves the learn running";
              EXPECT_TRUE (window.keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
          } },
        { "instrument swapped",
          [this]
          {
              // Loading the same bundle again still counts as another instrument for the learn,
              // because the hosted revision has moved on.
              ASSERT_TRUE (loadInstrument());
              EXPECT_EQ (learn->getSession().phase, 2) << "ended on the next tick";
              tick();
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each pass needs its own route, since ending the learn removes an unassigned one. The new
        // route is again the only one, so row(0) stays right.
        const auto id = harness.addRoute();
        ASSERT_TRUE (beginAndListen (id));
        moveLevelInTheInstrumentsEditor (0.6f);
        ASSERT_TRUE (tickUntil ([this] { return harness.panel->getLearnDisplayState().hasCandidate; }));

        c.end();
        EXPECT_EQ (learn->getSession().phase, 0);
        EXPECT_FALSE (harness.panel->getLearnDisplayState().active);
        EXPECT_TRUE (harness.processor->getModulationRoutes().empty()) << "the unassigned route goes";
        EXPECT_EQ (learned, 0);
        // This test never picks a step to edit, so -1 is expected after the learn as well as
        // during it.
        EXPECT_EQ (harness.processor->getParameterEditTarget (0), -1);
        harness.panel->refresh();

        // The engine session is gone: touching Level again offers nothing to a new learn.
        tick();
    }
}
} // namespace
} // namespace quenova

namespace quenova
{
namespace
{
TEST_F (HostedLearnTest, FinishingRestoresTheEditTargetUnlessTheUserChoseAnotherMeanwhile)
{
    auto& processor = *harness.processor;
    const auto editTargetIs = [&processor] (int step)
    {
        // Changing the edit target is not assumed to be finished when the call returns, so pending
        // parameter changes are flushed on every poll until the step matches.
        return test::pumpMessagesUntil ([&] { processor.flushHostedParameterChanges (0); return processor.getParameterEditTarget (0) == step; }, 5000);
    };

    ASSERT_TRUE (processor.setParameterEditTarget (0, 5));
    // Waits until step 5 is really in force, because begin() remembers the target it finds at that
    // moment.
    ASSERT_TRUE (editTargetIs (5)) << processor.getParameterEditTarget (0);

    const auto id = harness.addRoute();
    ASSERT_TRUE (beginAndListen (id));
    EXPECT_EQ (learn->getSession().previousEditTarget, 5);
    EXPECT_EQ (processor.getParameterEditTarget (0), -1);
    learn->cancel (id);
    EXPECT_TRUE (editTargetIs (5)) << "the step edited before the learn is edited again";

    const auto again = harness.addRoute();
    ASSERT_TRUE (beginAndListen (again));
    ASSERT_TRUE (processor.setParameterEditTarget (0, 9));   // the user picks another step meanwhile
    ASSERT_TRUE (editTargetIs (9));
    // The learn remembered step 5 and set -1. The target now reads 9, so the cancel must see that
    // it is no longer the learn's own -1 and leave it alone.
    learn->cancel (again);
    EXPECT_TRUE (editTargetIs (9)) << "the user's own choice stays";
}
} // namespace
} // namespace quenova
