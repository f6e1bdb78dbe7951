/*
 * Drives a learn controller by hand against a real processor, a matrix panel and a hosted test
 * child, with plain lambdas in place of the editor. A test adds a route, begins a learn on it,
 * touches a child parameter and calls service(), which turns the touch into a candidate shown on
 * the route's row. The row's APPLY and CANCEL buttons lead back into the controller through the
 * panel's callbacks. Nothing here runs on a timer, so a touch or a changed instrument is noticed
 * only at the service() call a test makes itself.
 */
#include "ModulationTestSupport.h"

namespace quenova
{
namespace
{
using test::MatrixHarness;
using LearnAccess = PluginProcessorTestAccess;

/** A matrix harness whose track 0 hosts the test child, and a learn controller whose host stands
    in for the editor: a current topology, a shown matrix and an editor window that opens. */
struct LearnHarness : MatrixHarness
{
    // The MatrixHarness base is complete before this initialiser runs, so installChild already has
    // a processor whose track 0 can take the child.
    LearnHarness() : child (installChild (0))
    {
        ParameterLearnController::Host host;
        host.isTopologyCurrent = [] { return true; };
        host.getTopologyGeneration = [this] { return processor->getTrackLayoutRevision(); };
        host.isTrackAvailable = [this] (int track) { return track >= 0 && track < processor->getTrackCount(); };
        host.isMatrixVisible = [this] { return matrixVisible; };
        host.showLearnDisplay = [this] (ModulationLearnDisplayState state)
        {
            // Each state is recorded before the panel gets it, so a test can count publications as
            // well as read the row's text.
            shown.push_back (state);
            panel->setLearnDisplayState (state);
        };
        host.onRouteLearned = [this] { ++learned; panel->refresh(); };
        host.isHostedEditorMountActive = [] (int) { return false; };
        host.dismountHostedEditor = [] (int) { return true; };
        host.openHostedEditor = [this] (int) { ++opens; return editorOpens; };
        controller = std::make_unique<ParameterLearnController> (*processor, std::move (host));
        panel->onParameterLearnApply = [this] (std::int32_t id) { controller->apply (id); };
        panel->onParameterLearnCancel = [this] (std::int32_t id) { controller->cancel (id); };
    }

    // The members declared after the controller, such as shown, are destroyed before it. Ending
    // the learn in the destructor body lets the host lambdas run while everything they capture
    // still exists.
    ~LearnHarness() { controller->finish (false, false); }

    /** Touches a control of the child's own editor. */
    void touch (int parameter)
    {
        // The gesture alone, without a value change, has to be enough to make a parameter the
        // candidate.
        child.parameter (parameter).beginChangeGesture();
        child.parameter (parameter).endChangeGesture();
    }

    test::EditorTestChild& child;
    std::unique_ptr<ParameterLearnController> controller;
    std::vector<ModulationLearnDisplayState> shown;
    bool matrixVisible = true, editorOpens = true;
    int learned = 0, opens = 0;
};
} // namespace

TEST (ParameterLearnController, LearnsTheTouchedControlAndWritesItOnApply)
{
    LearnHarness harness;
    const auto id = harness.addRoute();
    // Read before begin(), because the learn moves the edit target to -1 and the end of the test
    // compares against the earlier value.
    const auto editTargetBefore = harness.processor->getParameterEditTarget (0);

    harness.controller->begin (id, 0);
    EXPECT_EQ (harness.controller->getSession().phase, 2) << "armed and listening at once";
    EXPECT_EQ (harness.opens, 1);
    EXPECT_EQ (harness.processor->getParameterEditTarget (0), -1) << "no step locks while learning";
    EXPECT_EQ (harness.row (0).getDestinationButton().getButtonText(), "MOVE A SYNTH CONTROL...");

    harness.touch (1);
    // The touch becomes a candidate only in this pass; parameter 1 is the child's "Resonance",
    // with the stable id "res".
    harness.controller->service();
    ASSERT_FALSE (harness.shown.empty());
    EXPECT_TRUE (harness.shown.back().hasCandidate);
    EXPECT_EQ (harness.shown.back().candidateText, "TR 01 / SYNTH / Resonance");
    const auto publishedBefore = harness.shown.size();
    harness.controller->service();
    EXPECT_EQ (harness.shown.size(), publishedBefore) << "the same serial is not published again";
    EXPECT_TRUE (harness.row (0).getApplyLearnButton().isEnabled());

    harness.row (0).getApplyLearnButton().onClick();
    const auto route = harness.processor->getModulationRoutes()[0];
    EXPECT_EQ (route.targetKind, ModulationTargetKind::hosted);
    EXPECT_EQ (route.hostedTarget.parameterStableId, "res");
    EXPECT_EQ (harness.learned, 1);
    EXPECT_EQ (harness.controller->getSession().phase, 0);
    EXPECT_FALSE (harness.shown.back().active);
    EXPECT_EQ (harness.processor->getParameterEditTarget (0), editTargetBefore) << "the edit target comes back";
    EXPECT_EQ (harness.row (0).getDestinationButton().getButtonText(), "TR 01 / SYNTH / Resonance");
}

TEST (ParameterLearnController, CancellingRemovesAnUnassignedRouteButARepeatedLearnKeepsIt)
{
    LearnHarness harness;
    const auto id = harness.addRoute();

    harness.controller->begin (id, 0);
    harness.controller->begin (id, 0);   // "LEARN CONTROL" again on the same route
    ASSERT_EQ (harness.processor->getModulationRoutes().size(), 1u) << "the route survives its own second learn";
    EXPECT_EQ (harness.controller->getSession().phase, 2);
    // The second begin() must still remember that the route had no destination when the first one
    // started, or the cancel below would leave an empty route behind.
    EXPECT_TRUE (harness.controller->getSession().routeWasUnassigned);

    harness.row (0).getCancelLearnButton().onClick();
    EXPECT_EQ (harness.controller->getSession().phase, 0);
    EXPECT_TRUE (harness.processor->getModulationRoutes().empty()) << "an abandoned unassigned route goes";

    // A route that had a destination keeps it.
    LearnAccess::addRoute (*harness.processor, MatrixHarness::route (9, 0, 0, ModulationDestination::pan, 0.5f));
    harness.controller->begin (9, 0);
    harness.controller->cancel (9);
    ASSERT_EQ (harness.processor->getModulationRoutes().size(), 1u);
    EXPECT_EQ (harness.processor->getModulationRoutes()[0].destination, ModulationDestination::pan);
}

TEST (ParameterLearnController, BeginRefusesQuietlyAndAChangedInstrumentEndsTheLearn)
{
    LearnHarness harness;
    const auto id = harness.addRoute();

    harness.matrixVisible = false;
    harness.controller->begin (id, 0);
    EXPECT_EQ (harness.controller->getSession().phase, 0);
    harness.matrixVisible = true;
    harness.controller->begin (id, 1);
    EXPECT_EQ (harness.controller->getSession().phase, 0) << "track 1 hosts nothing";

    harness.editorOpens = false;
    // The earlier refusals stop before a learn exists. This one fails at the last step, and the
    // unassigned route is removed with it, which is why a new route is added below.
    harness.controller->begin (id, 0);
    EXPECT_EQ (harness.controller->getSession().phase, 0) << "the editor did not open";
    EXPECT_TRUE (harness.processor->getModulationRoutes().empty());

    harness.editorOpens = true;
    const auto again = harness.addRoute();
    harness.controller->begin (again, 0);
    ASSERT_EQ (harness.controller->getSession().phase, 2);
    auto other = test::EditorTestChild::describe();
    // A different uniqueId makes the pair count as another instrument, although its parameters are
    // the same.
    other.uniqueId = 78;
    auto& runtime = harness.processor->getTrackRuntime (0)->engine->getHostedRuntime();
    ASSERT_TRUE (runtime.installChildPairForTesting (std::make_unique<test::EditorTestChild>(), std::make_unique<test::EditorTestChild>(), other)
                     .succeeded);
    // Swapping the instrument does not end the learn by itself; the next service pass finds the
    // change and drops the session.
    harness.controller->service();
    EXPECT_EQ (harness.controller->getSession().phase, 0);
}
} // namespace quenova
