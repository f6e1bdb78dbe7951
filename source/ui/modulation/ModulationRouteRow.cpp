/*
 * Builds, lays out and edits the row that stands for one modulation route. User input from the
 * knob, the buttons, the menus or the picker becomes a modified copy of the route, which is
 * offered to the processor and adopted by the row only on success. Accepted menu choices and
 * bypass clicks pass through writeRoute, while knob movement writes directly inside a gesture that
 * opens at drag start and closes at drag end or in the destructor. Menus and pickers outlive the
 * click that opened them, so they carry a snapshot of the route and track layout revisions, and a
 * choice is dropped when either has moved on. In the other direction setRoute copies a stored
 * route into the controls without triggering a write.
 */
#include "ui/modulation/ModulationRouteRow.h"

#include "ui/kit/LookAndFeel.h"
#include "ui/kit/Menu.h"
#include "ui/kit/MenuHost.h"
#include "ui/kit/UiHelpers.h"
#include "ui/modulation/HostedParameterPicker.h"

#include <array>
#include <cmath>

namespace quenova
{
namespace
{
    void setUpRowButton (juce::TextButton& button, const char* componentId, const char* tooltip)
    {
        button.setComponentID (componentId);
        button.setTooltip (tooltip);
        button.setMouseClickGrabsKeyboardFocus (false);
    }

    // Formats a fraction as a signed whole percentage: 0.25 gives "+25%", -0.125 gives "-13%" and
    // 0 gives "0%". The minus sign comes from the number itself, so only the plus has to be added.
    juce::String amountText (double value)
    {
        const auto percent = static_cast<int> (std::round (value * 100.0));   // halves away from zero
        return (value > 0.0005 ? "+" : "") + juce::String (percent) + "%";
    }

    // Leaves the button alone when the text already matches, so that calling setRoute repeatedly
    // with the same route causes no needless repaints.
    void setTextIfChanged (juce::Button& button, const juce::String& text)
    {
        if (button.getButtonText() != text)
            button.setButtonText (text);   // repaints
    }

    HostedParameterModulationTarget emptyHostedTarget() { return {}; }
} // namespace

// The route is stored in the initialiser list, before the body runs, because setRoute at the end
// accepts only a route whose id equals the stored one. The controls are wired first, so that call
// can fill them in.
ModulationMatrixPanel::RouteRow::RouteRow (ModulationMatrixPanel& owner, PluginProcessor& processorToUse,
                                           LookAndFeel& lookAndFeelToUse, ModulationRoute routeToShow,
                                           std::function<void()> routeChanged)
    : panel (owner), processor (processorToUse), lookAndFeel (lookAndFeelToUse), route (std::move (routeToShow)),
      onRouteChanged (std::move (routeChanged))
{
    setUpRowButton (sourceButton, "mod-route-source", "Choose one of the eight DAW-automatable MOD sources");
    sourceButton.getProperties().set ("quenovaSuppressInactiveOutline", true);
    sourceButton.onClick = [this] { showSourceMenu(); };
    addAndMakeVisible (sourceButton);

    setUpRowButton (destinationButton, "mod-route-destination",
                    "Choose an internal track or hosted synth parameter controlled by this route");
    destinationButton.getProperties().set ("quenovaSuppressInactiveOutline", true);
    destinationButton.onClick = [this] { showDestinationMenu(); };
    addAndMakeVisible (destinationButton);

    valueLabel.setComponentID ("mod-route-value");
    valueLabel.setTooltip ("Destination Base and current effective modulation value");
    valueLabel.setJustificationType (juce::Justification::centred);
    addAndMakeVisible (valueLabel);

    setUpRowButton (applyLearnButton, "mod-route-learn-apply", "Apply the candidate synth parameter as this route destination");
    // The panel's callback is tested at the time of the click, not here: it may be assigned after
    // the row was built, and calling an empty std::function throws.
    applyLearnButton.onClick = [this]
    {
        if (panel.onParameterLearnApply)
            panel.onParameterLearnApply (route.id);
    };
    // Added without being made visible. setLearnDisplayState shows both learn buttons while a
    // learn of this route is active.
    addChildComponent (applyLearnButton);

    setUpRowButton (cancelLearnButton, "mod-route-learn-cancel", "Cancel synth parameter Learn and keep the previous destination");
    cancelLearnButton.onClick = [this]
    {
        if (panel.onParameterLearnCancel)
            panel.onParameterLearnCancel (route.id);
    };
    addChildComponent (cancelLearnButton);

    amountKnob.setComponentID ("mod-route-amount");
    amountKnob.setTooltip ("Route amount - double-click to reset to zero");
    amountKnob.setTitle ("AMOUNT");
    amountKnob.setDescription ("Bipolar depth of this modulation route");
    amountKnob.arcColour = juce::Colour (0xffc39cff);
    amountKnob.setColour (juce::Slider::rotarySliderFillColourId, juce::Colour (0xffc39cff));
    amountKnob.setColour (juce::Slider::thumbColourId, juce::Colour (0xffc39cff));
    amountKnob.bipolar = true;
    // One step is 0.001, a tenth of a percent, so the stored amount can be finer than the whole
    // percentage that amountText shows.
    amountKnob.setRange (-1.0, 1.0, 0.001);
    amountKnob.setDoubleClickReturnValue (true, 0.0, juce::ModifierKeys());
    amountKnob.textFromValueFunction = amountText;
    // Converts typed percentages back to the knob's range, the reverse of amountText: a parsed 50
    // becomes 0.5. Text that does not parse yields no value instead of zero.
    amountKnob.valueParser = [] (const juce::String& text) -> std::optional<double>
    {
        if (const auto percent = parsePercentText (text))
            return *percent / 100.0;

        return std::nullopt;
    };
    // These three callbacks form one sequence: the drag start opens the gesture, value changes
    // write the amount, and the drag end closes the gesture and shows the stored route again.
    amountKnob.onDragStart = [this] { beginAmountDrag(); };
    amountKnob.onValueChange = [this] { writeAmount(); };
    amountKnob.onDragEnd = [this] { endAmountDrag(); };
    addAndMakeVisible (amountKnob);

    setUpRowButton (bypassButton, "mod-route-bypass", "Temporarily disable this modulation route without deleting it");
    // A click must not flip the button by itself. The toggle state is set in setRoute from the
    // route, so a write the processor refuses leaves the button showing the old state.
    bypassButton.setClickingTogglesState (false);
    bypassButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff1c1c1c));
    bypassButton.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xff1c1c1c));
    bypassButton.setColour (juce::TextButton::textColourOffId, juce::Colour (0xfff2f2f2));
    // The surface colour is the same in both states, so the text colour is what marks a bypassed
    // route.
    bypassButton.setColour (juce::TextButton::textColourOnId, juce::Colour (0xffffd60a));
    bypassButton.getProperties().set ("quenovaStaticButtonSurface", true);
    bypassButton.onClick = [this] { toggleBypass(); };
    addAndMakeVisible (bypassButton);

    setUpRowButton (removeButton, "mod-route-remove", "Delete modulation route");
    removeButton.setButtonText ("X");
    removeButton.getProperties().set ("quenovaSuppressInactiveOutline", true);
    removeButton.onClick = [this] { removeRoute(); };
    addAndMakeVisible (removeButton);

    // setRoute takes a reference and assigns it to the member, so it is given a separate copy
    // rather than a reference to the member itself.
    const auto initial = route;
    setRoute (initial);
}

ModulationMatrixPanel::RouteRow::~RouteRow()
{
    // The knob sends its drag end as it dies, after the members declared below it are gone.
    amountKnob.detachOwnerCallbacks();

    // A row can be deleted in the middle of a drag. With the knob's callbacks detached,
    // endAmountDrag no longer closes the gesture, so the matching end is sent from here.
    if (amountGestureOpen)
    {
        amountGestureOpen = false;
        processor.endHostStateChangeGesture (false);
    }
}

//==============================================================================
juce::String ModulationMatrixPanel::RouteRow::trackNumberText (int trackIndex)
{
    // Turns the zero-based index into a one-based number of at least two digits: 0 gives "01" and
    // 11 gives "12".
    return juce::String (trackIndex + 1).paddedLeft ('0', 2);
}

juce::String ModulationMatrixPanel::RouteRow::destinationLabel (int destination, bool sampleTrack)
{
    // Indexed by the numeric value of ModulationDestination, so the order must follow that enum.
    // If the count grows without a new label here, the last entries are null pointers.
    static const std::array<const char*, modulationDestinationCount> labels {
        "NOTE", "LENGTH", "VELOCITY", "VOL", "PAN", "LOW CUT", "HIGH CUT", "TR LENGTH", "SPEED", "START", "FADE IN", "FADE OUT", "PROB"
    };

    // Only index 0 is named differently on sample tracks. The other labels do not depend on the
    // track type.
    if (destination == 0 && sampleTrack)
        return "PITCH";

    // Guards the array access below against a number outside the label range.
    if (destination < 0 || destination >= modulationDestinationCount)
        return "?";

    return labels[static_cast<size_t> (destination)];
}

// Takes over a route as stored and updates the controls from it, without writing to the processor.
// A route with another id is ignored, so a row stays bound to one route for its whole life.
void ModulationMatrixPanel::RouteRow::setRoute (const ModulationRoute& newRoute)
{
    if (newRoute.id != route.id)
        return;

    route = newRoute;
    setTextIfChanged (sourceButton, "MOD " + juce::String (route.source + 1));

    if (route.targetKind == ModulationTargetKind::unassigned)
        setDestinationText ("NONE");
    else
        setDestinationText ("TR " + trackNumberText (route.track) + " / "
                            + destinationLabel (static_cast<int> (route.destination), processor.isSampleTrack (route.track)));

    // A knob under the user's hand keeps what the hand set; the next tick after release shows
    // the stored amount (a refused write would otherwise jump the knob under the pointer).
    if (! amountKnobHeld && ! amountKnob.isMouseButtonDown())
    {
        // Sent without notification, because a notified change would run writeAmount and write the
        // value just received back to the processor.
        amountKnob.setValue (route.amount, juce::dontSendNotification);
        amountKnob.updateText();
        amountKnob.repaint();
    }

    // Bypass has no meaning without a destination, so the button is disabled for an unassigned
    // route, though it still shows the stored flag.
    const auto unassigned = route.targetKind == ModulationTargetKind::unassigned;
    bypassButton.setToggleState (route.bypassed, juce::dontSendNotification);
    bypassButton.setEnabled (! unassigned);
    bypassButton.setTitle (unassigned ? "No modulation destination assigned"
                                      : route.bypassed ? "Bypassed modulation route" : "Active modulation route");
    // Comes last because the live part is derived from the route stored above.
    refreshLiveState();
}

// Accepts the state of a learn on whichever route it runs. If that is not this row's route, the
// wanted state stays at its defaults, which also ends a learn display the row was still showing.
void ModulationMatrixPanel::RouteRow::setLearnDisplayState (const ModulationLearnDisplayState& state)
{
    ModulationLearnDisplayState wanted;

    if (state.active && state.routeId == route.id)
        wanted = { route.id, true, state.hasCandidate, state.candidateText };

    // An unchanged state stops here, which spares the layout and repaint below when the same state
    // is passed in again.
    if (wanted.routeId == learnDisplay.routeId && wanted.active == learnDisplay.active
        && wanted.hasCandidate == learnDisplay.hasCandidate && wanted.candidateText == learnDisplay.candidateText)
        return;

    learnDisplay = wanted;
    applyLearnButton.setVisible (learnDisplay.active);
    applyLearnButton.setEnabled (learnDisplay.active && learnDisplay.hasCandidate);
    cancelLearnButton.setVisible (learnDisplay.active);
    // The value label gives up its place to APPLY and CANCEL, which resized puts into the same
    // area.
    valueLabel.setVisible (! learnDisplay.active);
    refreshLiveState();
    // Called directly because the row's own size has not changed, so JUCE would not do it. Without
    // it the controls just made visible would keep outdated bounds, as resized places only the set
    // in use.
    resized();
    repaint();
}

//==============================================================================
void ModulationMatrixPanel::RouteRow::resized()
{
    // Lays out from both ends: source and knob from the left, remove and bypass from the right,
    // and destination and value share what remains. For a 600 by 64 row the inner area is 596 by
    // 56, the knob starts at x 108, the remaining span starts at 202 and is 278 wide, and the 28
    // pixel high buttons sit at y 18.
    const auto innerWidth = std::max (0, getWidth() - 4);
    const auto innerHeight = std::max (0, getHeight() - 8);
    constexpr int left = 2, top = 4;
    auto x = left;
    auto rest = innerWidth;

    // Hands out width from the remaining budget and never more than is left, so widths reach zero
    // in a narrow row but do not go negative. The order of the calls therefore decides which parts
    // get space first.
    const auto take = [&] (int wanted)
    {
        const auto width = std::min (rest, wanted);
        rest -= width;
        return width;
    };

    const auto sourceWidth = take (96);
    sourceButton.setBounds (x, top, sourceWidth, innerHeight);
    x += sourceWidth + take (10);
    const auto knobWidth = take (84);
    amountKnob.setBounds (x, top, knobWidth, innerHeight);
    x += knobWidth + take (10);

    auto right = left + innerWidth;
    const auto buttonY = top + (innerHeight - 28) / 2;
    const auto removeSlot = take (32);
    right -= removeSlot;
    removeButton.setBounds (right + (removeSlot - 28) / 2, buttonY, 28, 28);
    right -= take (6);
    const auto bypassSlot = take (72);
    right -= bypassSlot;
    bypassButton.setBounds (right + (bypassSlot - 72) / 2, buttonY, 72, 28);
    right -= take (8);

    // The value gets half of the remainder, capped at 150, and the destination the rest less a gap
    // of up to 8. With 278 left, the value is 139 wide at x 341 and the destination button 131
    // wide.
    const auto valueWidth = std::min (rest / 2, 150);
    const auto valueX = x + rest - valueWidth;
    const auto destinationSpan = rest - valueWidth;
    destinationButton.setBounds (x, top, destinationSpan - std::min (destinationSpan, 8), innerHeight);

    if (learnDisplay.active)
    {
        // Splits the value area into two buttons with a gap of up to 4. For a width of 139 APPLY
        // gets 67 and CANCEL 68, so an odd pixel goes to CANCEL. The outer minimum keeps APPLY
        // inside the area when it has no width.
        const auto applyWidth = std::min (valueWidth, std::max (1, (valueWidth - 4) / 2));
        applyLearnButton.setBounds (valueX, top, applyWidth, innerHeight);
        const auto gap = std::min (valueWidth - applyWidth, 4);
        cancelLearnButton.setBounds (valueX + applyWidth + gap, top, valueWidth - applyWidth - gap, innerHeight);
    }
    else
    {
        valueLabel.setBounds (valueX, top, valueWidth, innerHeight);
    }
}

void ModulationMatrixPanel::RouteRow::paint (juce::Graphics& g)
{
    // The line is 4 pixels shorter than the row, so at least 5 are needed for it to have any
    // width.
    if (getWidth() >= 5)
    {
        g.setColour (juce::Colour (0xff242424));
        g.fillRect (2, getHeight() - 1, getWidth() - 4, 1);
    }
}

//==============================================================================
// Amount knob: one host gesture from drag start to drag end on an assigned route
void ModulationMatrixPanel::RouteRow::beginAmountDrag()
{
    // Set for unassigned routes too: setRoute must leave a held knob alone whether or not a host
    // gesture is open.
    amountKnobHeld = true;

    // The flag keeps begin and end calls paired, so a second drag start without an end opens no
    // further gesture.
    if (! amountGestureOpen && route.targetKind != ModulationTargetKind::unassigned)
    {
        processor.beginHostStateChangeGesture();
        amountGestureOpen = true;
    }
}

// Works on a copy and adopts it only when the processor accepts, so the row's route never holds a
// refused amount. The knob may then differ from it until setRoute next sets the knob.
void ModulationMatrixPanel::RouteRow::writeAmount()
{
    auto updated = route;
    updated.amount = static_cast<float> (amountKnob.getValue());

    if (processor.updateModulationRoute (updated, nullptr))
        route = updated;
}

void ModulationMatrixPanel::RouteRow::endAmountDrag()
{
    // Has to be cleared before the setRoute call below, which would otherwise still treat the knob
    // as held and skip it.
    amountKnobHeld = false;

    // Tests the flag rather than the target kind, because the route may have become unassigned
    // during the drag and the gesture must be closed regardless.
    if (amountGestureOpen)
    {
        amountGestureOpen = false;
        processor.endHostStateChangeGesture (false);
    }

    // A change that arrived while the knob was held was skipped by setRoute: show what is stored.
    for (const auto& stored : processor.getModulationRoutes())
        if (stored.id == route.id)
            setRoute (stored);

    postRouteChanged();
}

// callAsync receives its own copy of the callback, so the message does not depend on this row
// still existing when it runs. Whatever the callback captures must cope with being called late.
void ModulationMatrixPanel::RouteRow::postRouteChanged()
{
    // Posted: the panel's refresh rebuilds the rows when the route ids changed meanwhile (another
    // row removed, a restore), and this row must not be deleted inside its own control's event.
    if (onRouteChanged)
        juce::MessageManager::callAsync (onRouteChanged);
}

//==============================================================================
// Writes
bool ModulationMatrixPanel::RouteRow::writeRoute (const ModulationRoute& updated)
{
    // On refusal nothing has been changed yet, so the row goes on showing its previous route.
    if (! processor.updateModulationRoute (updated, nullptr))
        return false;

    setRoute (updated);
    postRouteChanged();
    return true;
}

void ModulationMatrixPanel::RouteRow::toggleBypass()
{
    auto updated = route;
    updated.bypassed = ! updated.bypassed;
    writeRoute (updated);
}

void ModulationMatrixPanel::RouteRow::removeRoute()
{
    // Ends a running learn while its route still exists, before the removal below takes that route
    // away.
    if (learnDisplay.active && panel.onParameterLearnCancel)
        panel.onParameterLearnCancel (route.id);

    // The panel's next refresh sees the new revision and drops this row; refreshing here would
    // delete the row inside its own click.
    processor.removeModulationRoute (route.id);
}

//==============================================================================
// Menus
ModulationMatrixPanel::RouteRow::StaleGuard ModulationMatrixPanel::RouteRow::makeStaleGuard()
{
    // Records the revisions at this moment. Both must still be equal when a result arrives, so
    // even a change to a different route in the meantime invalidates an open menu.
    return { juce::Component::SafePointer<RouteRow> (this), route.id, processor.getModulationRouteRevision(),
             processor.getTrackLayoutRevision() };
}

// Static and given the processor separately, so that it can be asked after the row is gone. The
// null test comes first because the id comparison reads through the row pointer.
bool ModulationMatrixPanel::RouteRow::passes (const StaleGuard& guard, PluginProcessor& processorToCheck)
{
    return guard.row != nullptr && guard.row->route.id == guard.routeId
        && processorToCheck.getModulationRouteRevision() == guard.routeRevision
        && processorToCheck.getTrackLayoutRevision() == guard.topologyGeneration;
}

void ModulationMatrixPanel::RouteRow::showSourceMenu()
{
    MenuModel model;
    model.title = "MOD SOURCE";
    model.showSearch = false;
    model.width = 320;
    model.visibleRows = 8;

    for (int source = 0; source < 8; ++source)
    {
        MenuItem item;
        // Ids run from 1 to 8 because the handler treats zero and negative ids as no choice.
        // onSourceChosen subtracts the 1 again.
        item.id = source + 1;
        item.label = "MOD " + juce::String (source + 1);
        item.checked = route.source == source;
        model.items.push_back (std::move (item));
    }

    // Captured as a separate reference because reading the processor through the row would fail
    // once the row is deleted, and the menu can stay open longer than the row lives.
    auto& processorRef = processor;
    const auto guard = makeStaleGuard();
    auto menu = std::make_unique<MenuPanel> (lookAndFeel, std::move (model), [guard, &processorRef] (int id)
    {
        if (guard.row == nullptr)
            return;

        // Done before the id and the guard are checked, so the button gives up keyboard focus even
        // when nothing was chosen or the result is dropped.
        guard.row->sourceButton.giveAwayKeyboardFocus();

        if (id <= 0 || id > 8 || ! passes (guard, processorRef))
            return;

        guard.row->onSourceChosen (id);
    }, nullptr);

    // The raw pointer is taken before ownership moves into the callout, since the unique_ptr is
    // empty afterwards.
    auto* shown = menu.get();
    launchDesktopCallout (std::move (menu), sourceButton, sourceButton.getScreenBounds());
    focusMenuAsync (shown);
}

void ModulationMatrixPanel::RouteRow::onSourceChosen (int id)
{
    auto updated = route;
    updated.source = static_cast<std::uint8_t> (id - 1);
    writeRoute (updated);
}

void ModulationMatrixPanel::RouteRow::showDestinationMenu()
{
    // While a learn runs, the destination is decided through APPLY or CANCEL, so the menu stays
    // closed.
    if (learnDisplay.active)
        return;

    MenuModel model;
    model.title = "DESTINATION";
    model.showSearch = true;
    model.searchPlaceholder = "FIND TRACK OR DESTINATION";
    model.width = 440;
    model.visibleRows = 10;

    MenuItem none;
    none.id = noneMenuId;
    none.label = "NONE";
    none.checked = route.targetKind == ModulationTargetKind::unassigned;
    model.items.push_back (std::move (none));
    MenuItem separator;
    separator.kind = MenuItem::Kind::separator;
    model.items.push_back (std::move (separator));

    // Track setting ids stay below the synth parameter range for every track count a list can hold.
    const auto trackCount = std::clamp (processor.getTrackCount(), 0,
                                        (firstSynthParameterMenuId - firstTrackSettingMenuId) / modulationDestinationCount);
    // One catalogue per listed track, at the track's own index. They travel with the menu so that
    // a later choice can be compared with what the menu was built from.
    std::vector<HostedModulationCatalog> catalogues;
    catalogues.reserve (static_cast<size_t> (trackCount));

    for (int track = 0; track < trackCount; ++track)
    {
        catalogues.push_back (processor.getHostedModulationCatalog (track));
        const auto& catalogue = catalogues.back();
        const auto sampleTrack = processor.isSampleTrack (track);
        const juce::StringArray keywords { "TRACK " + juce::String (track + 1) };

        MenuItem header;
        header.kind = MenuItem::Kind::header;
        header.label = "TRACK " + trackNumberText (track);
        model.items.push_back (std::move (header));

        for (int destination = 0; destination < modulationDestinationCount; ++destination)
        {
            // Skipped destinations leave gaps in the ids. That is harmless, because each id is
            // calculated from the destination number and not from its position in the menu.
            if (isSampleOnlyModulationDestination (destination) && ! sampleTrack)
                continue;

            MenuItem item;
            // Packs track and destination into one id that onDestinationChosen unpacks. Track 2
            // with destination 5 gives 2 * 13 + 2 + 5 = 33, and back again 31 / 13 = 2 with
            // remainder 5.
            item.id = track * modulationDestinationCount + firstTrackSettingMenuId + destination;
            item.label = destinationLabel (destination, sampleTrack);
            item.checked = route.targetKind == ModulationTargetKind::track && route.track == track
                        && static_cast<int> (route.destination) == destination;
            item.keywords = keywords;
            model.items.push_back (std::move (item));
        }

        MenuItem synth;
        synth.id = firstSynthParameterMenuId + track;
        // The entry stays in the list but cannot be chosen unless the track has a description and
        // at least one parameter, which the picker needs too.
        synth.enabled = catalogue.description.has_value() && ! catalogue.parameters.empty();
        synth.label = synth.enabled ? "SYNTH PARAMETER" : "SYNTH PARAMETER  / UNAVAILABLE";
        synth.checked = route.targetKind == ModulationTargetKind::hosted && route.track == track;
        synth.keywords = keywords;
        model.items.push_back (std::move (synth));
    }

    const auto guard = makeStaleGuard();
    // The track count is captured along with the catalogues so that ids are decoded against the
    // same ranges they were built with, and the index into the catalogues stays within bounds.
    auto menu = std::make_unique<MenuPanel> (lookAndFeel, std::move (model),
                                             [guard, trackCount, captured = std::move (catalogues)] (int id)
    {
        if (guard.row != nullptr)
            guard.row->onDestinationChosen (id, trackCount, captured, guard);
    }, nullptr);

    auto* shown = menu.get();
    launchDesktopCallout (std::move (menu), destinationButton, destinationButton.getScreenBounds());
    focusMenuAsync (shown);
}

// Turns a menu id into a change. NONE and the track settings are written at once, whereas a synth
// parameter entry only opens the picker, and an id outside the known ranges changes nothing.
void ModulationMatrixPanel::RouteRow::onDestinationChosen (int id, int trackCount,
                                                           const std::vector<HostedModulationCatalog>& catalogues,
                                                           const StaleGuard& guard)
{
    if (id <= 0 || ! passes (guard, processor))
        return;

    if (id >= firstSynthParameterMenuId && id < firstSynthParameterMenuId + trackCount)
    {
        const auto track = id - firstSynthParameterMenuId;
        const auto& captured = catalogues[static_cast<size_t> (track)];
        // Read again because the guard covers routes and track layout, not the catalogue. If the
        // load generation or the catalogue revision has moved on, the captured parameter list is
        // outdated and the picker is not opened.
        const auto current = processor.getHostedModulationCatalog (track);

        if (captured.description.has_value() && ! captured.parameters.empty()
            && current.childLoadGeneration == captured.childLoadGeneration
            && current.parameterCatalogRevision == captured.parameterCatalogRevision)
            showHostedParameterPicker (track, captured, guard.routeRevision, guard.topologyGeneration);

        return;
    }

    auto updated = route;

    if (id == noneMenuId)
    {
        // Only the target is cleared. Source, amount and bypass flag stay in the route, so they
        // are still there when a destination is chosen later.
        updated.targetKind = ModulationTargetKind::unassigned;
        updated.track = 0;
    }
    else if (id >= firstTrackSettingMenuId && id < trackCount * modulationDestinationCount + firstTrackSettingMenuId)
    {
        const auto setting = id - firstTrackSettingMenuId;
        updated.track = setting / modulationDestinationCount;
        updated.destination = static_cast<ModulationDestination> (setting % modulationDestinationCount);
        updated.targetKind = ModulationTargetKind::track;
    }
    else
    {
        return;
    }

    // Reached by both NONE and track settings. It removes any earlier synth parameter, so that the
    // route does not carry a target that no longer matches its kind.
    updated.hostedTarget = emptyHostedTarget();
    writeRoute (updated);
}

//==============================================================================
// The hosted parameter picker
void ModulationMatrixPanel::RouteRow::showHostedParameterPicker (int trackIndex, const HostedModulationCatalog& catalogue,
                                                                 std::uint64_t routeRevision, std::uint64_t topologyGeneration)
{
    if (! catalogue.description.has_value() || catalogue.parameters.empty())
        return;

    const auto& description = *catalogue.description;
    juce::String selectedParameterId;

    // Marks a parameter as selected only if the route already points to this track and to the same
    // child. A matching track number alone is not enough, as the route's target may belong to a
    // different child.
    if (route.targetKind == ModulationTargetKind::hosted && route.track == trackIndex
        && routeTargetsChild (route.hostedTarget, description))
        selectedParameterId = route.hostedTarget.parameterStableId;

    // Uses the revisions handed in, which date from the opening of the destination menu, not the
    // current ones. A change made between the two steps is thus caught as well.
    const StaleGuard guard { juce::Component::SafePointer<RouteRow> (this), route.id, routeRevision, topologyGeneration };
    const auto loadGeneration = catalogue.childLoadGeneration;
    const auto catalogueRevision = catalogue.parameterCatalogRevision;
    auto& processorRef = processor;

    // Reads the catalogue afresh on each call and compares it with the generation and revision the
    // picker was filled from. It captures plain values and the processor, so it does not need the
    // row.
    const auto catalogueStillCurrent = [&processorRef, trackIndex, loadGeneration, catalogueRevision]
    {
        const auto current = processorRef.getHostedModulationCatalog (trackIndex);
        return current.description.has_value() && ! current.parameters.empty()
            && current.childLoadGeneration == loadGeneration && current.parameterCatalogRevision == catalogueRevision;
    };

    // The description is captured by copy, because the local name refers into the caller's
    // catalogue, which need not live as long as the picker.
    auto onChoose = [guard, trackIndex, description, catalogueStillCurrent, &processorRef] (const HostedModulationParameterInfo& info)
    {
        if (! passes (guard, processorRef) || ! catalogueStillCurrent())
            return;

        auto* row = guard.row.getComponent();

        if (row == nullptr)
            return;

        auto updated = row->route;
        updated.track = trackIndex;
        updated.targetKind = ModulationTargetKind::hosted;
        updated.hostedTarget = makeHostedParameterModulationTarget (description, info);
        row->writeRoute (updated);
    };

    // Writes no route itself. It only asks the panel's callback to start a learn, after the same
    // checks as a direct choice, so the present destination stays in place for now.
    auto onLearn = [guard, trackIndex, catalogueStillCurrent, &processorRef]
    {
        if (! passes (guard, processorRef) || ! catalogueStillCurrent())
            return;

        if (auto* row = guard.row.getComponent())
            if (auto& requested = row->panel.onParameterLearnRequested)
                requested (guard.routeId, trackIndex);
    };

    auto picker = std::make_unique<HostedParameterPicker> (lookAndFeel, trackIndex, catalogue.parameters, selectedParameterId,
                                                           std::move (onChoose), std::move (onLearn));
    // Taken before the picker is moved into the callout. A safe pointer is needed because the
    // posted call below runs later, when the picker may already be closed, and it then does
    // nothing.
    const juce::Component::SafePointer<HostedParameterPicker> shown (picker.get());
    launchDesktopCallout (std::move (picker), destinationButton, destinationButton.getScreenBounds());

    juce::MessageManager::callAsync ([shown]
    {
        if (shown != nullptr && shown->isShowing())
            shown->focusSearchField();
    });
}
} // namespace quenova
