/*  Implementation notes

    The cards are keyed by the component IDs the views give their children. The search walks up
    from the hovered component, so a control without an ID of its own (a knob's text box, a
    button's icon) shows the card of the control it belongs to. Three rule groups are tried per ID
    in a fixed order; within a group the first matching rule wins, so the order of the rows below
    is part of their meaning (an ID ending in "-page-follow" also contains "-page-").
*/

#include "ui/kit/ContextHelpText.h"

#include <cstddef>

namespace quenova
{
namespace
{
// Chooses between two wordings of the same card and has no other effect here. trackKindFor finds
// the value once per lookup, and it is handed down to every card maker. pick tests for sample, so
// instrument is what any other case reads as, including a component that belongs to no track view.
enum class TrackKind
{
    instrument,
    sample
};

using CardMaker = juce::String (*) (TrackKind);

// How a rule's key is compared with a component ID. The comparison is plain, case-sensitive text
// matching with no wildcards or number parsing. A new value here also needs a case in matches();
// without one, its rules reach the final return false there and never show a card.
enum class Match
{
    exact,          // the whole ID
    exactOrLabel,   // the whole ID, or the ID followed by "-label" (the control's caption)
    prefix,
    suffix,
    contains
};

// One row of a help table. The key is a string literal and the maker is a captureless lambda that
// converts to a plain function pointer, so filling the tables builds no juce::String. The text is
// put together only when a rule has matched, and again for each lookup.
struct HelpRule
{
    // The tables fill these fields by position, so changing their order means changing every row
    // with it.
    Match match;
    const char* key;
    CardMaker make;
};

// Gives every card the same shape: a heading, one blank line, then the body. Because the separator
// is added here, the result is never empty, even for an empty body. The lookup depends on that,
// since it reads an empty string as "no card" and goes on searching.
juce::String card (const juce::String& title, const juce::String& body)
{
    return title + "\n\n" + body;
}

// Takes both wordings and converts only the chosen one to juce::String. That constructor expects
// plain ASCII when given a const char*, so keep typographic dashes, curly quotes and accented
// letters out of the literals in these cards.
juce::String pick (TrackKind kind, const char* instrumentText, const char* sampleText)
{
    return kind == TrackKind::sample ? sampleText : instrumentText;
}

//==============================================================================
// Fragments that several cards share.

juce::String knobUsageText()
{
    // Has no leading or trailing space, so each caller supplies its own separator: a space to
    // continue a paragraph, or a blank line to start a new one. It is shared by inspector, track
    // row and editor cards, so a change of wording shows up in all three groups.
    return "Drag or use the wheel to adjust; hold Shift for fine adjustment. Arrow keys nudge a focused control. "
           "Double-click resets. Cmd-click on macOS, Ctrl-click elsewhere, or Return opens numeric entry; Return or "
           "leaving the field commits; Esc cancels.";
}

// Speaks of both track values and step overrides, and promises randomising. Cards for which that
// promise is not meant, such as LOW CUT, write their own right-click sentence instead of using
// this one.
juce::String rightClickText()
{
    return "Right-click a track value for modulation or to randomise all or active steps; right-click an overridden "
           "step value to clear it.";
}

// Begins with its own blank line, so it can be added straight after a finished sentence. The
// -number rule is its one user and puts it after the description of the track menu.
juce::String midiInText (TrackKind kind)
{
    return pick (kind,
                 "\n\nMIDI IN chooses the MIDI channel (1-16) whose incoming notes play this track's instrument live, "
                 "or OFF. The track's own steps play either way, and a MIDI key sets the NOTE of selected or held "
                 "steps on any channel. While REC is on, the keyboard plays only the recording track, on every channel.",
                 "\n\nSample tracks do not play incoming MIDI notes, so MIDI IN has no audible effect here. A MIDI key "
                 "still sets the PITCH of selected or held steps, on any channel.");
}

// Starts a new paragraph but ends without a space, because the STEP card continues the same
// paragraph with " While you hold a step...". A break added at the end here would split that
// paragraph.
juce::String keyText (TrackKind kind)
{
    return pick (kind,
                 "\n\nPress a key on a MIDI keyboard to set the NOTE of the selected steps.",
                 "\n\nPress a key on a MIDI keyboard to set the PITCH of the selected steps, relative to C4 (C4 is 0).");
}

// Carries its own paragraph break, so the STEP card can append it as the last piece without adding
// a separator.
juce::String synthEditText (TrackKind kind)
{
    return pick (kind,
                 "\n\nCtrl-click opens synth edit focus (red). Changes in the instrument editor can then belong to this "
                 "step. Ctrl-right-click clears its synth parameter locks.",
                 "");
}

// A complete card body, unlike the fragments above: it has no leading break and nothing is
// appended to it.
juce::String sourceText (TrackKind kind)
{
    return pick (kind,
                 "Click to load or replace the hosted instrument. Loading changes this track only.",
                 "Click to load or replace this track's sample. You can also drop an audio file on the row.");
}

//==============================================================================
// Inspector texts whose wording depends on the track kind.

juce::String noteModeText (TrackKind kind)
{
    // Only the explanation of the three modes differs by track kind. The sentences on clicking and
    // right-clicking are the same for both and are appended by the NOTE MODE rule after a blank
    // line.
    return pick (kind,
                 "RETRIG attacks every enabled step. TIE connects consecutive notes of the same pitch when the previous "
                 "note reaches the step boundary. SLIDE sends the new note before releasing the old one; actual glide "
                 "depends on the instrument's legato/portamento settings.",
                 "RETRIG restarts the sample on every enabled step. TIE lets one voice play on across consecutive "
                 "enabled steps with the same PITCH; a rest or a different PITCH breaks the chain. START, LENGTH, fades, "
                 "VELOCITY and sample mode come from the first step of the chain, and a non-looping sample that ends "
                 "early is not restarted.");
}

// First half of the NOTE or PITCH card. noteSecondText follows directly and brings the paragraph
// break, so this half must end without one.
juce::String noteFirstText (TrackKind kind)
{
    return pick (kind,
                 "Chooses the MIDI note sent to the instrument. A selected step can have its own note; green means a "
                 "step override. SCALE enables in-scale randomisation, including limited octave ranges, but does not "
                 "retune existing notes.",
                 "Transposes the sample in semitones. At 0 it plays at its original pitch; +12 plays an octave higher "
                 "and twice as fast. This is playback-speed change, not time stretching. Loop modes update pitch and "
                 "DAW-aligned phase live; ONE SHOT and GATE use the new pitch on the next attack.");
}

// Second half of the NOTE or PITCH card, covering entry from a MIDI keyboard. The sample wording
// counts semitones from C4, so D4, two semitones higher, reads +2. keyText states the same
// reference note for the STEP card, so change the two together.
juce::String noteSecondText (TrackKind kind)
{
    return pick (kind,
                 "\n\nWith steps selected, press a key on a MIDI keyboard to set their NOTE. A step held down with the "
                 "left mouse button takes the key's note alone and switches on. Any MIDI channel works. While REC is "
                 "on, keys record instead, but a step held down with the left mouse button still takes the key (see REC).",
                 "\n\nWith steps selected, press a key on a MIDI keyboard to set their PITCH relative to C4: C4 is 0, "
                 "D4 is +2. A step held down with the left mouse button takes the key alone and switches on. Any MIDI "
                 "channel works. While REC is on, keys record instead, but a step held down with the left mouse button "
                 "still takes the key (see REC).");
}

// The two wordings describe different things under one heading: on an instrument track, how long a
// note is held, in steps; on a sample track, how much of the file is played, as a percentage. A
// correction to one text therefore seldom applies to the other.
juce::String lengthText (TrackKind kind)
{
    // The limits and units in this text are plain words. Nothing here reads them from the code
    // that handles the knob, so a change to a range or a snapping rule has to be copied into the
    // text by hand.
    return pick (kind,
                 "Sets how long each note is held. Up to 100% the note ends within its step; beyond that the length "
                 "moves in whole steps up to 128 steps, then INF, which holds the note until the next step that plays, "
                 "Stop, or a change of step length. When a long note reaches the next enabled step, RETRIG ends it and "
                 "attacks again, TIE carries it on when the pitch is the same, and SLIDE starts the new note before "
                 "releasing the old one. Alt-drag snaps to musical lengths from 1/256 to 4/1. You can type 1.5 steps, "
                 "3/16, INF, or a bare number while the knob shows steps; typed lengths beyond one step snap to a "
                 "sixteenth of a step. Modulation changes the length only within one step. Green means a step override.",
                 "Sets the size of the played region from START, as a percentage of the file. PITCH changes how fast "
                 "the region plays. Hold Shift for fine adjustment of up to 1 millisecond of source audio per pixel. "
                 "Alt-drag snaps to musical lengths at the DAW tempo (after 4/1 it continues 5/1, 6/1 and so on); a "
                 "snapped length follows the tempo and compensates for PITCH. A running loop keeps its DAW-aligned "
                 "phase.");
}

// Returns just the description. The VELOCITY rule adds the step-editing paragraph, the right-click
// help and the knob help after it.
juce::String velocityText (TrackKind kind)
{
    return pick (kind,
                 "Sets MIDI Note On velocity from 1 to 127. Higher values usually sound louder or brighter, depending "
                 "on the instrument patch. The instrument decides how to respond.",
                 "Controls sample loudness from 1 to 127; 127 preserves the source level. Lower values are quieter. "
                 "Changes update a playing voice smoothly. A TIE chain uses the first step's velocity.");
}

// Builds both fade cards from one sentence so that they can't drift apart. With "in" and "start"
// it reads "Sets a linear fade-in at the start of the region"; with "out" and "end" it reads "Sets
// a linear fade-out at the end of the region". The text ends with a blank line, so callers append
// knobValueTail() directly.
juce::String fadeText (const char* direction, const char* startOrEnd)
{
    // The first piece has to be a juce::String: direction is a const char*, and C++ cannot add two
    // character pointers with +. From there on, each + appends to a string object.
    return juce::String ("Sets a linear fade-") + direction + " at the " + startOrEnd
         + " of the region, from 0 to 100% of its length; 0% turns it off. Where the fade-in and fade-out "
           "overlap, they multiply. Fades apply on every loop pass, reverse passes included, and a playing voice "
           "follows changes live. A TIE chain uses the first step's fades.\n\n";
}

// Closing text for the LENGTH, START and fade cards, with the knob help first and the right-click
// help second. VELOCITY and PROB join the same two fragments in the opposite order, so they don't
// call this.
juce::String knobValueTail()
{
    return knobUsageText() + " " + rightClickText();
}

//==============================================================================
// Group 1: the inspector.

const HelpRule inspectorRules[] = {
    { Match::exactOrLabel, "inspector-pattern-length", [] (TrackKind)
      {
          // Every rule in this group compares the whole ID, or the whole ID plus "-label", and no
          // two keys overlap. At most one row can match an ID, so rows here may be moved freely.
          // That stops being true once a prefix, suffix or contains rule is added. The adjoining
          // literals are merged by the compiler before the + is applied, so the + joins one
          // literal to a juce::String.
          return card ("TR LENGTH",
                       "Sets this track's playing length from 1 to 256 steps. Steps beyond the length remain stored "
                       "but do not play. Drag the value tile to adjust it. Right-click opens modulation options. When "
                       "modulation changes the length, the tile shows the base value followed by > and the playing "
                       "value. " + knobUsageText());
      } },
    { Match::exactOrLabel, "inspector-audio-output", [] (TrackKind)
      {
          return card ("TRACK OUTPUT",
                       "Chooses where this track's audio goes: MAIN, the combined stereo output, or a separate stereo "
                       "OUT. NEW OUTPUT asks the host for another output and sends the track there. A separate OUT is "
                       "not mixed into MAIN and is not affected by the OUTPUT knob. This is a setting of the track.");
      } },
    { Match::exactOrLabel, "inspector-step-speed", [] (TrackKind)
      {
          // Explains its own click and wheel behaviour and leaves out knobUsageText, whose advice
          // on dragging, fine adjustment and typed entry would not fit a control that opens a
          // menu.
          return card ("SPEED",
                       "Sets how long each step lasts, relative to the DAW tempo: at 1/16 every step is a sixteenth "
                       "note. The choices run from 4/1 to 1/64, with dotted and triplet values. Click or right-click "
                       "to open the speed and modulation menu; the mouse wheel moves through the nearby choices. This "
                       "setting applies to the whole track.");
      } },
    { Match::exactOrLabel, "inspector-note-mode", [] (TrackKind kind)
      {
          return card ("NOTE MODE",
                       noteModeText (kind)
                           + "\n\nClick to cycle; right-click to choose a mode. This setting applies to the whole track.");
      } },
    { Match::exact, "inspector-sample-playback-mode", [] (TrackKind)
      {
          // This rule and the waveform rule below use exact, so an ID with "-label" added would
          // match neither. The search would then carry on from that component to its parent.
          return card ("SAMPLE MODE",
                       "ONE SHOT plays the region once to its end. GATE plays it while the step's length lasts. LOOP "
                       "FORWARD repeats the region from START; LOOP FORWARD & BACKWARD plays it forwards, then "
                       "backwards, and again. Click to cycle; right-click to choose a mode. A selected step can have "
                       "its own mode; Alt-click clears that override. A playing sample follows the change at once.");
      } },
    { Match::exact, "inspector-sample-waveform", [] (TrackKind)
      {
          return card ("SAMPLE WAVEFORM",
                       "Shows the sample file with the START and end markers of the played region, the fade envelope "
                       "and a yellow line where playback is. Drag vertically or use the wheel to zoom; drag "
                       "horizontally to pan; double-click to show the whole file. The view changes no audio, is not "
                       "part of the undo history and is not saved with the project.");
      } },
    { Match::exactOrLabel, "inspector-note", [] (TrackKind kind)
      {
          // Both the heading and the body follow the track kind: NOTE for instruments, PITCH for
          // samples. The key "inspector-note" is also the beginning of "inspector-note-mode". The
          // two stay apart because exactOrLabel accepts only "inspector-note" and
          // "inspector-note-label"; a prefix match here would make the order of the two rows
          // matter.
          return card (pick (kind, "NOTE", "PITCH"),
                       noteFirstText (kind) + noteSecondText (kind)
                           + "\n\nAt track level, right-click can randomise all or active steps. Choosing SCALE enables "
                             "in-scale options, including 1-4 octave spans around the track value. For a selected step, "
                             "right-click offers clearing its override and modulation, not randomisation. "
                           + knobUsageText());
      } },
    { Match::exactOrLabel, "inspector-length", [] (TrackKind kind)
      {
          return card ("LENGTH", lengthText (kind) + "\n\n" + knobValueTail());
      } },
    { Match::exactOrLabel, "inspector-velocity", [] (TrackKind kind)
      {
          // The step-editing paragraph sits between the kind-dependent text and the shared help
          // because it holds for both kinds. Each fragment is joined with an explicit space, as
          // neither shared text brings one.
          return card ("VELOCITY",
                       velocityText (kind)
                           + "\n\nSelect a step to set its own velocity. With multiple steps selected, editing assigns "
                             "the same value to all of them. "
                           + rightClickText() + " " + knobUsageText());
      } },
    { Match::exactOrLabel, "inspector-probability", [] (TrackKind)
      {
          // The wording is the same for both track kinds, so the maker leaves its parameter
          // unnamed. It still has to accept one, because every row must fit the CardMaker
          // signature.
          return card ("PROB",
                       "Sets the chance that an enabled step will play when the transport reaches it. At 100%, it "
                       "always plays. At 0%, it always skips. Other values make a repeatable decision for each visit, "
                       "so playback stays stable when you stop, restart, seek, or change the audio buffer size."
                       "\n\nA skipped step behaves like a disabled step: it breaks TIE and SLIDE. Parameter locks and "
                       "tone changes keep following their normal step timeline. Select a step to give it its own "
                       "probability. With multiple steps selected, editing assigns the same value to all of them. "
                           + rightClickText() + " " + knobUsageText());
      } },
    { Match::exactOrLabel, "inspector-start", [] (TrackKind)
      {
          return card ("START",
                       "Sets where the played region begins, as a percentage of the file before PITCH. Hold Shift for "
                       "fine adjustment of up to 1 millisecond per pixel. Alt-drag snaps to a musical offset at the "
                       "DAW tempo (after 4/1 it continues 5/1, 6/1 and so on), independent of PITCH. A running loop "
                       "recalculates its DAW-aligned phase.\n\n"
                           + knobValueTail());
      } },
    { Match::exactOrLabel, "inspector-fade-in", [] (TrackKind)
      {
          return card ("FADE IN", fadeText ("in", "start") + knobValueTail());
      } },
    { Match::exactOrLabel, "inspector-fade-out", [] (TrackKind)
      {
          return card ("FADE OUT", fadeText ("out", "end") + knobValueTail());
      } },
    { Match::exactOrLabel, "inspector-low-cut", [] (TrackKind)
      {
          // Describes right-clicking in its own words, since rightClickText also offers
          // randomising. HIGH CUT below uses the same sentence, so keep the pair alike.
          return card ("LOW CUT",
                       "High-pass cutoff for the track or selected step, 20 Hz to 20 kHz; OFF at the left end disables "
                       "it. Right-click modulates a track value or clears an overridden step. " + knobUsageText());
      } },
    { Match::exactOrLabel, "inspector-high-cut", [] (TrackKind)
      {
          return card ("HIGH CUT",
                       "Low-pass cutoff for the track or selected step, 20 Hz to 20 kHz; OFF at the right end disables "
                       "it. Right-click modulates a track value or clears an overridden step. " + knobUsageText());
      } },
};

//==============================================================================
// Group 2: the track row. Tried only for IDs with a track prefix.

const char* const patternShiftTail =
    "The end wraps around to the other side. The operation covers all 32-step pages occupied by TR LENGTH, including "
    "dimmed steps at the end of the last page, not just the visible page. UNDO restores the previous pattern.";

// Shared by the PREVIOUS SAMPLE and NEXT SAMPLE cards. As a character pointer rather than a
// juce::String it needs no code to run at start-up, and card() converts it when a card is built.
const char* const neighbourSampleText =
    "Loads the neighbouring audio file from the current sample's source folder. It is available only when that "
    "folder can be browsed.";

// Opens the STEP card. The 3 pixels and the half second are written out as text and are not taken
// from the code that handles the mouse, so they need changing by hand if those thresholds change.
const char* const stepGestureText =
    "Click to switch the step on or off; the change happens when you release the button. Drag at least 3 pixels "
    "from a step to paint the steps you pass. Select a step with a middle-click, with the left and right buttons "
    "pressed together, or by holding the left button for half a second; Alt-click also selects. Add Shift to a "
    "middle-click or a two-button press to add or remove a step. Alt-Shift-click and Alt-Shift-drag add or remove "
    "steps across pages. Editing a value in the inspector sets it on all selected steps; MLTPL shows that their "
    "values differ.";

// These rules look at only part of the ID. For "track-2-volume", cardForId has already checked the
// "track-" start and the rule checks the "-volume" end; whatever stands between is ignored, so one
// row serves every track. Short endings such as "-open" or "-remove" could occur in unrelated IDs,
// which is why this table must be searched only after hasTrackRowPrefix has accepted the ID.
const HelpRule trackRowRules[] = {
    { Match::suffix, "-number", [] (TrackKind kind)
      {
          // The MIDI IN explanation belongs to this card because the command sits in the menu that
          // right-clicking the track number opens. midiInText starts with its own blank line, so
          // nothing is needed between the two.
          return card ("TRACK",
                       "Click selects this track for inspector editing. Right-click opens its track menu: CLEAR, COPY "
                       "and PASTE commands and MIDI IN." + midiInText (kind));
      } },
    { Match::suffix, "-plugin-name", [] (TrackKind kind)
      {
          // The heading and the body are both chosen by kind. For "track-2-plugin-name" inside a
          // sample track's view, the card is headed SAMPLE and describes loading or dropping an
          // audio file; in an instrument track's view, it is headed INSTRUMENT.
          return card (pick (kind, "INSTRUMENT", "SAMPLE"), sourceText (kind));
      } },
    { Match::suffix, "-open", [] (TrackKind)
      {
          return card ("OPEN", "Opens the loaded hosted instrument's own editor. It does not change the sequence.");
      } },
    { Match::suffix, "-sample-previous", [] (TrackKind) { return card ("PREVIOUS SAMPLE", neighbourSampleText); } },
    { Match::suffix, "-sample-next", [] (TrackKind) { return card ("NEXT SAMPLE", neighbourSampleText); } },
    { Match::suffix, "-insert-after", [] (TrackKind)
      {
          return card ("ADD TRACK", "Opens a choice to insert an Instrument or Sample track immediately after this one.");
      } },
    { Match::suffix, "-remove", [] (TrackKind)
      {
          return card ("REMOVE TRACK",
                       "Removes this track, including its sequence and sound source. Other tracks keep their settings. "
                       "Use Quenova's UNDO button to restore an accidentally removed track.");
      } },
    { Match::suffix, "-duplicate", [] (TrackKind)
      {
          return card ("DUPLICATE TRACK",
                       "Copies this track immediately after itself, including its sequencer settings and sound source.");
      } },
    { Match::suffix, "-solo", [] (TrackKind)
      {
          return card ("SOLO", "Auditions this track by silencing non-solo tracks in Quenova's mixer.");
      } },
    { Match::suffix, "-mute", [] (TrackKind)
      {
          return card ("MUTE", "Silences this track without deleting its steps or settings.");
      } },
    { Match::suffix, "-playback-mode", [] (TrackKind)
      {
          // The ending "-playback-mode" is also found in the inspector's
          // "inspector-sample-playback-mode", which is a different setting. The two do not
          // collide: the inspector group is searched first, and that ID has no track prefix in any
          // case.
          return card ("PLAY MODE",
                       "Sets the order in which this track plays its steps. FORWARD plays them from first to last, "
                       "BACKWARD from last to first. RANDOM plays them in a new shuffled order every cycle; RANDOM "
                       "FIXED repeats one shuffle. Disabled steps stay rests in every order. The mode orders steps; it "
                       "does not reverse sample audio. Click to cycle; right-click to choose a mode.");
      } },
    { Match::suffix, "-pattern-shift-left", [] (TrackKind)
      {
          // The explicit juce::String is needed because the sentence and patternShiftTail are both
          // character pointers, which + cannot join. The SHIFT right card below is built in the
          // same way.
          return card ("SHIFT", juce::String ("Moves the pattern and step settings one position left. ") + patternShiftTail);
      } },
    { Match::suffix, "-pattern-shift-right", [] (TrackKind)
      {
          return card ("SHIFT", juce::String ("Moves the pattern and step settings one position right. ") + patternShiftTail);
      } },
    { Match::suffix, "-pattern-fill", [] (TrackKind)
      {
          return card ("FILL",
                       "Opens quick patterns: every 4th step, every 8th, odd steps, even steps, all steps or random. "
                       "A pattern sets which steps are on without erasing the settings stored in the steps, over all "
                       "32-step pages occupied by TR LENGTH. UNDO restores the previous pattern.");
      } },
    { Match::suffix, "-volume", [] (TrackKind)
      {
          return card ("VOLUME",
                       "Sets this track's mixer level after its sound source. It affects the track whether it is "
                       "routed to MAIN or a separate output. Right-click for modulation options. " + knobUsageText());
      } },
    { Match::suffix, "-pan", [] (TrackKind)
      {
          return card ("PAN",
                       "Balances this track between the left and right sides of its stereo output. CENTER leaves both "
                       "sides balanced. Right-click for modulation options. " + knobUsageText());
      } },
    { Match::suffix, "-page-follow", [] (TrackKind)
      {
          return card ("FOLLOW",
                       "When enabled, the visible page follows the playhead. Selecting a page holds it while transport "
                       "runs; press FOLLOW to resume. This editor preference is not saved in the project.");
      } },
    { Match::contains, "-page-", [] (TrackKind)
      {
          // The key includes the closing hyphen, so something must follow "-page-":
          // "track-2-page-3" matches, while an ID ending in just "-page" does not. This row also
          // stands before "-step-", so an ID containing both parts would get the page card.
          return card ("PATTERN PAGE",
                       "Shows this group of 32 absolute steps. Right-click offers COPY PAGE, PASTE PAGE and CLEAR PAGE "
                       "for triggers and internal step values; synth Parameter Locks are not copied. Page choice is not "
                       "saved in the project.");
      } },
    { Match::contains, "-step-", [] (TrackKind kind)
      {
          // The order of the pieces matters. The mouse gestures come first; keyText then opens a
          // new paragraph, which the literal after it continues; synthEditText closes the card.
          // stepGestureText is a character pointer, and the + works because keyText returns a
          // juce::String.
          return card ("STEP",
                       stepGestureText + keyText (kind)
                           + " While you hold a step with the left button, the key sets that step only and switches it "
                             "on; releasing the button then leaves it on. Any MIDI channel works.\n\n"
                             "Green marks internal step overrides. Alt-right-click clears internal overrides; "
                             "right-click opens more commands."
                           + synthEditText (kind));
      } },
};

// Keeps the loose suffix and contains rules away from other controls. For example,
// "mod-route-remove" ends in "-remove"; without this check it would show REMOVE TRACK, because the
// track rows are searched before the editor rules that hold its proper card.
bool hasTrackRowPrefix (const juce::String& id)
{
    // Both spellings have to be listed, as startsWith looks only at the very beginning:
    // "quenova-track-1-pan" does not start with "track-". An ID such as "quenova-menu-list" passes
    // neither test and goes on to the editor rules.
    return id.startsWith ("track-") || id.startsWith ("quenova-track-");
}

//==============================================================================
// Group 3: the editor's header, the modulation matrix and the menus.

const HelpRule editorRules[] = {
    { Match::exact, "editor-help-toggle", [] (TrackKind)
      {
          // In this group, each rule but the one for "modulation-source-" compares the whole ID,
          // and no other key begins with that prefix. At most one row can therefore match, so
          // their order carries no meaning. None of these makers uses the track kind.
          return card ("HELP",
                       "Switches hover help on and off: while it is on, resting the pointer on a control shows what "
                       "the control does. HELP starts off each time the editor opens and changes neither the project "
                       "nor the sound. It describes Quenova's own controls only, not the window of a hosted "
                       "instrument.");
      } },
    { Match::exact, "editor-play", [] (TrackKind)
      {
          return card ("PLY",
                       "While PLY is on (yellow), Quenova plays along with the DAW. While the DAW plays, switching "
                       "takes effect at the next bar line; a switch made within one audio buffer after a bar line still "
                       "takes that bar line. Switching off releases the sounding notes there. The host can automate it "
                       "as the Play parameter. PLAY is saved with the project and is changed neither by undoing other "
                       "edits nor by presets.");
      } },
    { Match::exact, "editor-play-mode", [] (TrackKind)
      {
          return card ("SNC / TRG",
                       "SYNC, the default, follows the DAW position as if the pattern had played from the start of the "
                       "song. TRIGGER starts at step 1 at the next bar line; when the DAW starts, the count begins at "
                       "its bar. The count carries on through loops and jumps until the DAW stops, and probability and "
                       "RANDOM repeat their choices after each restart. The choice is saved with the project; changing "
                       "it is one undo step.");
      } },
    { Match::exact, "editor-record", [] (TrackKind)
      {
          // Exact matching keeps "editor-record" apart from "editor-record-skip", just as it keeps
          // "editor-play" apart from "editor-play-mode". With prefix matching, the shorter key
          // would come first and take over the card of the longer one.
          return card ("REC",
                       "Click to record live: REC lights and flashes red, and the notes you play land on the nearest "
                       "steps with their NOTE (PITCH on sample tracks) and VELOCITY. On instrument tracks the time a "
                       "key is held sets LENGTH, up to 128 steps. Of a chord, the first note is kept. Placement allows "
                       "for latency, and one recording pass is one undo step.\n\n"
                       "Hold REC or Alt-click it for the step recorder: REC shows STP and a red cursor marks the step "
                       "the next key records. The cursor advances with each key and wraps at TR LENGTH; SKP or the "
                       "sustain pedal leaves a rest. Each key is one undo step. A step held down with the mouse still "
                       "takes the key. Recording stops when the editor closes.");
      } },
    { Match::exact, "editor-record-skip", [] (TrackKind)
      {
          return card ("SKP",
                       "SKIP: step recorder rest. Moves the red cursor one step on without recording, like the sustain "
                       "pedal.");
      } },
    { Match::exact, "history-undo", [] (TrackKind)
      {
          return card ("UNDO",
                       "Restores the preceding Quenova sequencer state. This is Quenova history, independent of the "
                       "DAW's own Undo.");
      } },
    { Match::exact, "history-redo", [] (TrackKind)
      {
          return card ("REDO",
                       "Restores the next Quenova sequencer state after Undo. This is Quenova history, independent of "
                       "the DAW's own Redo.");
      } },
    { Match::exactOrLabel, "output", [] (TrackKind)
      {
          // The key is the single word "output", so it must stay a whole-ID comparison. A suffix
          // or contains match would also accept any longer ID that merely has the word in it. As
          // written, it takes "output" and "output-label" only.
          return card ("MAIN OUTPUT",
                       "Sets the level of the combined MAIN stereo output. Tracks routed to separate OUT buses bypass "
                       "this knob; control those with their track volume or the DAW mixer. " + knobUsageText());
      } },
    { Match::prefix, "modulation-source-", [] (TrackKind)
      {
          // One row covers all the sources: "modulation-source-1" and "modulation-source-8" both
          // begin with the key. The closing hyphen is part of it, so a bare "modulation-source"
          // finds no card.
          return card ("MOD SOURCE",
                       "M1-M8 are eight 0-100% macro controls that your DAW can automate. They do nothing until you "
                       "connect them to destinations in MOD MATRIX or a parameter's modulation menu. One source can "
                       "control several parameters. They are not automatic LFOs.\n\n" + knobUsageText());
      } },
    { Match::exact, "modulation-matrix-toggle", [] (TrackKind)
      {
          return card ("MOD",
                       "MOD MATRIX: switches between the sequencer and the modulation routing table without changing "
                       "the selected track or step.");
      } },
    { Match::exact, "mod-matrix-add-route", [] (TrackKind)
      {
          return card ("ADD ROUTE",
                       "Adds an unassigned modulation route. Choose a MOD source and a destination, then set AMOUNT.");
      } },
    { Match::exact, "mod-route-source", [] (TrackKind)
      {
          // The route keys hold no route number and are matched exactly, so the same control in
          // different routes must carry the same ID. An ID with an index added, such as
          // "mod-route-source-2", would match nothing here.
          return card ("ROUTE SOURCE",
                       "Chooses which DAW-automatable MOD source drives this route. One source may feed multiple "
                       "destinations.");
      } },
    { Match::exact, "mod-route-destination", [] (TrackKind)
      {
          return card ("ROUTE DESTINATION",
                       "Chooses an internal track parameter or a published hosted-synth parameter. Multiple routes may "
                       "sum at one destination.");
      } },
    { Match::exact, "mod-route-value", [] (TrackKind)
      {
          return card ("BASE > EFFECTIVE",
                       "Read-only display of the destination's stored Base value and its current modulated Effective "
                       "value.");
      } },
    { Match::exact, "mod-route-amount", [] (TrackKind)
      {
          return card ("AMOUNT",
                       "Sets bipolar route depth. At +100% source travel reaches the destination maximum; at -100% it "
                       "reaches the minimum. Final sums are clamped only when applied. " + knobUsageText());
      } },
    { Match::exact, "mod-route-bypass", [] (TrackKind)
      {
          return card ("BYPASS ROUTE",
                       "Temporarily disables this route without deleting its source, destination, or amount. Click "
                       "again to restore it. Available after you assign a destination.");
      } },
    { Match::exact, "mod-route-remove", [] (TrackKind) { return card ("REMOVE ROUTE", "Deletes this modulation route."); } },
    { Match::exact, "mod-route-learn-apply", [] (TrackKind)
      {
          return card ("APPLY LEARN",
                       "Uses the most recently changed hosted-synth parameter as this route's destination. Move a "
                       "control in the instrument first; APPLY becomes available when a learnable parameter is "
                       "detected. Parameters hidden from the host cannot be learned this way.");
      } },
    { Match::exact, "mod-route-learn-cancel", [] (TrackKind)
      {
          return card ("CANCEL LEARN",
                       "Cancels parameter learning and keeps the route's previous destination. Changes you made to the "
                       "instrument while learning are real sound changes; cancelling does not undo those knob "
                       "movements.");
      } },
    { Match::exact, "hosted-modulation-parameter-learn", [] (TrackKind)
      {
          return card ("LEARN SYNTH PARAMETER",
                       "Opens the hosted instrument and waits for the last changed published parameter, then offers it "
                       "as the route destination.");
      } },
    { Match::exact, "hosted-modulation-parameter-search", [] (TrackKind)
      {
          return card ("SEARCH SYNTH PARAMETER",
                       "Filters hosted-synth parameters by display name or stable parameter ID. Use arrows to select, "
                       "Return to accept, or Esc to close.");
      } },
    { Match::exact, "hosted-modulation-parameter-list", [] (TrackKind)
      {
          return card ("SYNTH PARAMETER LIST",
                       "Choose the hosted-synth parameter this route will modulate. The stable ID keeps saved routing "
                       "attached across reloads.");
      } },
    { Match::exact, "quenova-menu-search", [] (TrackKind)
      {
          return card ("SEARCH MENU",
                       "Type to filter available commands and submenu choices. Use the arrow keys to select a result "
                       "and Return to choose it. Esc closes the menu without choosing a command.");
      } },
    { Match::exact, "quenova-menu-list", [] (TrackKind)
      {
          return card ("MENU COMMANDS",
                       "Click an available row to choose it. A marked row is the current setting; a dimmed row is not "
                       "available now. A row with an arrow opens a submenu. Up and Down move the selection, Return "
                       "chooses, Right opens a submenu, Left goes back and Esc closes the menu. Scroll with the wheel "
                       "when there are more rows than fit.");
      } },
    { Match::exact, "global-scale", [] (TrackKind)
      {
          return card ("SCALE",
                       "Chooses the project's global root and scale family. It guides sequencer tools such as NOTE "
                       "randomisation; it does not quantize existing notes.");
      } },
    { Match::exact, "transport-bpm", [] (TrackKind)
      {
          return card ("DAW BPM",
                       "Read-only current tempo from the host. It shows -- BPM until the host provides tempo "
                       "information.");
      } },
};

//==============================================================================

bool matches (const HelpRule& rule, const juce::String& id)
{
    // The switch has no default, which lets compilers warn when a Match value has no case.
    // Comparing a juce::String with the const char* key compares the characters, not the
    // addresses.
    switch (rule.match)
    {
        case Match::exact:        return id == rule.key;
        case Match::exactOrLabel: return id == rule.key || id == juce::String (rule.key) + "-label";
        case Match::prefix:       return id.startsWith (rule.key);
        case Match::suffix:       return id.endsWith (rule.key);
        case Match::contains:     return id.contains (rule.key);
    }
    // Reached only for a value outside the listed cases. Such a rule is treated as not matching,
    // so the scan moves on to the next row.
    return false;
}

// Takes the table by reference to an array so that its length is deduced and the range-for can
// walk it. Passed as a plain pointer, the table would lose its length, and each caller would have
// to supply a count that could go out of date when rows are added.
template <std::size_t numRules>
juce::String firstMatchingCard (const HelpRule (&rules)[numRules], const juce::String& id, TrackKind kind)
{
    // Stops at the first match and calls only that row's maker. Rows passed over cost a text
    // comparison and build no card.
    for (const auto& rule : rules)
        if (matches (rule, id))
            return rule.make (kind);

    // An empty string stands for "no rule matched". It cannot be confused with a real card,
    // because card() always adds its separator.
    return {};
}

// Looks up one ID in the three tables and returns an empty string when none has it. It knows
// nothing of the component tree; contextHelpTextFor walks up the parents and calls this for each
// ID on the way.
juce::String cardForId (const juce::String& id, TrackKind kind)
{
    if (auto inspectorCard = firstMatchingCard (inspectorRules, id, kind); inspectorCard.isNotEmpty())
        return inspectorCard;

    // Having a track prefix opens the row table but does not settle the search: if no row matches,
    // control falls through to the editor rules below.
    if (hasTrackRowPrefix (id))
        if (auto rowCard = firstMatchingCard (trackRowRules, id, kind); rowCard.isNotEmpty())
            return rowCard;

    // The last table's answer is returned unchanged, empty or not. Empty tells contextHelpTextFor
    // to try the next parent.
    return firstMatchingCard (editorRules, id, kind);
}

// The nearest track view above the component decides; controls outside any track view (the
// header, the modulation matrix) read as instrument wording.
TrackKind trackKindFor (const juce::Component& component)
{
    // Starts at the component itself, so hovering over the track view's own background counts too.
    // The dynamic_cast goes sideways from Component to an interface, which works for a view that
    // publicly inherits both. The first source found decides, even when it reports an instrument
    // track; sources further up are not asked.
    for (auto* c = &component; c != nullptr; c = c->getParentComponent())
        if (auto* source = dynamic_cast<const HelpTrackKindSource*> (c))
            return source->showsSampleTrackForHelp() ? TrackKind::sample : TrackKind::instrument;

    return TrackKind::instrument;
}

// A control the views left without a known ID still explains itself through its accessibility
// texts; only real controls do, so a caption label never gets a card of its own.
juce::String accessibilityCardFor (const juce::Component& hovered)
{
    // The casts accept subclasses as well, so a juce::TextButton or juce::ToggleButton counts as a
    // Button. A juce::ComboBox or a custom Component derives from none of the three and gets no
    // card here.
    const bool isControl = dynamic_cast<const juce::Button*> (&hovered) != nullptr
                        || dynamic_cast<const juce::Slider*> (&hovered) != nullptr
                        || dynamic_cast<const juce::TextEditor*> (&hovered) != nullptr;

    const auto description = hovered.getDescription();

    // The description is required because it becomes the body. A control with only a title gets no
    // card, since the heading alone would explain nothing.
    if (! isControl || description.isEmpty())
        return {};

    // The title, by contrast, may be missing; a general heading then takes its place so that the
    // card keeps its usual shape.
    const auto title = hovered.getTitle();
    return card (title.isNotEmpty() ? title : juce::String ("CONTROL"), description);
}
} // namespace

// Entry point of the lookup. It returns a finished card, with heading, blank line and body, or an
// empty string when there is nothing to show. Known IDs on the component or its parents come
// first, and the accessibility texts are used only when the whole chain gave no card.
juce::String contextHelpTextFor (const juce::Component& component)
{
    // Worked out once from the hovered component, not again for each parent. A card may be found
    // on a parent above the track view, where a fresh search would miss that view and fall back to
    // instrument wording.
    const auto kind = trackKindFor (component);

    for (auto* c = &component; c != nullptr; c = c->getParentComponent())
    {
        const auto& id = c->getComponentID();

        // A shortcut: no key is empty, so a component without an ID could not match a rule, and
        // skipping it saves scanning the tables.
        if (id.isEmpty())
            continue;

        // An ID that no rule knows does not end the search; the loop goes on to the parent. The
        // nearest recognised ID wins, so a control inside a track row shows its own card before
        // anything further out is considered.
        if (auto found = cardForId (id, kind); found.isNotEmpty())
            return found;
    }

    // Looks at the hovered component alone, not at its parents. Since it runs last, a button that
    // has a description but no known ID still shows the card of an enclosing component whose ID is
    // recognised.
    return accessibilityCardFor (component);
}
} // namespace quenova
