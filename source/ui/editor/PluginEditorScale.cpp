#include "ui/editor/PluginEditor.h"

#include "processor/StepRandomizer.h"

/*  Implementation notes

    The scale menu is the one editor menu guarded by a running token rather than a snapshot of
    the processor: opening a new menu makes the result of any older one stale, whatever the
    processor did in between. The result writes the code through the processor in one gesture,
    which adds an undo step only when the code really changes.
*/

namespace quenova
{
namespace
{
constexpr std::array<const char*, 12> scaleRootNames { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
constexpr int scaleRootCount = static_cast<int> (scaleRootNames.size());

constexpr int scaleMenuIdFor (int kind, int root) noexcept
{
    return kind * scaleRootCount + root + 1;
}

juce::PopupMenu buildScaleSelectionMenu (std::optional<MusicalScale> current)
{
    juce::PopupMenu menu;

    for (int kind = 0; kind < scaleKindCount; ++kind)
    {
        const auto& info = scaleKinds[static_cast<std::size_t> (kind)];
        juce::PopupMenu roots;

        for (int root = 0; root < scaleRootCount; ++root)
        {
            const bool ticked = current.has_value() && current->kind == kind && current->root == root;
            roots.addItem (scaleMenuIdFor (kind, root),
                           juce::String (scaleRootNames[static_cast<std::size_t> (root)]) + "-" + info.shortName,
                           true, ticked);
        }

        menu.addSubMenu (info.name, roots);
    }

    return menu;
}
} // namespace

void PluginEditor::showScaleSelectionMenu()
{
    const auto menu = buildScaleSelectionMenu (scaleFromCode (processor.getGlobalScaleCode()));
    const auto token = ++scaleMenuToken;

    showMenuAsync (lookAndFeel, scaleSelectorButton, menu, "SCALE",
                   [editor = juce::Component::SafePointer<PluginEditor> (this), token] (int id)
                   {
                       if (editor != nullptr)
                           editor->handleScaleMenuResult (id, token);
                   },
                   true, false, 420, 10);
}

void PluginEditor::handleScaleMenuResult (int id, std::uint64_t capturedToken)
{
    if (id < 1 || id > scaleKindCount * scaleRootCount || capturedToken != scaleMenuToken)
        return;

    // The button follows on the next tick.
    processor.setGlobalScaleCode (scaleMenuIdFor ((id - 1) / scaleRootCount, (id - 1) % scaleRootCount));
}
} // namespace quenova
