/*
 * Turns the editor's size into bounds for its header, bottom bar and content area. resized() works
 * out the shared sizes and hands them down: the header first, then the undo, redo and help bar,
 * then the content, which needs the bar's top edge to know where to stop. Widths and heights are
 * mostly clamped with jmin and jmax against the space still left, so a small window shrinks or
 * empties the later items. The content is either the modulation matrix or the inspector above the
 * track list.
 */
#include "ui/editor/PluginEditor.h"

#include <cmath>

namespace quenova
{
namespace
{
int textWidth (const juce::Font& font, const juce::String& text)
{
    // Rounded up, so that a label given exactly this width does not lose a fraction of a pixel of
    // its text.
    return static_cast<int> (std::ceil (juce::GlyphArrangement::getStringWidth (font, text)));
}
} // namespace

void PluginEditor::resized()
{
    // Everything lies inside an 18 px margin.
    const auto innerW = juce::jmax (0, getWidth() - 36);
    const auto innerH = juce::jmax (0, getHeight() - 36);
    const auto headerH = juce::jmin (innerH, 82);
    const auto brandW = juce::jmin (innerW, 320);

    layOutHeader (innerW, innerH, headerH, brandW);

    const auto barH = juce::jmin (innerH, 28);
    const auto barW = juce::jmin (innerW, 116);
    const auto barX = innerW - barW + 18;
    const auto barY = innerH - barH + 18;
    // Each piece takes its width from what the earlier ones left, so a narrow bar loses its right
    // end first. The full set is 28 + 4 + 28 + 4 + 52 = 116; with barW at 50, undo keeps 28, the
    // gap 4, redo gets 18 and help 0.
    const auto undoW = juce::jmin (barW, 28);
    const auto gap1 = juce::jmin (barW - undoW, 4);
    const auto redoW = juce::jmin (barW - undoW - gap1, 28);
    const auto gap2 = juce::jmin (barW - undoW - gap1 - redoW, 4);
    const auto helpW = juce::jmin (barW - undoW - gap1 - redoW - gap2, 52);
    undoButton.setBounds (barX, barY, undoW, barH);
    redoButton.setBounds (barX + undoW + gap1, barY, redoW, barH);
    helpButton.setBounds (barX + undoW + gap1 + redoW + gap2, barY, helpW, barH);

    layOutContent (innerW, innerH, headerH, barY);
}

void PluginEditor::layOutHeader (int innerW, int innerH, int headerH, int brandW)
{
    const auto titleH = juce::jmin (innerH, 30);
    const auto nameW = juce::jmin (brandW, textWidth (brandNameLabel.getFont(), brandNameLabel.getText()));
    const auto gap = juce::jmin (brandW - nameW, 7);
    brandNameLabel.setBounds (18, 18, nameW, titleH);
    brandAccentLabel.setBounds (18 + nameW + gap, 18, brandW - nameW - gap, titleH);

    const auto tempoH = juce::jmin (headerH - titleH, 18);
    tempoLabel.setBounds (18, 18 + titleH, brandW, tempoH);

    const auto scaleTextW = textWidth (lookAndFeel.makeExactFont (12.0f, 0.0f), scaleSelectorButton.getButtonText());
    scaleSelectorButton.setBounds (18, 18 + titleH + tempoH, juce::jmin (brandW, juce::jmax (1, scaleTextW)),
                                   juce::jmin (headerH - titleH - tempoH, 18));

    const auto outW = juce::jmin (innerW - brandW, 96);
    const auto outX = innerW - outW + 18;
    const auto labelH = juce::jmin (innerH, 16);
    outputLabel.setBounds (outX, 18, outW, labelH);
    outputKnob.setBounds (outX + (outW - 74) / 2, 18 + labelH, 74, headerH - labelH);

    // The transport buttons are sized from the knob's height, so outputKnob must have its bounds
    // by now. At full header height the knob is 82 - 16 = 66 high, which gives 50 here and buttons
    // of c = 44.
    const auto knob = juce::jmin (juce::jmax (outputKnob.getHeight() - 16, 0), outputKnob.getWidth());
    const auto c = juce::jmax (knob - 6, 0);

    // Measured from the accent text, not from its label, which fills the rest of the brand width.
    // The first divider and the transport buttons therefore follow the text.
    const auto accentEnd = brandAccentLabel.getX() + textWidth (brandAccentLabel.getFont(), brandAccentLabel.getText());
    headerDividers[0] = { accentEnd + 12, 18, 1, headerH };
    headerDividers[1] = { outputLabel.getX() - 9, 18, 1, headerH };

    const auto x0 = accentEnd + 25;
    const auto y0 = 18 + headerH / 2 - c / 2;
    playButton.setBounds (x0, y0, c, c);
    playModeButton.setBounds (x0 + c + 6, y0, c, c);
    // The gaps are 6 px inside each pair of buttons and 14 px between the pairs.
    recordButton.setBounds (x0 + 2 * c + 20, y0, c, c);
    recordSkipButton.setBounds (x0 + 3 * c + 26, y0, c, c);

    // The macro strip ends 18 px before the OUTPUT column.
    const auto middleW = innerW - brandW - outW;
    const auto room = middleW - juce::jmin (middleW, 18);
    // 472 is eight columns of 59.
    const auto macroW = juce::jmin (room, 472);
    const auto stripRight = 18 + brandW + room;
    const auto labelRowH = juce::jmin (headerH, 16);
    auto x = stripRight - macroW;

    for (std::size_t n = 0; n < 8; ++n)
    {
        // When the strip is too narrow the right-hand columns give way: a room of 200 yields three
        // columns of 59, one of 23 and four of 0. The knobs stay 59 wide and are centred on their
        // column.
        const auto colW = juce::jmax (0, juce::jmin (stripRight - x, 59));
        modulationSourceLabels[n].setBounds (x, 18, colW, labelRowH);
        modulationSourceKnobs[n].setBounds (x - (59 - colW) / 2, 18 + labelRowH + (headerH - labelRowH - 57) / 2, 59, 57);
        x += colW;
    }

    const auto left = room - macroW;
    // The toggle's right edge sits 16 px before the macro strip, and it narrows to nothing when no
    // room is left there.
    const auto left2 = left - juce::jmin (left, 16);
    const auto toggleW = juce::jmin (left2, c);
    modulationMatrixToggle.setBounds (18 + brandW + left2 - toggleW, y0, toggleW, juce::jmax (c, 0));
}

void PluginEditor::layOutContent (int innerW, int innerH, int headerH, int barY)
{
    const auto contentTop = 18 + headerH + juce::jmin (innerH - headerH, 6);

    if (modulationMatrixVisible)
    {
        modulationMatrixPanel.setBounds (18, contentTop, innerW,
                                         juce::jmax (0, juce::jmax (contentTop, barY - 10) - contentTop));
        // The inspector and the track list keep their old bounds until a layout runs with the
        // matrix hidden.
        return;
    }

    const auto rest = innerH - headerH - juce::jmin (innerH - headerH, 6);
    const auto inspectorH = juce::jmin (rest, 96);
    inspectorPanel.setBounds (18, contentTop, innerW, inspectorH);
    const auto tracksTop = contentTop + inspectorH + juce::jmin (rest - inspectorH, 10);
    trackViewport.setBounds (18, tracksTop, innerW, juce::jmax (0, juce::jmax (tracksTop, barY - 12) - tracksTop));
    layOutTrackRows();
}

void PluginEditor::layOutTrackRows()
{
    const auto count = static_cast<int> (trackSessions.size());
    // The scroll bar's thickness is always subtracted, whether or not the bar shows, and the width
    // never falls below 1.
    const auto width = juce::jmax (trackViewport.getWidth() - trackViewport.getScrollBarThickness(), 3) - 2;
    // The content keeps its position, which holds the viewport's scroll offset.
    trackListContent.setBounds (trackListContent.getX(), trackListContent.getY(), width,
                                count < 1 ? 0 : count * rowPitch - 8);

    for (int i = 0; i < count; ++i)
        if (auto& row = trackSessions[static_cast<std::size_t> (i)].component)
            row->setBounds (0, rowPitch * i, width, rowHeight);
}
} // namespace quenova
