/*
 * Builds the menu from the contexts and callbacks the owner has set, leaving out sections that
 * lack either, and shows it asynchronously. The chosen id returns through handleMenuResult, which
 * sorts it by range and checks the section's present state again before calling the owner.
 * Randomise choices go through a fixed table and then dispatchRandomize, which enforces the same
 * conditions on direct calls. The menu and its result share only the ids and the captured tokens,
 * so a change to the table or the id ranges must suit both ends.
 */
#include "ui/kit/RotarySlider.h"

#include "ui/kit/LookAndFeel.h"
#include "ui/kit/MenuHost.h"

#include <array>

/*  The rotary control's right-click parameter menu: clearing the step's internal lock,
    randomising the edited parameter over the pattern and routing macro sources. The control
    edits nothing itself; each command ends in one of the owner's actions. A result arrives
    later, so each section's token is captured when the menu opens and a result is dropped when
    its own section's token moved meanwhile.
*/

namespace quenova
{
namespace
{
    constexpr int randomizeCommandCount = 12;
    // Tied to the eight bits of routedSources and to ids 1101..1108. A ninth source would take
    // 1109, which is clearModulationMenuId.
    constexpr int macroSourceCount = 8;

    // One menu choice with its triple held as plain integers; handleMenuResult casts scope and
    // constraint back to their enums, so the numbers must match the enumerator values.
    struct RandomizeCommand
    {
        const char* text;
        int scope;        // StepRandomizationScope
        int constraint;   // StepRandomizationConstraint
        int range;        // StepNoteRandomizationRange
    };

    // Indexed by menu id - 1.
    constexpr std::array<RandomizeCommand, randomizeCommandCount> randomizeCommands { {
        { "RANDOM ALL STEPS", 0, 0, 0 },
        { "RANDOM ACTIVE STEPS", 1, 0, 0 },
        { "RANDOM ALL STEPS IN SCALE", 0, 1, 0 },
        { "RANDOM ACTIVE STEPS IN SCALE", 1, 1, 0 },
        { "RANDOM ALL STEPS IN SCALE 1 OCTAVE", 0, 1, 1 },
        { "RANDOM ALL STEPS IN SCALE 2 OCTAVES", 0, 1, 2 },
        { "RANDOM ALL STEPS IN SCALE 3 OCTAVES", 0, 1, 3 },
        { "RANDOM ALL STEPS IN SCALE 4 OCTAVES", 0, 1, 4 },
        { "RANDOM ACTIVE STEPS IN SCALE 1 OCTAVE", 1, 1, 1 },
        { "RANDOM ACTIVE STEPS IN SCALE 2 OCTAVES", 1, 1, 2 },
        { "RANDOM ACTIVE STEPS IN SCALE 3 OCTAVES", 1, 1, 3 },
        { "RANDOM ACTIVE STEPS IN SCALE 4 OCTAVES", 1, 1, 4 },
    } };

    // Returns null for ids outside 1..12, so an unknown result never indexes the table. Id 6 gives
    // entry 5: scope 0, constraint 1, range 2.
    const RandomizeCommand* findRandomizeCommand (int id)
    {
        if (id < 1 || id > randomizeCommandCount)
            return nullptr;
        return &randomizeCommands[static_cast<size_t> (id - 1)];
    }

    // Unlike findRandomizeCommand this does not check the id; callers must pass 1..12.
    void addRandomizeItem (juce::PopupMenu& menu, int id, bool enabled)
    {
        menu.addItem (id, randomizeCommands[static_cast<size_t> (id - 1)].text, enabled);
    }

    // Bit test with M1 in the lowest bit: a mask of 5 (binary 101) means M1 and M3 are routed.
    bool isSourceRouted (std::uint8_t routedSources, int source)
    {
        return (routedSources & (1u << source)) != 0;
    }
} // namespace

// The modulation section needs both callbacks, so leaving either one empty hides the whole
// section.
void RotarySlider::setModulationCallbacks (std::function<void (int)> addModulator, std::function<void()> clearModulation)
{
    addModulatorAction = std::move (addModulator);
    clearModulationAction = std::move (clearModulation);
}

void RotarySlider::dispatchRandomize (StepRandomizationScope scope, StepRandomizationConstraint constraint,
                                      StepNoteRandomizationRange range)
{
    const auto scopeIndex = static_cast<int> (scope);
    const auto constraintIndex = static_cast<int> (constraint);

    // The enums are range-checked as integers because a cast can produce a value with no
    // enumerator.
    if (! randomizeMenu.available || range < 0 || range > 4 || scopeIndex < 0 || scopeIndex > 1
        || constraintIndex < 0 || constraintIndex > 1 || ! randomizeAction)
        return;

    if (constraint == StepRandomizationConstraint::inScale)
    {
        // Mirrors the menu, where scale items are absent when hidden and greyed out while the
        // scale code is 0. Range 0 still passes here: it is the plain "IN SCALE" item.
        if (randomizeMenu.scaleItemsHidden || randomizeMenu.scaleCode == 0)
            return;
    }
    else if (range != 0)
    {
        return;   // octave ranges exist only within a scale
    }

    randomizeAction (scope, constraint, range);
}

juce::PopupMenu RotarySlider::buildParameterMenu() const
{
    juce::PopupMenu menu;
    auto menuHasItems = false;

    if (clearLockMenu.available && resetAction)
    {
        menu.addItem (clearLockMenuId, "CLEAR INTERNAL P-LOCK", true);
        menuHasItems = true;
    }

    if (randomizeMenu.available && randomizeAction)
    {
        const auto showScaleItems = ! randomizeMenu.scaleItemsHidden;
        const auto scaleSet = randomizeMenu.scaleCode != 0;
        juce::PopupMenu randomize;

        addRandomizeItem (randomize, 1, true);
        if (showScaleItems)
        {
            // Ids follow the table, not the display order: everything for all steps comes first
            // (1, 3, 5 to 8), then active steps (2, 4, 9 to 12).
            for (const auto id : { 3, 5, 6, 7, 8 })
                addRandomizeItem (randomize, id, scaleSet);
            randomize.addSeparator();
        }

        addRandomizeItem (randomize, 2, true);
        if (showScaleItems)
            for (const auto id : { 4, 9, 10, 11, 12 })
                addRandomizeItem (randomize, id, scaleSet);

        if (menuHasItems)
        {
            menu.addSeparator();
            menu.addSubMenu ("RANDOMIZE", randomize, true);
        }
        else
        {
            // Replacing the menu loses nothing, since no item has been added yet. The modulation
            // section is then appended to these items after a separator.
            menu = randomize;   // alone, the randomise items stand at the top level
        }
        menuHasItems = true;
    }

    if (modulationMenu.available && addModulatorAction && clearModulationAction)
    {
        const auto routed = modulationMenu.routedSources;
        juce::PopupMenu sources;

        // A source already routed here is shown ticked and disabled, so it can't be added twice.
        for (int source = 0; source < macroSourceCount; ++source)
            sources.addItem (firstModulatorMenuId + source, "M" + juce::String (source + 1),
                             ! isSourceRouted (routed, source), isSourceRouted (routed, source));

        if (menuHasItems)
            menu.addSeparator();
        menu.addSectionHeader ("MODULATION");
        menu.addSubMenu ("ADD MODULATOR", sources, true);
        menu.addItem (clearModulationMenuId, "CLEAR MODULATION", routed != 0);
        menuHasItems = true;
    }

    return menuHasItems ? menu : juce::PopupMenu();
}

// Returns false when there is nothing to offer, leaving pressHandled as it was; true means a menu
// was launched, not that a choice was made.
bool RotarySlider::showParameterMenu()
{
    // The control may be deleted while the menu is open, so the callback holds a SafePointer and
    // does nothing once it has become null.
    const SafePointer<RotarySlider> safeThis (this);
    auto menu = buildParameterMenu();

    if (menu.getNumItems() == 0)
        return false;

    pressHandled = true;

    const MenuTokens captured { clearLockMenu.token, randomizeMenu.token, modulationMenu.token };
    auto onResult = [safeThis, captured] (int id)
    {
        if (safeThis != nullptr)
            safeThis->handleMenuResult (id, captured);
    };

    if (auto* programLookAndFeel = dynamic_cast<LookAndFeel*> (&getLookAndFeel()))
    {
        quenova::showMenuAsync (*programLookAndFeel, *this, menu, "PARAMETER", std::move (onResult), false, true, 390, 10);
        return true;
    }

    // A zero-sized target area at the pointer makes the menu open there instead of along the
    // control's edge.
    const auto mouse = juce::Desktop::getMousePosition();
    menu.showMenuAsync (juce::PopupMenu::Options()
                            .withTargetComponent (this)
                            .withTargetScreenArea ({ mouse.x, mouse.y, 0, 0 })
                            .withDeletionCheck (*this),
                        std::move (onResult));
    return true;
}

void RotarySlider::handleMenuResult (int id, MenuTokens captured)
{
    if (id == 0)
        return;   // the framework menu's dismissal

    if (id == clearLockMenuId)
    {
        // The callback is tested again because the owner can clear it while the menu is open.
        if (clearLockMenu.available && clearLockMenu.token == captured.clearLock && resetAction)
            resetAction();
        return;
    }

    // Worked out once for both adding and clearing, which share the modulation token.
    const auto modulationCurrent = modulationMenu.available && modulationMenu.token == captured.modulation;

    if (id >= firstModulatorMenuId && id < firstModulatorMenuId + macroSourceCount)
    {
        // Turns the id back into a zero-based source: 1103 gives 2, shown as M3.
        const auto source = id - firstModulatorMenuId;
        if (modulationCurrent && addModulatorAction && ! isSourceRouted (modulationMenu.routedSources, source))
            addModulatorAction (source);
        return;
    }

    if (id == clearModulationMenuId)
    {
        if (modulationCurrent && modulationMenu.routedSources != 0 && clearModulationAction)
            clearModulationAction();
        return;
    }

    const auto* command = findRandomizeCommand (id);
    // The token is compared here because dispatchRandomize takes none; that call then checks
    // availability, scale and callback against the current context.
    if (command == nullptr || ! randomizeMenu.available || randomizeMenu.token != captured.randomize)
        return;

    dispatchRandomize (static_cast<StepRandomizationScope> (command->scope),
                       static_cast<StepRandomizationConstraint> (command->constraint), command->range);
}
} // namespace quenova
