/*
 * Runs each kind of editor drag against each of three disruptions and checks what the processor is
 * left with. A table of held controls is crossed with the events, and each pair gets a fresh rig
 * holding a processor, its editor and a simulated mouse. The test presses and moves, applies the
 * event while the button is still down, then finishes the drag if an editor remains. Project
 * snapshots taken before the drag, during it and after the event show which mouse moves reached
 * the model. Gesture depth, listener counts and history nodes show whether the drag was closed.
 */
#include "EditorTestSupport.h"

#include "processor/PluginProcessorTestAccess.h"
#include "support/DesktopMouse.h"
#include "support/MessagePump.h"
#include "ui/editor/PluginEditor.h"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

/*  Every drag of the editor, started by real mouse events on its window, while the views under
    it are rebuilt, hidden or deleted with the editor: nothing may crash (AddressSanitizer), the
    drag's host gesture closes exactly once, and no undo step is left half open.
*/

namespace quenova
{
namespace
{
using DragTeardownAccess = PluginProcessorTestAccess;
// The button state sent with a mouse event: this value means held, 0 means released.
constexpr int heldLeft = juce::ModifierKeys::leftButtonModifier;

// Only `stepBrush`, `routeAmount` and `inspectorKnob` change the test's path; the macro and output
// knobs are recognised by `automatableSlot` instead.
enum class HeldControl { trackKnob, inspectorKnob, stepBrush, routeAmount, macroKnob, outputKnob };
enum class DragEvent { rowsRebuilt, panelHidden, editorDeleted };

// Searches depth first, a parent before its children, so when several components share an ID the
// first in child order wins. Null when there is none.
juce::Component* findComponentById (juce::Component& root, const juce::String& id)
{
    if (root.getComponentID() == id)
        return &root;

    for (auto* child : root.getChildren())
        if (auto* found = findComponentById (*child, id))
            return found;

    return nullptr;
}

/** An editor on the desktop over two tracks (the second a sample track) and two assigned routes. */
struct DragTeardownRig
{
    DragTeardownRig()
    {
        // The factory has to be in place before `createEditor` below, which is expected to return
        // a `PluginEditor`.
        processor->setEditorFactory ([] (PluginProcessor& owner) -> juce::AudioProcessorEditor* { return new PluginEditor (owner); });
        processor->prepareToPlay (48000.0, 256);
        EXPECT_TRUE (processor->insertTrackAfter (0, true));

        // Route 8 is the one the `rowsRebuilt` event removes while an amount is being dragged;
        // route 7 stays, so the list does not become empty.
        for (const auto& [id, source, destination] : { std::tuple { 7, 0, ModulationDestination::pan },
                                                      std::tuple { 8, 1, ModulationDestination::volume } })
        {
            ModulationRoute route;
            route.id = id;
            route.source = static_cast<std::uint8_t> (source);
            route.destination = destination;
            route.amount = 0.5f;
            DragTeardownAccess::addRoute (*processor, route);
        }

        editor.reset (dynamic_cast<PluginEditor*> (processor->createEditor()));
        mouse = std::make_unique<test::DesktopMouse> (*editor, juce::Rectangle<int> (0, 0, editor->getWidth(), editor->getHeight()));
        // Called by hand, here and after later changes, so the editor's refresh has run before the
        // next lookup instead of whenever its timer fires.
        editor->timerCallback();
    }

    // The mouse was built on the editor, so it goes first. When the test has already deleted both,
    // the resets do nothing, and the release still goes out through `spareMouse`, which does not
    // depend on the editor.
    ~DragTeardownRig()
    {
        mouse.reset();
        editor.reset();
        spareMouse.send ({ 5.0f, 5.0f }, 0);   // the shared mouse source lets go of any press
    }

    // Needs a live editor. A missing ID records a failure but still returns a valid reference, the
    // editor itself, so the test can run on.
    juce::Component& find (const juce::String& id)
    {
        auto* found = findComponentById (*editor, id);
        EXPECT_NE (found, nullptr) << id;
        return found != nullptr ? *found : *editor;
    }

    void click (const juce::String& id)
    {
        const auto at = mouse->centreOf (find (id));
        mouse->pointAt (at.toInt());
        mouse->send (at, heldLeft);
        mouse->send (at, 0);
        test::pumpMessagesFor (20);
        editor->timerCallback();
    }

    juce::String project() { return test::stateWithoutHostRevision (*processor, false); }
    std::size_t historyNodes() const { return processor->getLocalHistoryPosition().nodeCount; }

    // Members are destroyed in reverse order, so the processor outlives the editor that refers to
    // it, and `spare` outlives `spareMouse`.
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
    std::unique_ptr<PluginEditor> editor;
    std::unique_ptr<test::DesktopMouse> mouse;
    juce::Component spare;
    test::DesktopMouse spareMouse { spare, { 1800, 1000, 40, 40 } };
};

/** Counts the host's view of a parameter's change gestures. */
struct DragTeardownGestureCount : juce::AudioProcessorParameter::Listener
{
    void parameterValueChanged (int, float) override {}
    // The conditional yields the chosen counter itself, not a copy, so the increment lands in
    // `begins` or `ends`.
    void parameterGestureChanged (int, bool starting) override { (starting ? begins : ends)++; }
    int begins = 0, ends = 0;
};

struct HeldCase
{
    juce::String why;
    HeldControl control;
    juce::String id;          // the pressed component; a step brush drags on to step 4
    // At -1 no parameter is watched, and the drag is expected to raise the processor's gesture
    // depth instead.
    int automatableSlot = -1; // macro 0..7, 8 the output
};

// 5 listed controls, 10 inspector knobs and 8 macros make 23 cases; with three events each, the
// test builds 69 rigs.
std::vector<HeldCase> heldCases()
{
    std::vector<HeldCase> cases {
        { "track volume", HeldControl::trackKnob, "track-02-volume" },
        { "track pan", HeldControl::trackKnob, "track-02-pan" },
        { "step brush", HeldControl::stepBrush, "track-02-step-01" },
        { "route amount", HeldControl::routeAmount, "mod-route-amount" },
        { "output", HeldControl::outputKnob, "output", 8 },
    };

    for (const auto* id : { "inspector-pattern-length", "inspector-note", "inspector-length", "inspector-velocity",
                            "inspector-probability", "inspector-start", "inspector-fade-in", "inspector-fade-out",
                            "inspector-low-cut", "inspector-high-cut" })
        cases.push_back ({ id, HeldControl::inspectorKnob, id });

    // IDs count from 1 and slots from 0: macro 0 is `modulation-source-1` with slot 0.
    for (int macro = 0; macro < 8; ++macro)
        cases.push_back ({ "macro " + juce::String (macro + 1), HeldControl::macroKnob,
                           "modulation-source-" + juce::String (macro + 1), macro });

    return cases;
}

// Slot 8 is tested first because only 0 to 7 are macros. A negative slot gives null, which the
// caller must check.
juce::AudioProcessorParameter* automatableParameterOf (PluginProcessor& processor, int slot)
{
    if (slot == 8)
        return processor.getOutputGainParameter();

    return slot >= 0 ? processor.getMacroSourceParameter (slot) : nullptr;
}
} // namespace

TEST (EditorDragTeardown, EveryRealDragSurvivesItsViewRebuiltHiddenOrDeletedAndClosesItsGestureOnce)
{
    const struct
    {
        const char* why;
        DragEvent event;
    } events[] = {
        { "the rows rebuilt", DragEvent::rowsRebuilt },
        { "the panel hidden", DragEvent::panelHidden },
        { "the editor deleted", DragEvent::editorDeleted },
    };

    for (const auto& held : heldCases())
    {
        for (const auto& event : events)
        {
            SCOPED_TRACE (held.why + ", " + event.why);
            DragTeardownRig rig;
            auto& processor = *rig.processor;
            const auto headerKnob = held.automatableSlot >= 0;

            // These two kinds of control are looked up only after a click has opened the view that
            // holds them.
            if (held.control == HeldControl::routeAmount)
                rig.click ("modulation-matrix-toggle");
            else if (held.control == HeldControl::inspectorKnob)
                rig.click ("track-02-number");

            auto* parameter = automatableParameterOf (processor, held.automatableSlot);
            DragTeardownGestureCount hostGestures;
            if (parameter != nullptr)
                parameter->addListener (&hostGestures);

            // An outer gesture of the test's own: a drag that closed its gesture twice closes it too.
            processor.beginHostStateChangeGesture();
            const auto before = rig.project();

            auto& pressed = rig.find (held.id);
            ASSERT_TRUE (pressed.isShowing());
            const auto pressAt = rig.mouse->centreOf (pressed);
            const auto* knob = dynamic_cast<const RotarySlider*> (&pressed);
            // A knob already at its maximum could not rise, and the check that the drag wrote a
            // value would fail, so it is dragged down. From y = 200 the target is 170 normally and
            // 230 at the top. Components that are not a `RotarySlider` go up.
            const auto atTop = knob != nullptr && knob->getValue() >= knob->getMaximum() - 1.0e-9;
            const auto step = juce::Point<float> (0.0f, atTop ? 30.0f : -30.0f);   // up raises the value
            const auto dragTo = held.control == HeldControl::stepBrush ? rig.mouse->centreOf (rig.find ("track-02-step-04"))
                                                                       : pressAt + step;
            rig.mouse->pointAt (pressAt.toInt());
            rig.mouse->send (pressAt, heldLeft);
            rig.mouse->send (pressAt.translated (4.0f, 0.0f), heldLeft);
            rig.mouse->send (dragTo, heldLeft);

            // Taken with the button still down, so it proves the value is written during the drag
            // and not on release.
            const auto dragged = rig.project();
            EXPECT_NE (dragged, before) << "the drag wrote its value";
            // The outer gesture counts 1 and a track, step, route or inspector drag adds another.
            // Macro and output drags leave this depth alone; their gestures are counted by
            // `hostGestures`.
            EXPECT_EQ (DragTeardownAccess::gestureDepth (processor), headerKnob ? 1 : 2);

            // The event may delete the pressed component, so `pressed` and `knob` must not be used
            // from here on. The code below works with saved positions or looks IDs up again.
            switch (event.event)
            {
                case DragEvent::rowsRebuilt:
                    if (held.control == HeldControl::routeAmount)
                        processor.removeModulationRoute (8);
                    else
                        EXPECT_TRUE (processor.insertTrackAfter (0, false));

                    rig.editor->timerCallback();
                    break;
                case DragEvent::panelHidden:
                    // `triggerClick` posts a message rather than clicking at once, hence the
                    // pumping after it. It also leaves the held mouse where it is.
                    dynamic_cast<juce::Button&> (rig.find ("modulation-matrix-toggle")).triggerClick();
                    test::pumpMessagesFor (20);
                    break;
                case DragEvent::editorDeleted:
                    rig.mouse.reset();
                    rig.editor.reset();
                    break;
            }

            // Rebuilding the rows edits the project itself by adding a track or removing a route,
            // so the rest of the drag is compared with this snapshot, not with `dragged`.
            const auto afterEvent = rig.project();

            if (rig.editor != nullptr)
            {
                // The rest of the drag: a rebuilt view drops it; the header knobs live on.
                if (event.event == DragEvent::rowsRebuilt)
                    rig.mouse->send (held.control == HeldControl::stepBrush ? rig.mouse->centreOf (rig.find ("track-02-step-06"))
                                                                            : dragTo + step,
                                     heldLeft);

                // Released at the point where `dragged` was taken, so in the `panelHidden` case
                // the release brings no new position that could change the value.
                rig.mouse->send (dragTo, 0);
                test::pumpMessagesFor (20);
                rig.editor->timerCallback();
            }

            // Macro and output knobs are left out because their drag continues through a row
            // rebuild and may go on changing the project.
            const auto rebuiltViewDrops = event.event == DragEvent::rowsRebuilt && ! headerKnob;
            if (rebuiltViewDrops)
            {
                EXPECT_EQ (rig.project(), afterEvent) << "the rest of the drag is dropped";
            }
            else if (event.event != DragEvent::rowsRebuilt)
            {
                EXPECT_EQ (rig.project(), dragged) << "the drag's value is kept";
            }

            // Only the outer gesture should remain. A drag that never closed its own would leave 2
            // here for the controls that raised the depth.
            EXPECT_EQ (DragTeardownAccess::gestureDepth (processor), 1) << "the drag's gesture closed exactly once";
            processor.endHostStateChangeGesture (false);
            EXPECT_EQ (DragTeardownAccess::gestureDepth (processor), 0);

            if (parameter != nullptr)
            {
                EXPECT_EQ (hostGestures.begins, 1);
                EXPECT_EQ (hostGestures.ends, 1);
                // The output and the macros keep separate history gestures, so the one belonging
                // to the dragged slot is read.
                const auto& history = held.automatableSlot == 8 ? processor.getOutputGainHistoryGesture()
                                                                : processor.getMacroHistoryGesture (held.automatableSlot);
                EXPECT_EQ (history.depth, 0);
                parameter->removeListener (&hostGestures);
            }

            // No undo step is left open to swallow the next edits.
            const auto nodes = rig.historyNodes();
            // Two different values for the same pan: an open undo step could merge them. With 5
            // nodes before, there must be 7 after. Track 0 is there in every case, since tracks
            // are only inserted after it.
            ASSERT_TRUE (processor.setTrackPan (0, 37));
            ASSERT_TRUE (processor.setTrackPan (0, -12));
            EXPECT_EQ (rig.historyNodes(), nodes + 2);
        }
    }
}
} // namespace quenova
