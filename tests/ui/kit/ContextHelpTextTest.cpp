/*
 * Checks the help card that contextHelpTextFor returns for a component: a title, a blank line and
 * a body, picked mainly by component ID. Expectations reach the lookup by two routes: helpForId
 * asks about a lone component, while ControlInTrackView puts one inside a view that reports an
 * instrument or sample track, because some cards depend on that. The first tests pin titles,
 * wording and endings. Later ones pin the walk up through parents, the ID patterns and the
 * fallback to accessibility title and description. The tests share constant strings only, so they
 * can run in any order, but rewording a shared phrase affects several expectations at once.
 */
#include "ui/kit/ContextHelpText.h"

#include <gtest/gtest.h>

#include <memory>

namespace quenova
{
namespace
{
// Has no leading or trailing space, because cards attach it differently: some after a single space
// in the same paragraph, others after a blank line. Each expectation supplies its own separator,
// so padding added here would break the exact comparisons.
const juce::String knobUsage =
    "Drag or use the wheel to adjust; hold Shift for fine adjustment. Arrow keys nudge a focused control. "
    "Double-click resets. Cmd-click on macOS, Ctrl-click elsewhere, or Return opens numeric entry; Return or "
    "leaving the field commits; Esc cancels.";

// Kept apart from knobUsage because cards combine the two in different orders: velocity puts this
// text first, while length, start and the fades put it last. Merging them into one constant would
// lose that distinction.
const juce::String rightClick =
    "Right-click a track value for modulation or to randomise all or active steps; right-click an overridden "
    "step value to clear it.";

// The leading blank line belongs to the constant, so it starts a paragraph wherever it is
// appended. The step card test also uses the whole string as a cut mark to isolate the text in
// front of it.
const juce::String instrumentKeyText = "\n\nPress a key on a MIDI keyboard to set the NOTE of the selected steps.";
const juce::String sampleKeyText =
    "\n\nPress a key on a MIDI keyboard to set the PITCH of the selected steps, relative to C4 (C4 is 0).";
// Expected at the end of the step card on instrument tracks only. The sample version must stop
// before it, which the step card test checks by looking for "Ctrl-click".
const juce::String synthEditParagraph =
    "\n\nCtrl-click opens synth edit focus (red). Changes in the instrument editor can then belong to this step. "
    "Ctrl-right-click clears its synth parameter locks.";

// Cuts at the first blank line, so later paragraphs never matter: "SHIFT\n\nMoves..." gives
// "SHIFT". Without a blank line JUCE returns the whole string, so an empty card gives an empty
// title. The tests for unmatched IDs rely on that.
juce::String titleOf (const juce::String& card)
{
    return card.upToFirstOccurrenceOf ("\n\n", false, false);
}

// Takes everything after the first blank line, including further blank lines between paragraphs.
// Unlike titleOf, it gives an empty string when there is no blank line, so a card made of a title
// alone fails a check for a non-empty body.
juce::String bodyOf (const juce::String& card)
{
    return card.fromFirstOccurrenceOf ("\n\n", false, false);
}

// The component has no parent, so the result depends on the ID alone: there is no ancestor to
// supply another card or a track kind. Cards that vary by kind therefore come back in their
// instrument form. Use ControlInTrackView when the sample form is wanted.
juce::String helpForId (const juce::String& id)
{
    juce::Component component;
    component.setComponentID (id);
    return contextHelpTextFor (component);
}

/** A stand-in for the track row or the inspector: a view that says which kind of track it shows. */
class TrackKindView : public juce::Component, public HelpTrackKindSource
{
public:
    // The kind is fixed at construction. contextHelpTextFor receives only a component, so a test
    // chooses the kind through where the control sits in the parent chain, not through an
    // argument.
    explicit TrackKindView (bool sample) : showsSample (sample) {}
    bool showsSampleTrackForHelp() const noexcept override { return showsSample; }

private:
    bool showsSample;
};

/** A control with the given ID inside a view of the given track kind. */
struct ControlInTrackView
{
    // Both members already exist when the body runs, so linking them here is fine.
    // addAndMakeVisible does not take ownership; the struct owns both components by value.
    ControlInTrackView (bool sample, const juce::String& id) : view (sample)
    {
        control.setComponentID (id);
        view.addAndMakeVisible (control);
    }

    // Looks the card up on each call and returns a string of its own, so it can be called on a
    // temporary fixture, as the track kind tests do.
    juce::String help() const { return contextHelpTextFor (control); }

    // Declared before control so that it is destroyed after it. The child then detaches from a
    // parent that is still alive.
    TrackKindView view;
    juce::Component control;
};
} // namespace

// A broad sweep that checks only the title and that some body exists; wording is left to the tests
// below. Rows are looked up without a track view, which is why the plugin name expects
// "INSTRUMENT" and the note expects "NOTE" rather than their sample titles.
TEST (ContextHelpCards, EveryKnownIdGivesItsCardTitle)
{
    // Where a control and its caption have separate IDs, both are listed, because hovering either
    // must give the same title. Track rows appear with the long prefix and a padded number, as in
    // "quenova-track-03-number", and with the short one, as in "track-3-number"; both must resolve
    // to "TRACK".
    const struct { const char* id; const char* title; } rows[] = {
        { "inspector-pattern-length", "TR LENGTH" },       { "inspector-pattern-length-label", "TR LENGTH" },
        { "inspector-audio-output", "TRACK OUTPUT" },      { "inspector-audio-output-label", "TRACK OUTPUT" },
        { "inspector-step-speed", "SPEED" },               { "inspector-step-speed-label", "SPEED" },
        { "inspector-note-mode", "NOTE MODE" },            { "inspector-note-mode-label", "NOTE MODE" },
        { "inspector-sample-playback-mode", "SAMPLE MODE" },
        { "inspector-sample-waveform", "SAMPLE WAVEFORM" },
        { "inspector-note", "NOTE" },                      { "inspector-note-label", "NOTE" },
        { "inspector-length", "LENGTH" },                  { "inspector-length-label", "LENGTH" },
        { "inspector-velocity", "VELOCITY" },              { "inspector-velocity-label", "VELOCITY" },
        { "inspector-probability", "PROB" },               { "inspector-probability-label", "PROB" },
        { "inspector-start", "START" },                    { "inspector-start-label", "START" },
        { "inspector-fade-in", "FADE IN" },                { "inspector-fade-in-label", "FADE IN" },
        { "inspector-fade-out", "FADE OUT" },              { "inspector-fade-out-label", "FADE OUT" },
        { "inspector-low-cut", "LOW CUT" },                { "inspector-low-cut-label", "LOW CUT" },
        { "inspector-high-cut", "HIGH CUT" },              { "inspector-high-cut-label", "HIGH CUT" },

        { "quenova-track-03-number", "TRACK" },            { "track-3-number", "TRACK" },
        { "quenova-track-03-plugin-name", "INSTRUMENT" },  { "quenova-track-03-open", "OPEN" },
        { "quenova-track-03-sample-previous", "PREVIOUS SAMPLE" },
        { "quenova-track-03-sample-next", "NEXT SAMPLE" },
        { "quenova-track-03-insert-after", "ADD TRACK" },  { "quenova-track-03-remove", "REMOVE TRACK" },
        { "quenova-track-03-duplicate", "DUPLICATE TRACK" },
        { "quenova-track-03-solo", "SOLO" },               { "quenova-track-03-mute", "MUTE" },
        { "quenova-track-03-playback-mode", "PLAY MODE" },
        { "quenova-track-03-pattern-shift-left", "SHIFT" }, { "quenova-track-03-pattern-shift-right", "SHIFT" },
        { "quenova-track-03-pattern-fill", "FILL" },       { "quenova-track-03-volume", "VOLUME" },
        { "quenova-track-03-pan", "PAN" },                 { "quenova-track-03-page-follow", "FOLLOW" },
        { "quenova-track-03-page-4", "PATTERN PAGE" },     { "quenova-track-03-step-17", "STEP" },

        { "editor-help-toggle", "HELP" },                  { "editor-play", "PLY" },
        { "editor-play-mode", "SNC / TRG" },               { "editor-record", "REC" },
        { "editor-record-skip", "SKP" },                   { "history-undo", "UNDO" },
        { "history-redo", "REDO" },                        { "output", "MAIN OUTPUT" },
        { "output-label", "MAIN OUTPUT" },                 { "modulation-source-4", "MOD SOURCE" },
        { "modulation-matrix-toggle", "MOD" },             { "mod-matrix-add-route", "ADD ROUTE" },
        { "mod-route-source", "ROUTE SOURCE" },            { "mod-route-destination", "ROUTE DESTINATION" },
        { "mod-route-value", "BASE > EFFECTIVE" },         { "mod-route-amount", "AMOUNT" },
        { "mod-route-bypass", "BYPASS ROUTE" },            { "mod-route-remove", "REMOVE ROUTE" },
        { "mod-route-learn-apply", "APPLY LEARN" },        { "mod-route-learn-cancel", "CANCEL LEARN" },
        { "hosted-modulation-parameter-learn", "LEARN SYNTH PARAMETER" },
        { "hosted-modulation-parameter-search", "SEARCH SYNTH PARAMETER" },
        { "hosted-modulation-parameter-list", "SYNTH PARAMETER LIST" },
        { "quenova-menu-search", "SEARCH MENU" },          { "quenova-menu-list", "MENU COMMANDS" },
        { "global-scale", "SCALE" },                       { "transport-bpm", "DAW BPM" },
    };

    for (const auto& row : rows)
    {
        // Adds the ID to any failure message. The checks sit in a loop, so the source line alone
        // would not tell which row failed.
        SCOPED_TRACE (row.id);
        const auto help = helpForId (row.id);
        EXPECT_EQ (titleOf (help), row.title);
        // Catches a card whose text lacks the blank line: titleOf would then return the whole text
        // and bodyOf nothing.
        EXPECT_TRUE (bodyOf (help).isNotEmpty());
    }
}

// Compares whole cards, so punctuation, spacing and paragraph breaks count. A deliberate change of
// wording has to be made in both the help text and its row here.
TEST (ContextHelpCards, QuotedCardsReadExactly)
{
    // Shared by the left and right shift cards, which differ only in the direction named in their
    // first sentence. Keeping the rest in one place means the two expectations cannot drift apart.
    const juce::String shiftTail =
        "The end wraps around to the other side. The operation covers all 32-step pages occupied by TR LENGTH, "
        "including dimmed steps at the end of the last page, not just the visible page. UNDO restores the previous "
        "pattern.";
    // The previous and next sample cards have the same body, so only their titles tell them apart.
    const juce::String neighbourSample =
        "Loads the neighbouring audio file from the current sample's source folder. It is available only when that "
        "folder can be browsed.";

    // The card is a juce::String rather than a char pointer because many rows are joined at run
    // time. Adjacent literals merge at compile time before any + is applied, so the spaces at the
    // ends of the pieces are part of the expected text.
    const struct { const char* id; juce::String card; } rows[] = {
        { "inspector-pattern-length",
          "TR LENGTH\n\nSets this track's playing length from 1 to 256 steps. Steps beyond the length remain stored but "
          "do not play. Drag the value tile to adjust it. Right-click opens modulation options. When modulation changes "
          "the length, the tile shows the base value followed by > and the playing value. " + knobUsage },
        { "inspector-probability",
          "PROB\n\nSets the chance that an enabled step will play when the transport reaches it. At 100%, it always "
          "plays. At 0%, it always skips. Other values make a repeatable decision for each visit, so playback stays "
          "stable when you stop, restart, seek, or change the audio buffer size.\n\nA skipped step behaves like a "
          "disabled step: it breaks TIE and SLIDE. Parameter locks and tone changes keep following their normal step "
          "timeline. Select a step to give it its own probability. With multiple steps selected, editing assigns the "
          "same value to all of them. " + rightClick + " " + knobUsage },
        { "inspector-low-cut-label",
          "LOW CUT\n\nHigh-pass cutoff for the track or selected step, 20 Hz to 20 kHz; OFF at the left end disables "
          "it. Right-click modulates a track value or clears an overridden step. " + knobUsage },
        { "inspector-high-cut",
          "HIGH CUT\n\nLow-pass cutoff for the track or selected step, 20 Hz to 20 kHz; OFF at the right end disables "
          "it. Right-click modulates a track value or clears an overridden step. " + knobUsage },
        { "quenova-track-01-open",
          "OPEN\n\nOpens the loaded hosted instrument's own editor. It does not change the sequence." },
        { "quenova-track-01-sample-previous", "PREVIOUS SAMPLE\n\n" + neighbourSample },
        { "quenova-track-01-sample-next", "NEXT SAMPLE\n\n" + neighbourSample },
        { "quenova-track-01-insert-after",
          "ADD TRACK\n\nOpens a choice to insert an Instrument or Sample track immediately after this one." },
        { "quenova-track-01-remove",
          "REMOVE TRACK\n\nRemoves this track, including its sequence and sound source. Other tracks keep their "
          "settings. Use Quenova's UNDO button to restore an accidentally removed track." },
        { "quenova-track-01-duplicate",
          "DUPLICATE TRACK\n\nCopies this track immediately after itself, including its sequencer settings and sound "
          "source." },
        { "quenova-track-01-solo", "SOLO\n\nAuditions this track by silencing non-solo tracks in Quenova's mixer." },
        { "quenova-track-01-mute", "MUTE\n\nSilences this track without deleting its steps or settings." },
        { "quenova-track-01-pattern-shift-left",
          "SHIFT\n\nMoves the pattern and step settings one position left. " + shiftTail },
        { "quenova-track-01-pattern-shift-right",
          "SHIFT\n\nMoves the pattern and step settings one position right. " + shiftTail },
        { "quenova-track-01-volume",
          "VOLUME\n\nSets this track's mixer level after its sound source. It affects the track whether it is routed "
          "to MAIN or a separate output. Right-click for modulation options. " + knobUsage },
        { "quenova-track-01-pan",
          "PAN\n\nBalances this track between the left and right sides of its stereo output. CENTER leaves both sides "
          "balanced. Right-click for modulation options. " + knobUsage },
        { "quenova-track-01-page-follow",
          "FOLLOW\n\nWhen enabled, the visible page follows the playhead. Selecting a page holds it while transport "
          "runs; press FOLLOW to resume. This editor preference is not saved in the project." },
        { "quenova-track-01-page-2",
          "PATTERN PAGE\n\nShows this group of 32 absolute steps. Right-click offers COPY PAGE, PASTE PAGE and CLEAR "
          "PAGE for triggers and internal step values; synth Parameter Locks are not copied. Page choice is not saved "
          "in the project." },
        { "editor-record-skip",
          "SKP\n\nSKIP: step recorder rest. Moves the red cursor one step on without recording, like the sustain "
          "pedal." },
        { "history-undo",
          "UNDO\n\nRestores the preceding Quenova sequencer state. This is Quenova history, independent of the DAW's "
          "own Undo." },
        { "history-redo",
          "REDO\n\nRestores the next Quenova sequencer state after Undo. This is Quenova history, independent of the "
          "DAW's own Redo." },
        { "output-label",
          "MAIN OUTPUT\n\nSets the level of the combined MAIN stereo output. Tracks routed to separate OUT buses "
          "bypass this knob; control those with their track volume or the DAW mixer. " + knobUsage },
        { "modulation-source-label-2",
          "MOD SOURCE\n\nM1-M8 are eight 0-100% macro controls that your DAW can automate. They do nothing until you "
          "connect them to destinations in MOD MATRIX or a parameter's modulation menu. One source can control "
          "several parameters. They are not automatic LFOs.\n\n" + knobUsage },
        { "modulation-matrix-toggle",
          "MOD\n\nMOD MATRIX: switches between the sequencer and the modulation routing table without changing the "
          "selected track or step." },
        { "mod-matrix-add-route",
          "ADD ROUTE\n\nAdds an unassigned modulation route. Choose a MOD source and a destination, then set AMOUNT." },
        { "mod-route-source",
          "ROUTE SOURCE\n\nChooses which DAW-automatable MOD source drives this route. One source may feed multiple "
          "destinations." },
        { "mod-route-destination",
          "ROUTE DESTINATION\n\nChooses an internal track parameter or a published hosted-synth parameter. Multiple "
          "routes may sum at one destination." },
        { "mod-route-value",
          "BASE > EFFECTIVE\n\nRead-only display of the destination's stored Base value and its current modulated "
          "Effective value." },
        { "mod-route-amount",
          "AMOUNT\n\nSets bipolar route depth. At +100% source travel reaches the destination maximum; at -100% it "
          "reaches the minimum. Final sums are clamped only when applied. " + knobUsage },
        { "mod-route-bypass",
          "BYPASS ROUTE\n\nTemporarily disables this route without deleting its source, destination, or amount. Click "
          "again to restore it. Available after you assign a destination." },
        { "mod-route-remove", "REMOVE ROUTE\n\nDeletes this modulation route." },
        { "mod-route-learn-apply",
          "APPLY LEARN\n\nUses the most recently changed hosted-synth parameter as this route's destination. Move a "
          "control in the instrument first; APPLY becomes available when a learnable parameter is detected. "
          "Parameters hidden from the host cannot be learned this way." },
        { "mod-route-learn-cancel",
          "CANCEL LEARN\n\nCancels parameter learning and keeps the route's previous destination. Changes you made to "
          "the instrument while learning are real sound changes; cancelling does not undo those knob movements." },
        { "hosted-modulation-parameter-learn",
          "LEARN SYNTH PARAMETER\n\nOpens the hosted instrument and waits for the last changed published parameter, "
          "then offers it as the route destination." },
        { "hosted-modulation-parameter-search",
          "SEARCH SYNTH PARAMETER\n\nFilters hosted-synth parameters by display name or stable parameter ID. Use "
          "arrows to select, Return to accept, or Esc to close." },
        { "hosted-modulation-parameter-list",
          "SYNTH PARAMETER LIST\n\nChoose the hosted-synth parameter this route will modulate. The stable ID keeps "
          "saved routing attached across reloads." },
        { "quenova-menu-search",
          "SEARCH MENU\n\nType to filter available commands and submenu choices. Use the arrow keys to select a result "
          "and Return to choose it. Esc closes the menu without choosing a command." },
        { "global-scale",
          "SCALE\n\nChooses the project's global root and scale family. It guides sequencer tools such as NOTE "
          "randomisation; it does not quantize existing notes." },
        { "transport-bpm",
          "DAW BPM\n\nRead-only current tempo from the host. It shows -- BPM until the host provides tempo "
          "information." },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        EXPECT_EQ (helpForId (row.id), row.card);
    }
}

// Pins how the shared phrases close a card without fixing the text before them. It covers cards
// whose full wording is not compared in the exact test above.
TEST (ContextHelpCards, KnobCardsEndWithTheirSharedUsageTexts)
{
    // The separator at the start of each ending matters as much as the phrases. Note continues its
    // last paragraph after a full stop, length, start and the fades open a new paragraph, and
    // velocity continues after a space with the right-click text first.
    const struct { const char* id; juce::String ending; } rows[] = {
        { "inspector-note", ". " + knobUsage },
        { "inspector-length", "\n\n" + knobUsage + " " + rightClick },
        { "inspector-start", "\n\n" + knobUsage + " " + rightClick },
        { "inspector-fade-in", "\n\n" + knobUsage + " " + rightClick },
        { "inspector-fade-out", "\n\n" + knobUsage + " " + rightClick },
        { "inspector-velocity", " " + rightClick + " " + knobUsage },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        EXPECT_TRUE (helpForId (row.id).endsWith (row.ending));
    }
}

// Asks for the same IDs under both kinds of view. A card may change its title, as the plugin name
// does, or keep its title and change only its body, as velocity does.
TEST (ContextHelpCards, TrackCardsFollowTheKindOfTheNearestTrackView)
{
    const juce::String instrumentMidiIn =
        "\n\nMIDI IN chooses the MIDI channel (1-16) whose incoming notes play this track's instrument live, or OFF. "
        "The track's own steps play either way, and a MIDI key sets the NOTE of selected or held steps on any "
        "channel. While REC is on, the keyboard plays only the recording track, on every channel.";
    // Follows the same numberBody as the instrument version, so the two TRACK cards must agree up
    // to this paragraph and differ only in what they say about MIDI input.
    const juce::String sampleMidiIn =
        "\n\nSample tracks do not play incoming MIDI notes, so MIDI IN has no audible effect here. A MIDI key still "
        "sets the PITCH of selected or held steps, on any channel.";
    const juce::String numberBody =
        "Click selects this track for inspector editing. Right-click opens its track menu: CLEAR, COPY and PASTE "
        "commands and MIDI IN.";
    const juce::String instrumentVelocity =
        "Sets MIDI Note On velocity from 1 to 127. Higher values usually sound louder or brighter, depending on the "
        "instrument patch. The instrument decides how to respond.";
    const juce::String sampleVelocity =
        "Controls sample loudness from 1 to 127; 127 preserves the source level. Lower values are quieter. Changes "
        "update a playing voice smoothly. A TIE chain uses the first step's velocity.";
    // Common to both velocity cards; only the paragraph before it depends on the track kind. The
    // instrument row uses the control ID and the sample row the caption ID, so the pair also shows
    // that a caption follows the track kind.
    const juce::String velocityTail =
        "\n\nSelect a step to set its own velocity. With multiple steps selected, editing assigns the same value to "
        "all of them. " + rightClick + " " + knobUsage;
    const juce::String noteModeTail =
        "\n\nClick to cycle; right-click to choose a mode. This setting applies to the whole track.";

    // The kind is part of the key here: the same ID can appear twice with different cards. That is
    // why the trace below names the kind as well as the ID.
    const struct { const char* id; bool sample; juce::String card; } rows[] = {
        { "quenova-track-02-number", false, "TRACK\n\n" + numberBody + instrumentMidiIn },
        { "quenova-track-02-number", true, "TRACK\n\n" + numberBody + sampleMidiIn },
        { "quenova-track-02-plugin-name", false,
          "INSTRUMENT\n\nClick to load or replace the hosted instrument. Loading changes this track only." },
        { "quenova-track-02-plugin-name", true,
          "SAMPLE\n\nClick to load or replace this track's sample. You can also drop an audio file on the row." },
        { "inspector-velocity", false, "VELOCITY\n\n" + instrumentVelocity + velocityTail },
        { "inspector-velocity-label", true, "VELOCITY\n\n" + sampleVelocity + velocityTail },
        { "inspector-note-mode", false,
          "NOTE MODE\n\nRETRIG attacks every enabled step. TIE connects consecutive notes of the same pitch when the "
          "previous note reaches the step boundary. SLIDE sends the new note before releasing the old one; actual "
          "glide depends on the instrument's legato/portamento settings." + noteModeTail },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.id) + (row.sample ? " on a sample track" : " on an instrument track"));
        const ControlInTrackView fixture (row.sample, row.id);
        EXPECT_EQ (fixture.help(), row.card);
    }

    // For these two IDs the test requires only that the kinds share a title and differ somewhere
    // in the body. The sample wording may change freely as long as it does not become identical to
    // the instrument card.
    for (const char* id : { "inspector-note-mode", "inspector-length" })
    {
        SCOPED_TRACE (id);
        const auto instrumentCard = ControlInTrackView (false, id).help();
        const auto sampleCard = ControlInTrackView (true, id).help();
        EXPECT_EQ (titleOf (sampleCard), titleOf (instrumentCard));
        EXPECT_NE (sampleCard, instrumentCard);
    }
    // Adds the one piece of sample wording that is fixed for this card: the closing paragraph,
    // which the instrument row above must also end with.
    EXPECT_TRUE (ControlInTrackView (true, "inspector-note-mode").help().endsWith (noteModeTail));
}

// Here the track kind changes the title itself, NOTE or PITCH, and the ID stays the same. Only the
// start, one middle paragraph and the end are pinned, so text between them can change without
// touching this test.
TEST (ContextHelpCards, NoteCardIsTitledByTrackKind)
{
    const juce::String instrumentStart = "NOTE\n\nChooses the MIDI note sent to the instrument. A selected step can "
                                         "have its own note; green means a step override.";
    const juce::String sampleStart = "PITCH\n\nTransposes the sample in semitones. At 0 it plays at its original "
                                     "pitch; +12 plays an octave higher and twice as fast.";
    const juce::String shared =
        "\n\nAt track level, right-click can randomise all or active steps. Choosing SCALE enables in-scale options, "
        "including 1-4 octave spans around the track value. For a selected step, right-click offers clearing its "
        "override and modulation, not randomisation. " + knobUsage;

    const auto instrumentCard = ControlInTrackView (false, "inspector-note").help();
    // Uses the caption's ID while the instrument lookup uses the control's, so both IDs are shown
    // to reach the note card inside a track view.
    const auto sampleCard = ControlInTrackView (true, "inspector-note-label").help();

    EXPECT_TRUE (instrumentCard.startsWith (instrumentStart));
    EXPECT_TRUE (instrumentCard.contains ("\n\nWith steps selected, press a key on a MIDI keyboard to set their NOTE."));
    EXPECT_TRUE (instrumentCard.endsWith (shared));
    EXPECT_TRUE (sampleCard.startsWith (sampleStart));
    // Pitch is a semitone offset from C4, so D4, two semitones higher, reads +2, while the
    // instrument card speaks of a NOTE with no reference key.
    EXPECT_TRUE (sampleCard.contains ("\n\nWith steps selected, press a key on a MIDI keyboard to set their PITCH "
                                      "relative to C4: C4 is 0, D4 is +2."));
    EXPECT_TRUE (sampleCard.endsWith (shared));
}

// Builds the end of the card from parts: the key paragraph of the track kind, the common hold
// text, then the synth edit paragraph for instruments only.
TEST (ContextHelpCards, StepCardCarriesTheKeyTextAndSynthEditOfItsTrackKind)
{
    // Starts with a space because it continues the key paragraph, whichever of the two that is.
    // The blank line inside it then opens the paragraph on overrides, which both kinds share.
    const juce::String holdText = " While you hold a step with the left button, the key sets that step only and "
                                  "switches it on; releasing the button then leaves it on. Any MIDI channel works.\n\n"
                                  "Green marks internal step overrides. Alt-right-click clears internal overrides; "
                                  "right-click opens more commands.";

    const auto instrumentCard = ControlInTrackView (false, "quenova-track-05-step-09").help();
    const auto sampleCard = ControlInTrackView (true, "quenova-track-05-step-09").help();

    EXPECT_EQ (titleOf (instrumentCard), "STEP");
    EXPECT_TRUE (instrumentCard.endsWith (instrumentKeyText + holdText + synthEditParagraph));
    EXPECT_EQ (titleOf (sampleCard), "STEP");
    // Ending with holdText already rules out a synth edit paragraph after it. The next check goes
    // further and rules out "Ctrl-click" anywhere in the sample card.
    EXPECT_TRUE (sampleCard.endsWith (sampleKeyText + holdText));
    EXPECT_FALSE (sampleCard.contains ("Ctrl-click"));
    // The cards must be identical up to the point where each key paragraph begins. Each side is
    // cut at its own constant. If a constant were not found, the whole card would be compared, so
    // the endsWith checks above need to hold for this comparison to mean what it says.
    EXPECT_EQ (instrumentCard.upToFirstOccurrenceOf (instrumentKeyText, false, false),
               sampleCard.upToFirstOccurrenceOf (sampleKeyText, false, false));
}

// Settles which view counts when several, or none, enclose the control. The plugin name ID suits
// this because its title alone shows the kind used.
TEST (ContextHelpCards, NearestTrackViewDecidesAndNoneMeansInstrument)
{
    juce::Component plain;
    plain.setComponentID ("quenova-track-01-plugin-name");
    // With no view in the parent chain, the instrument card is the default.
    EXPECT_EQ (titleOf (contextHelpTextFor (plain)), "INSTRUMENT");

    for (const bool innerIsSample : { false, true })
    {
        SCOPED_TRACE (innerIsSample ? "sample view inside instrument view" : "instrument view inside sample view");
        // The outer view always reports the opposite kind, so a lookup that used the outermost
        // view would fail in both passes. Running both matters: the pass with an instrument view
        // inside would also succeed if the kind were ignored and the default used.
        TrackKindView outer (! innerIsSample), inner (innerIsSample);
        juce::Component control;
        control.setComponentID ("quenova-track-01-plugin-name");
        outer.addAndMakeVisible (inner);
        inner.addAndMakeVisible (control);
        EXPECT_EQ (titleOf (contextHelpTextFor (control)), innerIsSample ? "SAMPLE" : "INSTRUMENT");
    }

    // The view's own ID is looked up under its own kind too.
    TrackKindView sampleRow (true);
    // Here the component looked up is itself the view, with no parent. A search for the kind that
    // began at the parent would find nothing and give "INSTRUMENT".
    sampleRow.setComponentID ("track-4-plugin-name");
    EXPECT_EQ (titleOf (contextHelpTextFor (sampleRow)), "SAMPLE");
}

// The chain from the inside out is leaf, empty, unknown, knob. Three levels without a usable ID
// lie below the known one, so the search must neither stop at a missing ID nor at one it does not
// recognise.
TEST (ContextHelpCards, SearchWalksUpPastEmptyAndUnknownIds)
{
    juce::Component knob, unknown, empty, leaf;
    knob.setComponentID ("inspector-low-cut");
    unknown.setComponentID ("knob-text-box");
    knob.addAndMakeVisible (unknown);
    unknown.addAndMakeVisible (empty);
    empty.addAndMakeVisible (leaf);
    leaf.setComponentID ("quenova-track-01");   // a track prefix that no row rule knows

    // Compares full cards, so starting three levels lower must change nothing in the text, not
    // just the title.
    EXPECT_EQ (contextHelpTextFor (leaf), contextHelpTextFor (knob));
    EXPECT_EQ (titleOf (contextHelpTextFor (empty)), "LOW CUT");

    // The nearest known ID wins over one further up.
    juce::Component outer;
    // Now two known IDs lie above the leaf: the knob's first, then this one. The expected "LOW
    // CUT" shows that the walk stops at the first match instead of letting an outer ID replace it.
    // All these components live on the stack, and a parent only detaches its children when
    // destroyed.
    outer.setComponentID ("editor-play");
    outer.addAndMakeVisible (knob);
    EXPECT_EQ (titleOf (contextHelpTextFor (leaf)), "LOW CUT");
}

// Collects IDs that nearly match, or that match more than one pattern, so it pins the order and
// strictness of the rules. Check it before loosening a pattern: "modulation-source-" matches with
// nothing after the hyphen, while "modulation-sources" does not match at all.
TEST (ContextHelpCards, IdsMatchOnlyTheirOwnShapes)
{
    const struct { const char* id; const char* title; } rows[] = {
        { "quenova-track-01-page-follow", "FOLLOW" },            // also contains "-page-"
        { "quenova-track-01-page-step-03", "PATTERN PAGE" },     // "-page-" is tried before "-step-"
        { "track-12-step-page-3", "PATTERN PAGE" },
        { "modulation-source-label-8", "MOD SOURCE" },
        { "modulation-source-", "MOD SOURCE" },
        { "quenova-track-07-remove", "REMOVE TRACK" },
        { "mod-route-remove", "REMOVE ROUTE" },                  // no track prefix: not the row's REMOVE
        { "inspector-sample-playback-mode-label", "" },          // these two have no caption key
        { "inspector-sample-waveform-label", "" },
        { "inspector-note-label-extra", "" },
        { "mixer-track-01-solo", "" },                           // the track prefix must start the ID
        { "Editor-Play", "" },                                   // case matters
        { "quenova-track-01-Solo", "" },
        { "output-labels", "" },
        { "modulation-sources", "" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        // An empty expected title means that no card was found. The lone component has no parent
        // and is a plain juce::Component, so neither the walk upwards nor the accessibility
        // fallback can supply text for it.
        EXPECT_EQ (titleOf (helpForId (row.id)), row.title);
    }
}

// When no ID matches, a button, slider or text editor is described by its own title and
// description, laid out like a card. A label with the same texts gives nothing, so the kind of
// component matters.
TEST (ContextHelpCards, UnknownControlsFallBackToTheirAccessibilityTexts)
{
    juce::TextButton button;
    juce::Slider slider;
    juce::TextEditor editor;
    juce::Label label;

    // Covers the missing pieces too. Without a title the heading becomes "CONTROL", but without a
    // description there is no card even if a title is set. The components are declared outside the
    // loop because one button serves three rows.
    const struct { juce::Component* hovered; const char* title; const char* description; const char* card; } rows[] = {
        { &button, "Swing", "Delays every second step", "Swing\n\nDelays every second step" },
        { &slider, "Swing", "Delays every second step", "Swing\n\nDelays every second step" },
        { &editor, "", "Type a name", "CONTROL\n\nType a name" },
        { &button, "", "Delays every second step", "CONTROL\n\nDelays every second step" },
        { &button, "Swing", "", "" },
        { &label, "Swing", "Delays every second step", "" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.title) + " / " + row.description);
        juce::Component parent;
        // The parent's ID is unknown as well, so the search fails along the whole chain before the
        // fallback is reached.
        parent.setComponentID ("no-such-card");
        parent.addAndMakeVisible (row.hovered);
        row.hovered->setComponentID ("unknown-control");
        // Title and description are both written for each row, even when empty. The button is
        // reused, so skipping the empty ones would leave texts from an earlier row behind.
        row.hovered->setTitle (row.title);
        row.hovered->setDescription (row.description);
        EXPECT_EQ (contextHelpTextFor (*row.hovered), row.card);
        // Detaches the control before this iteration's parent goes out of scope, so the next row
        // starts with a control that belongs to no one.
        parent.removeChildComponent (row.hovered);
    }
}

// Fixes two limits of the fallback: it reads only the component that was asked about, and it comes
// after the ID search.
TEST (ContextHelpCards, FallbackIsOnlyForTheHoveredControlAndOnlyWhenNoIdMatches)
{
    juce::TextButton button;
    button.setTitle ("Swing");
    button.setDescription ("Delays every second step");

    juce::Component icon;
    button.addAndMakeVisible (icon);
    // The parent button has both texts and would get a card if hovered itself. The plain child
    // must not borrow them, although a known ID on a parent would have been used.
    EXPECT_EQ (contextHelpTextFor (icon), "");

    juce::Component knob;
    knob.setComponentID ("inspector-low-cut");
    knob.addAndMakeVisible (button);
    // The button still carries its title and description and would qualify for the fallback, yet
    // the known ID on its parent takes precedence. Trying the fallback before the walk upwards
    // would give "Swing" here.
    EXPECT_EQ (titleOf (contextHelpTextFor (button)), "LOW CUT");
}
} // namespace quenova
