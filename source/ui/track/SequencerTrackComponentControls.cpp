/*
 * Turns what the user does on the row's menus and follow button into callback calls or page
 * switches, and converts knob values to text and back. A menu method builds its items with ids
 * from 1 up, and the chosen id is range-checked and cast to the enum value handed to the callback,
 * so item order and enum order must stay in step. The two volume functions and the two pan
 * functions hold no state. The pan pair shares one limit-then-round helper, so a shown text such
 * as "L 25" parses back to -25.
 */
#include "ui/track/SequencerTrackComponent.h"

#include "ui/kit/MenuHost.h"
#include "ui/kit/UiHelpers.h"

#include <cmath>

/*  The row's menus and the follow toggle, and the volume and pan knobs' value texts. Every menu
    result arrives later as a posted call: it holds a safe pointer to the row and does nothing once
    the row is gone, for an id outside its menu, or when the callback it would fire is unset then.
*/

namespace quenova
{
namespace
{
constexpr double volumeMinimumDecibels = -24.0;
constexpr double volumeMaximumDecibels = 24.0;
constexpr double panMinimum = -100.0;
constexpr double panMaximum = 100.0;

/** Round half to even, as the pan's texts and callback do (the default rounding mode). */
double roundHalfToEven (double value)
{
    return std::nearbyint (value) + 0.0;   // + 0.0 turns -0 into 0
}

/** Limited first, rounded second: rounding a huge number to an integer would overflow. */
double limitedPan (double pan)
{
    // 1e300 is cut to 100 before rounding, and 12.5 becomes 12 while 13.5 becomes 14.
    return roundHalfToEven (juce::jlimit (panMinimum, panMaximum, pan));
}
} // namespace

//==============================================================================
void SequencerTrackComponent::toggleFollow()
{
    // While a page is held, a press means "follow again", whatever the follow state was; otherwise
    // it flips the state. The hold is cleared on the next line, so it must be read here first.
    followPlayingPage = pageHeld ? true : ! followPlayingPage;
    pageHeld = false;
    followButton.setActive (followPlayingPage);
    updateFollowDescription();

    // Jumps at once, because setPlaybackState returns early while the playing step is unchanged
    // and would not move the page until the next step. A mouse button held on the row blocks the
    // jump, so the steps do not change under a drag.
    if (followPlayingPage && playingStep != -1 && ! isMouseHeldOnRow())
    {
        // Step 70 lies on page 2; with two pages the result is limited to page 1, the last one.
        const auto target = juce::jmin (playingStep / columnCount, pageCount - 1);
        if (target != shownPage)
            showPage (target, false);
    }
}

void SequencerTrackComponent::showPageMenu (int page)
{
    // Checked before the page indexes pageButtons.
    if (page < 0 || page >= pageButtonCount)
        return;

    auto& anchor = *pageButtons[static_cast<size_t> (page)];
    if (! anchor.isVisible())
        return;

    // Asked once, while the menu is being built, so the item and its detail text show the state at
    // opening. An unset callback counts as nothing to paste.
    const auto pasteEnabled = canPastePage ? canPastePage() : false;

    juce::PopupMenu menu;
    const auto addItem = [&menu] (int id, const juce::String& label, bool enabled, const juce::String& detail)
    {
        juce::PopupMenu::Item item (label);
        item.setID (id).setEnabled (enabled);
        item.shortcutKeyDescription = detail;   // the menu panel shows it under the label
        menu.addItem (item);
    };
    addItem (1, "COPY PAGE", true, "Copy this page's triggers and step values");
    addItem (2, "PASTE PAGE", pasteEnabled,
             pasteEnabled ? "Paste the copied page here, replacing this page" : "No page copied yet");
    menu.addSeparator();
    addItem (3, "CLEAR PAGE", true, "Clear this page's triggers and step values");

    const SafePointer<SequencerTrackComponent> row (this);
    // Copied into the lambda and compared when the choice arrives, since the menu may stay open
    // across layout changes.
    const auto tokenAtOpening = pageLayoutToken;

    showMenuAsync (lookAndFeel, anchor, menu, "TRACK " + nn + "  /  PAGE " + juce::String (page + 1),
                   [row, page, tokenAtOpening] (int id)
                   {
                       // A page-count change since opening may have removed or moved the page.
                       if (row == nullptr || id < 1 || id > 3 || row->pageLayoutToken != tokenAtOpening
                           || page >= row->pageCount || ! row->onPageMenuAction)
                           return;

                       // Ids 1, 2 and 3 become copy (0), paste (1) and clear (2).
                       row->onPageMenuAction (page, static_cast<TrackPageMenuAction> (id - 1));
                   },
                   false, true, 400, 10);
}

void SequencerTrackComponent::showAddTrackMenu()
{
    if (! onTrackMutation)
        return;

    juce::PopupMenu menu;
    menu.addItem (1, "INSTRUMENT");
    menu.addItem (2, "SAMPLE");

    const SafePointer<SequencerTrackComponent> row (this);
    showMenuAsync (lookAndFeel, insertAfterButton, menu, "ADD TRACK",
                   [row] (int id)
                   {
                       if (row == nullptr || id < 1 || id > 2 || ! row->onTrackMutation)
                           return;

                       row->onTrackMutation (id == 1 ? TrackMutationAction::insertInstrumentTrackAfter
                                                     : TrackMutationAction::insertSampleTrackAfter);
                   },
                   false, true, 340, 10);
}

void SequencerTrackComponent::showPlaybackModeMenu()
{
    // The stored mode goes through readPlaybackMode, and the item whose id is one above its value
    // gets the tick.
    const auto shown = readPlaybackMode (playbackModeButton.mode);

    juce::PopupMenu menu;
    int id = 1;
    // The labels must keep the order of PlaybackMode, because both the tick and the choice convert
    // by position: id 3, "RANDOM", stands for mode value 2.
    for (const auto* label : { "FORWARD", "BACKWARD", "RANDOM", "RANDOM FIXED" })
    {
        menu.addItem (id, label, true, static_cast<int> (shown) == id - 1);
        ++id;
    }

    const SafePointer<SequencerTrackComponent> row (this);
    showMenuAsync (lookAndFeel, playbackModeButton, menu, "PLAY MODE",
                   [row] (int chosen)
                   {
                       if (row == nullptr || chosen < 1 || chosen > 4 || ! row->onPlaybackModeSelect)
                           return;

                       row->onPlaybackModeSelect (static_cast<PlaybackMode> (chosen - 1));
                   },
                   false, true, 340, 10);
}

void SequencerTrackComponent::showPatternFillMenu()
{
    juce::PopupMenu menu;
    // These ids are the PatternFillPreset values themselves, with no offset as in the other menus,
    // so renumbering an item changes which fill it asks for.
    menu.addItem (1, "EVERY 4TH  [1, 5, 9...]");
    menu.addItem (2, "EVERY 8TH  [1, 9, 17...]");
    menu.addSeparator();
    menu.addItem (3, "ODD  [1, 3, 5...]");
    menu.addItem (4, "EVEN  [2, 4, 6...]");
    menu.addSeparator();
    menu.addItem (5, "ALL  [1, 2, 3...]");
    menu.addItem (6, "RANDOM  [50%]");

    const SafePointer<SequencerTrackComponent> row (this);
    showMenuAsync (lookAndFeel, fillButton, menu, "FILL",
                   [row] (int id)
                   {
                       if (row == nullptr || ! isValidPatternFillPreset (id) || ! row->onPatternFill)
                           return;

                       row->onPatternFill (static_cast<PatternFillPreset> (id));
                   },
                   false, false, 360, 10);
}

//==============================================================================
juce::String trackVolumeText (double decibels)
{
    return compactVolumeText (static_cast<float> (decibels)) + " dB";
}

std::optional<double> parseTrackVolumeText (const juce::String& text)
{
    const auto decibels = parseDecibelsText (text, std::nullopt);
    // Rejected before limiting, because a NaN fails both comparisons in jlimit and would come out
    // unchanged. A finite 30 becomes 24.
    if (! decibels.has_value() || ! std::isfinite (*decibels))
        return std::nullopt;

    return juce::jlimit (volumeMinimumDecibels, volumeMaximumDecibels, *decibels);
}

juce::String trackPanText (double pan)
{
    // Converting a NaN to int is undefined, so it must not reach the cast below.
    if (! std::isfinite (pan))
        return "CENTER";

    const auto rounded = static_cast<int> (limitedPan (pan));
    // Tested after rounding, so -0.5 and 0.4 read "CENTER" and not "L 0" or "R 0".
    if (rounded == 0)
        return "CENTER";

    return (rounded < 0 ? "L " : "R ") + juce::String (std::abs (rounded));
}

std::optional<double> parseTrackPanText (const juce::String& text)
{
    // Dropping blanks and upper-casing lets "l 25" and "L25" take the same path.
    const auto pan = text.removeCharacters (" \t\r\n").toUpperCase();

    if (pan.isEmpty())
        return std::nullopt;

    if (pan == "C" || pan == "CENTER" || pan == "CENTRE" || pan == "MID")
        return 0.0;

    std::optional<double> number;
    auto sign = 1.0;

    if (pan.startsWithChar ('L') || pan.startsWithChar ('R'))
    {
        const auto rest = pan.substring (1);
        // The letter already gives the side, so a second sign as in "L-25" is refused.
        if (rest.isEmpty() || rest.startsWithChar ('-') || rest.startsWithChar ('+'))
            return std::nullopt;

        number = parseDecimalText (rest);
        sign = pan.startsWithChar ('L') ? -1.0 : 1.0;
    }
    else
    {
        number = parseDecimalText (pan);
    }

    if (! number.has_value() || ! std::isfinite (*number))
        return std::nullopt;

    // "R250" gives 100, and "L12.5" gives -12.5, which rounds to -12.
    return limitedPan (sign * *number);
}
} // namespace quenova
