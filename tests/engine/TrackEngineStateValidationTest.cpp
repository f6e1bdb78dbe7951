/*
 * Checks what TrackEngine::validateRestoreState accepts, refuses and fills in when it reads a
 * saved TRACK element of a given schema. A test picks a base text and an Edit; validate() parses
 * the text afresh, applies the Edit, calls the engine and returns the record and the error
 * together as an Outcome. The Edit helpers are small functions that can be joined with all(), so a
 * table row can state its whole change inline. Refusals are compared by their exact sentence, so
 * the tables also pin down which check answers first when an element breaks several rules. The
 * later tests look inside the record: values brought forward from older schemas, child plug-in
 * data, and the state left behind after a move.
 */
#include "engine/TrackEngine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quenova
{
namespace
{
/** Minimal valid TRACK elements; each test row changes one thing. */
constexpr auto instrumentTrack39 =
    R"(<TRACK enabledSteps="5" playbackMode="forward" notePlaybackMode="retrig" stepSpeed="1/16" patternLength="16" )"
    R"(randomSeed="42" trackNote="60" trackKind="INSTRUMENT" trackLengthSync="free" trackLengthBasisPoints="5000" )"
    R"(trackVelocity="100" trackProbability="100" trackLowCutHz="20" trackHighCutHz="20000" childStateLineage="" )"
    R"(childStateRevision="0"><PARAMETER_LOCKS/><STEP_OVERRIDES/></TRACK>)";

// Accepted although no sample is chosen: sampleAsset, sampleName and sampleSourcePath are all
// empty together. The rows below show that filling in only the name or only the path is refused.
// The length of 10000 basis points is exactly one step, so its sub part has to stay 0 here.
constexpr auto sampleTrack39 =
    R"(<TRACK enabledSteps="1" playbackMode="forward" notePlaybackMode="retrig" stepSpeed="1/16" patternLength="16" )"
    R"(randomSeed="42" trackNote="60" trackKind="SAMPLE" trackLengthSync="free" trackLengthSubBasisPoints="0" )"
    R"(trackStartSync="free" samplePlaybackMode="oneShot" sampleAsset="" sampleName="" sampleSourcePath="" )"
    R"(trackStartMillionths="0" trackFadeInBasisPoints="0" trackFadeOutBasisPoints="0" trackLengthBasisPoints="10000" )"
    R"(trackVelocity="100" trackProbability="100" trackLowCutHz="20" trackHighCutHz="20000" childStateLineage="" )"
    R"(childStateRevision="0"><PARAMETER_LOCKS/><STEP_OVERRIDES/></TRACK>)";

/** The oldest readable form: one page, instrument only, no speed, length or cuts. */
constexpr auto instrumentTrack20 =
    R"(<TRACK enabledSteps="1" playbackMode="forward" notePlaybackMode="retrig" randomSeed="1" trackNote="60" )"
    R"(trackLengthBasisPoints="5000" trackVelocity="100" childStateLineage="" childStateRevision="0">)"
    R"(<PARAMETER_LOCKS/><STEP_OVERRIDES/></TRACK>)";

// The path need not exist on the machine running the tests, because validation is expected to
// succeed with it and hand it back unchanged in the description.
constexpr auto somePlugin = R"(<PLUGIN name="Synth" format="VST3" category="Instrument" manufacturer="M" version="1" )"
                            R"(file="/nowhere/Synth.vst3" uniqueId="1234abcd" isInstrument="1" numInputs="0" numOutputs="2"/>)";

using Edit = std::function<void (juce::XmlElement&)>;

// Returns null for malformed XML after recording the failure, and validate() dereferences the
// result, so the texts passed in have to be well formed.
std::unique_ptr<juce::XmlElement> parse (const char* text)
{
    auto element = juce::parseXML (juce::String (text));
    // EXPECT and not ASSERT, because googletest's fatal assertions can only be used in functions
    // that return void. The text is printed with the failure to show which element did not parse.
    EXPECT_NE (element, nullptr) << text;
    return element;
}

// Replaces the value if the attribute exists and adds it otherwise, so the same helper serves for
// bad values and for attributes that do not belong there.
Edit set (const char* name, const char* value)
{
    // The lambda copies the two pointers, not the characters, so name and value must outlive the
    // Edit. String literals do.
    return [=] (juce::XmlElement& e) { e.setAttribute (name, value); };
}

// Absent and empty are different cases to the validator: an instrument without sampleName is
// accepted, while one with sampleName="" is refused.
Edit remove (const char* name)
{
    return [=] (juce::XmlElement& e) { e.removeAttribute (name); };
}

Edit addChild (const char* xml)
{
    // The XML is parsed each time the Edit runs, so one Edit can be applied to several elements.
    // release() is needed because addChildElement takes ownership of the raw pointer.
    return [=] (juce::XmlElement& e) { e.addChildElement (juce::parseXML (juce::String (xml)).release()); };
}

// Needs STEP_OVERRIDES to be present when it runs, so within all() it has to come before any edit
// that takes that element out.
Edit addStep (const char* xml)
{
    return [=] (juce::XmlElement& e) { e.getChildByName ("STEP_OVERRIDES")->addChildElement (juce::parseXML (juce::String (xml)).release()); };
}

Edit all (std::initializer_list<Edit> edits)
{
    // The array behind an initializer_list lives only as long as the call, so the edits are copied
    // into a vector that the returned function owns.
    return [list = std::vector<Edit> (edits)] (juce::XmlElement& e)
    {
        // Edits run in list order and later ones win. The row for a plug-in without lineage relies
        // on this: withChild() writes a lineage, then set() blanks it.
        for (const auto& edit : list)
            edit (e);
    };
}

/** The framework's own text of the four bytes "abcd". */
const juce::String validState = juce::MemoryBlock ("abcd", 4).toBase64Encoding();

// Builds an instrument's complete child data around the given state text. JUCE writes a block as
// its byte count, a dot and then the encoded characters, so validState starts with "4.". The state
// rows alter that text, for instance to "04." with a leading zero, to a count of -1 or 2000000000,
// or to no count at all, and each is refused because it is not what the framework itself would
// write.
Edit withChild (const juce::String& childState = validState)
{
    // Lineage, revision, PLUGIN and CHILD_STATE have to agree: the rows show a plug-in without
    // state, a plug-in without lineage and a lineage without a plug-in each being refused.
    return all ({ set ("childStateLineage", "0123456789abcdef0123456789abcdef"), set ("childStateRevision", "3"),
                  addChild (somePlugin),
                  [childState] (juce::XmlElement& e) { e.createNewChildElement ("CHILD_STATE")->addTextElement (childState); } });
}

// Exactly one side is expected to be filled: a record with an empty error, or an error with no
// record.
struct Outcome
{
    std::optional<TrackEngine::ValidatedRestoreState> record;
    juce::String error;
};

// Parses a new element for each call, so an edit made for one row cannot reach the next. The
// element is destroyed on return while the record lives on in the Outcome, so the record must not
// point into it.
Outcome validate (const char* base, int schema, const Edit& edit)
{
    auto element = parse (base);
    edit (*element);
    Outcome outcome;
    // The error goes in by reference and starts out empty, so any text found in it afterwards was
    // written by this call.
    outcome.record = TrackEngine::validateRestoreState (*element, schema, outcome.error);
    return outcome;
}

// For rows where the schema number alone, or the unchanged base, is what is being tested.
const Edit nothing = [] (juce::XmlElement&) {};

/** What schema 26 and later require of the schema-20 element on top. */
const Edit modernisedInstrument = all ({ set ("stepSpeed", "1/16"), set ("patternLength", "16"), set ("trackLowCutHz", "20"),
                                         set ("trackHighCutHz", "20000"), set ("trackKind", "INSTRUMENT") });
} // namespace

//==============================================================================
TEST (TrackStateValidation, TheMinimalElementsOfEveryAgeAreAccepted)
{
    // The bounds of the readable range are 20 and 39; the next test refuses 19 and 40. When a new
    // schema is added, the upper bound has to move in both tests.
    const struct { const char* why; const char* base; int schema; } rows[] = {
        { "instrument, schema 39", instrumentTrack39, 39 },
        { "sample, schema 39", sampleTrack39, 39 },
        { "instrument, schema 20", instrumentTrack20, 20 },
    };

    for (const auto& row : rows)
    {
        // Adds the row's description to any failure reported during this pass, as the line number
        // is the same for all rows.
        SCOPED_TRACE (row.why);
        const auto outcome = validate (row.base, row.schema, nothing);
        // EXPECT lets the remaining rows run after a failure, and the validator's own sentence is
        // printed as the reason.
        EXPECT_TRUE (outcome.record.has_value()) << outcome.error;
        EXPECT_TRUE (outcome.error.isEmpty());
    }
}

// Each row must be stopped by the check it names, so any earlier check has to pass first. That is
// why some rows remove attributes: probability at schema 34 also drops trackLengthSync, since
// otherwise the LENGTH sync sentence would come back. The routing row at schema 28 does not need
// this, as routing is checked before LENGTH sync. Reordering the checks in the validator can
// therefore break rows whose rule has not changed.
TEST (TrackStateValidation, EveryCheckRefusesWithItsOwnSentenceAndTheErrorIsOnlySetOnFailure)
{
    // Many values sit just past a limit: 4294967296 is one more than a 32-bit mask can hold, and
    // 18446744073709551616 one more than a 64-bit seed. Lengths count 10000 basis points to a step
    // on a grid of 625, so 10001 leaves a remainder of 1. At schema 37, 25000 is refused even
    // though it is 40 x 625. A sub part of 100 fails the precision check, while 99 passes it and
    // is refused later, because the base length already fills one step.
    const struct
    {
        // Printed through SCOPED_TRACE only; it has no effect on the result.
        const char* why;
        // Rows at older schemas often start from instrumentTrack20, because the schema 39 elements
        // carry attributes that those schemas refuse. Such rows then add just what their schema
        // requires.
        const char* base;
        // Often the last schema before a feature is allowed, such as 34 for probability or 33 for
        // N/1 sync. At schema 23 a track has one page of 32 steps, so a pattern of 33 and a step
        // index of 32, counted from 0, are both the first values outside it.
        int schema;
        // Step rows aimed at another fault often carry note="3" as well, because a step with
        // nothing but an index is refused as incomplete.
        Edit edit;
        // Has to match the engine's wording to the letter, so a reworded message must be changed
        // here too.
        const char* sentence;
    } rows[] = {
        { "schema 19", instrumentTrack39, 19, nothing, "Saved track metadata is invalid." },
        { "schema 40", instrumentTrack39, 40, nothing, "Saved track metadata is invalid." },
        { "an unknown attribute", instrumentTrack39, 39, set ("colour", "red"), "Saved track metadata is invalid." },
        { "an attribute name in other letter case", instrumentTrack39, 39, set ("TrackNote", "60"), "Saved track metadata is invalid." },
        { "routing at schema 28", instrumentTrack39, 28, set ("muted", "0"), "Track routing metadata requires schema v29." },
        { "instrument length sync at 35", instrumentTrack39, 35, nothing, "Saved sample LENGTH sync is incompatible with the schema or track." },
        { "instrument without length sync", instrumentTrack39, 39, remove ("trackLengthSync"), "Saved sample LENGTH sync is incompatible with the schema or track." },
        { "a sample token on an instrument", instrumentTrack39, 39, set ("trackLengthSync", "5/1"), "Saved sample LENGTH sync is incompatible with the schema or track." },
        { "N/1 sync at schema 33", sampleTrack39, 33, set ("trackLengthSync", "5/1"), "Saved sample LENGTH sync is incompatible with the schema or track." },
        { "sub basis points on an instrument", instrumentTrack39, 39, set ("trackLengthSubBasisPoints", "0"), "Saved sample LENGTH precision is incompatible with the schema or track." },
        { "sub basis points of 100", sampleTrack39, 39, set ("trackLengthSubBasisPoints", "100"), "Saved sample LENGTH precision is incompatible with the schema or track." },
        { "start sync on an instrument", instrumentTrack39, 39, set ("trackStartSync", "0"), "Saved sample START sync is incompatible with the schema or track." },
        { "an unknown start sync", sampleTrack39, 39, set ("trackStartSync", "soon"), "Saved sample START sync is incompatible with the schema or track." },
        { "sample mode on an instrument", instrumentTrack39, 39, set ("samplePlaybackMode", "gate"), "Saved sample playback mode is incompatible with the schema or track." },
        { "an unknown track kind", instrumentTrack39, 39, set ("trackKind", "DRUM"), "Saved sample track metadata is invalid." },
        { "a name without a sample", sampleTrack39, 39, set ("sampleName", "kick"), "Saved sample track metadata is invalid." },
        { "an upper-case content id", sampleTrack39, 39,
          all ({ set ("sampleName", "kick"), set ("sampleAsset", "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789") }),
          "Saved sample track metadata is invalid." },
        { "a source path without a sample", sampleTrack39, 39, set ("sampleSourcePath", "/a/kick.wav"), "Saved sample track metadata is invalid." },
        { "a sample name on an instrument", instrumentTrack39, 39, set ("sampleName", ""), "Saved sample track metadata is invalid." },
        { "fades on an instrument", instrumentTrack39, 39, set ("trackFadeInBasisPoints", "0"), "Saved sample fades are incompatible with the schema or track." },
        { "a fade beyond the region", sampleTrack39, 39, set ("trackFadeOutBasisPoints", "10001"), "Saved sample fades are incompatible with the schema or track." },
        { "a negative step mask", instrumentTrack39, 39, set ("enabledSteps", "-1"), "Saved step mask is invalid." },
        { "a step mask of 2^32", instrumentTrack39, 39, set ("enabledSteps", "4294967296"), "Saved step mask is invalid." },
        { "page 2 at schema 23", instrumentTrack39, 23, all ({ remove ("trackLengthSync"), remove ("trackProbability"), remove ("trackKind"), set ("enabledStepsPage2", "0") }),
          "Saved track pages beyond the first need schema v24." },
        { "a page mask with a plus sign", instrumentTrack39, 39, set ("enabledStepsPage3", "+1"), "Saved track page mask is invalid." },
        { "a seed of 2^64", instrumentTrack39, 39, set ("randomSeed", "18446744073709551616"), "Saved playback order is invalid." },
        { "a playback mode in other case", instrumentTrack39, 39, set ("playbackMode", "Forward"), "Saved playback order is invalid." },
        { "a negative child revision", instrumentTrack39, 39, set ("childStateRevision", "-1"), "Saved child state identity is invalid." },
        { "a lineage with a leading blank", instrumentTrack39, 39, set ("childStateLineage", " abc"), "Saved child state identity is invalid." },
        { "an unknown note mode", instrumentTrack39, 39, set ("notePlaybackMode", "legato"), "Saved note playback mode is invalid." },
        { "an unknown sample mode", sampleTrack39, 39, set ("samplePlaybackMode", "bounce"), "Saved sample playback mode is invalid." },
        { "an unknown step speed", instrumentTrack39, 39, set ("stepSpeed", "1/3"), "Saved step speed is invalid." },
        { "no step speed at schema 21", instrumentTrack20, 21, nothing, "Saved step speed is invalid." },
        { "a pattern of 257 steps", instrumentTrack39, 39, set ("patternLength", "257"), "Saved track pattern length is invalid." },
        { "a pattern of 33 steps at schema 23", instrumentTrack20, 23, all ({ set ("stepSpeed", "1/16"), set ("patternLength", "33") }),
          "Saved track pattern length is invalid." },
        { "note 128", instrumentTrack39, 39, set ("trackNote", "128"), "Saved track NOTE, LENGTH, VELOCITY, or PROBABILITY is invalid." },
        { "a length off the 625 grid", instrumentTrack39, 39, set ("trackLengthBasisPoints", "10001"), "Saved track NOTE, LENGTH, VELOCITY, or PROBABILITY is invalid." },
        { "2.5 steps at schema 37", instrumentTrack39, 37, set ("trackLengthBasisPoints", "25000"), "Saved track NOTE, LENGTH, VELOCITY, or PROBABILITY is invalid." },
        { "probability at schema 34", instrumentTrack39, 34, remove ("trackLengthSync"), "Saved track NOTE, LENGTH, VELOCITY, or PROBABILITY is invalid." },
        { "a low cut of 19 Hz", instrumentTrack39, 39, set ("trackLowCutHz", "19"), "Saved track LOW CUT or HIGH CUT is invalid." },
        { "no high cut at schema 22", instrumentTrack20, 22, all ({ set ("stepSpeed", "1/16"), set ("trackLowCutHz", "20") }), "Saved track LOW CUT or HIGH CUT is invalid." },
        { "no step overrides", instrumentTrack39, 39, [] (juce::XmlElement& e) { e.removeChildElement (e.getChildByName ("STEP_OVERRIDES"), true); },
          "Saved sequencer data is missing or duplicated." },
        { "two lock elements", instrumentTrack39, 39, addChild ("<parameter_locks/>"), "Saved sequencer data is missing or duplicated." },
        { "a plug-in without state", instrumentTrack39, 39, addChild (somePlugin), "Saved child plug-in data is incomplete or duplicated." },
        { "a plug-in on a sample track", sampleTrack39, 39, withChild(), "Saved child plug-in data is incomplete or duplicated." },
        { "a plug-in without lineage", instrumentTrack39, 39, all ({ withChild(), set ("childStateLineage", "") }),
          "Saved child state identity does not match the child plug-in." },
        { "a lineage without a plug-in", instrumentTrack39, 39, all ({ set ("childStateLineage", "abc"), set ("childStateRevision", "1") }),
          "Saved child state identity does not match the child plug-in." },
        { "an unknown element", instrumentTrack39, 39, addChild ("<EXTRA/>"), "Saved track contains an unknown state element." },
        { "a text node", instrumentTrack39, 39, [] (juce::XmlElement& e) { e.addTextElement ("hello"); }, "Saved track contains an unknown state element." },
        { "slide on a sample track", sampleTrack39, 39, set ("notePlaybackMode", "slide"), "Saved note mode is incompatible with the track, or sample track contains hosted parameter locks." },
        { "oneShot on an instrument", instrumentTrack39, 39, set ("notePlaybackMode", "oneShot"), "Saved note mode is incompatible with the track, or sample track contains hosted parameter locks." },
        { "locks on a sample track", sampleTrack39, 39, [] (juce::XmlElement& e) { e.getChildByName ("PARAMETER_LOCKS")->createNewChildElement ("PARAMETER"); },
          "Saved note mode is incompatible with the track, or sample track contains hosted parameter locks." },
        { "a baseline above 1", instrumentTrack39, 39, [] (juce::XmlElement& e)
          {
              // Put on an instrument track on purpose: a PARAMETER on a sample track gives the
              // note mode sentence instead, as the row above shows.
              auto* parameter = e.getChildByName ("PARAMETER_LOCKS")->createNewChildElement ("PARAMETER");
              parameter->setAttribute ("id", "cutoff");
              parameter->setAttribute ("baseline", "2");
          }, "Saved parameter-lock data is invalid." },
        { "an attribute on the step overrides", instrumentTrack39, 39, [] (juce::XmlElement& e) { e.getChildByName ("STEP_OVERRIDES")->setAttribute ("count", 0); },
          "Saved step settings are invalid." },
        { "a length beyond one step with its sub part", sampleTrack39, 39, set ("trackLengthSubBasisPoints", "99"), "Saved track settings are invalid." },

        { "an unknown step element", instrumentTrack39, 39, addStep (R"(<NOTE index="1" note="3"/>)"), "Saved step override contains unknown data." },
        { "an unknown step attribute", instrumentTrack39, 39, addStep (R"(<STEP index="1" note="3" colour="red"/>)"), "Saved step override contains unknown data." },
        { "a step with a child", instrumentTrack39, 39, addStep (R"(<STEP index="1" note="3"><X/></STEP>)"), "Saved step override contains unknown data." },
        { "a step sample mode at 29", instrumentTrack20, 29, all ({ modernisedInstrument, addStep (R"(<STEP index="1" samplePlaybackMode="gate"/>)") }), "Saved step sample playback mode requires schema v30." },
        { "a step probability at 34", instrumentTrack20, 34, all ({ modernisedInstrument, addStep (R"(<STEP index="1" probability="50"/>)") }), "Saved step PROBABILITY requires schema v35." },
        { "a step fade on an instrument", instrumentTrack39, 39, addStep (R"(<STEP index="1" fadeInBasisPoints="5"/>)"), "Saved step fades are incompatible with the schema or track." },
        { "a step length without sync", instrumentTrack39, 39, addStep (R"(<STEP index="1" lengthBasisPoints="5000"/>)"), "Saved step LENGTH sync is incompatible with the schema or track." },
        { "a step sync without length", sampleTrack39, 39, addStep (R"(<STEP index="1" lengthSync="free" note="3"/>)"), "Saved step LENGTH sync is incompatible with the schema or track." },
        { "a sample step length without its sub part", sampleTrack39, 39, addStep (R"(<STEP index="1" lengthBasisPoints="5000" lengthSync="free"/>)"),
          "Saved step LENGTH precision is incompatible with the schema or track." },
        { "a sub part on an instrument step", instrumentTrack39, 39, addStep (R"(<STEP index="1" lengthBasisPoints="5000" lengthSync="free" lengthSubBasisPoints="0"/>)"),
          "Saved step LENGTH precision is incompatible with the schema or track." },
        { "a start sync without start", sampleTrack39, 39, addStep (R"(<STEP index="1" startSync="0" note="3"/>)"), "Saved step START sync is incompatible with the schema or track." },
        { "a start without start sync", sampleTrack39, 39, addStep (R"(<STEP index="1" startMillionths="0"/>)"), "Saved step START sync is incompatible with the schema or track." },
        { "a step with index only", instrumentTrack39, 39, addStep (R"(<STEP index="1"/>)"), "Saved step override is incomplete." },
        { "step 32 at schema 23", instrumentTrack20, 23, all ({ set ("stepSpeed", "1/16"), set ("patternLength", "16"), set ("trackLowCutHz", "20"), set ("trackHighCutHz", "20000"),
                                                                addStep (R"(<STEP index="32" note="3"/>)") }),
          "Saved step override is incomplete." },
        { "a step start beyond the sample", sampleTrack39, 39, addStep (R"(<STEP index="1" startMillionths="1000001" startSync="free"/>)"), "Saved step START is invalid." },
        { "a step sample mode on an instrument", instrumentTrack39, 39, addStep (R"(<STEP index="1" samplePlaybackMode="gate"/>)"), "Saved step sample playback mode is invalid." },
        { "an unknown step sample mode", sampleTrack39, 39, addStep (R"(<STEP index="1" samplePlaybackMode="Gate"/>)"), "Saved step sample playback mode is invalid." },
        { "a step twice", instrumentTrack39, 39, all ({ addStep (R"(<STEP index="1" note="3"/>)"), addStep (R"(<STEP index="1" velocity="3"/>)") }),
          "Saved step override is duplicated." },
        { "step note 128", instrumentTrack39, 39, addStep (R"(<STEP index="1" note="128"/>)"), "Saved step NOTE is invalid." },
        { "a step length off the grid", instrumentTrack39, 39, addStep (R"(<STEP index="1" lengthBasisPoints="10001" lengthSync="free"/>)"), "Saved step LENGTH is invalid." },
        { "step velocity 0", instrumentTrack39, 39, addStep (R"(<STEP index="1" velocity="0"/>)"), "Saved step VELOCITY is invalid." },
        { "step probability 101", instrumentTrack39, 39, addStep (R"(<STEP index="1" probability="101"/>)"), "Saved step PROBABILITY is invalid." },
        { "a step low cut of 20001 Hz", instrumentTrack39, 39, addStep (R"(<STEP index="1" lowCutHz="20001"/>)"), "Saved step LOW CUT is invalid." },
        { "a step high cut of ' 20'", instrumentTrack39, 39, addStep (R"(<STEP index="1" highCutHz=" 20"/>)"), "Saved step HIGH CUT is invalid." },

        { "a state that is not the framework's exact text", instrumentTrack39, 39, withChild (validState + "."), "Saved child state is invalid." },
        { "a state declaring -1 bytes", instrumentTrack39, 39, withChild ("-1."), "Saved child state is invalid." },
        { "a state declaring 2000000000 bytes", instrumentTrack39, 39, withChild ("2000000000.AAAA"), "Saved child state is invalid." },
        { "a state with leading zeros", instrumentTrack39, 39, withChild ("0" + validState), "Saved child state is invalid." },
        { "a state with no size", instrumentTrack39, 39, withChild (validState.fromFirstOccurrenceOf (".", false, false)), "Saved child state is invalid." },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        const auto outcome = validate (row.base, row.schema, row.edit);

        // A refusal must leave no partly filled record behind.
        EXPECT_FALSE (outcome.record.has_value());
        // juce::String compares the characters, including case, and not the pointer.
        EXPECT_EQ (outcome.error, row.sentence);
    }

    // Filled beforehand because an empty string could not tell a validator that leaves the error
    // alone from one that clears it on success.
    juce::String untouched ("before");
    // The parsed element is a temporary that lives until the end of the whole expression, so it
    // outlasts the call.
    EXPECT_TRUE (TrackEngine::validateRestoreState (*parse (instrumentTrack39), 39, untouched).has_value());
    EXPECT_EQ (untouched, "before");
}

// Callers get present-day values whatever the schema was, so code after validation need not know
// how old the element is.
TEST (TrackStateValidation, OldSchemasAreMigratedToTodaysValues)
{
    // Returns a reference into the Outcome's record, so it may be used only while that Outcome
    // lives and after has_value() has been asserted. The spelled-out return type prevents a copy
    // of the model.
    const auto trackOf = [] (const Outcome& o) -> const StepSettingsModel& { return o.record->stepSettings; };

    {
        SCOPED_TRACE ("schema 20 defaults");
        const auto o = validate (instrumentTrack20, 20, nothing);
        ASSERT_TRUE (o.record.has_value()) << o.error;
        // instrumentTrack20 has no stepSpeed, patternLength, cuts or probability, so this value
        // and the four below are filled in by the validator. The cuts and probability equal what
        // the schema 39 texts spell out, but the pattern length becomes 32, not 16.
        EXPECT_EQ (o.record->stepSpeed, 18);
        EXPECT_EQ (o.record->patternLength, 32);
        EXPECT_EQ (trackOf (o).getTrackLowCutHz(), 20);
        EXPECT_EQ (trackOf (o).getTrackHighCutHz(), 20000);
        EXPECT_EQ (trackOf (o).getTrackProbability(), 100);
    }

    {
        SCOPED_TRACE ("legacy speeds and leading zeros");
        // Leading zeros are allowed in a mask, unlike the plus sign in "+1", which is refused
        // above. They are also refused in the byte count of a child state, where the text must
        // match exactly.
        const auto o = validate (instrumentTrack39, 39, all ({ set ("stepSpeed", "1/256"), set ("enabledSteps", "007"), set ("enabledStepsPage3", "0") }));
        ASSERT_TRUE (o.record.has_value()) << o.error;
        EXPECT_EQ (o.record->stepSpeed, 24);
        // words[0] takes enabledSteps; "007" is read as decimal 7, which sets the three lowest
        // bits.
        EXPECT_EQ (o.record->enabledSteps.words[0], 7u);
    }

    // At 10000 to a step, 170000 is 17 steps, which schema 37 used for an endless length and which
    // is restored as infiniteLengthBasisPoints. 20000 is two steps and stays as it is.
    const struct { const char* length; int restored; } lengths37[] = { { "170000", infiniteLengthBasisPoints }, { "20000", 20000 } };

    for (const auto& row : lengths37)
    {
        SCOPED_TRACE (row.length);
        const auto o = validate (instrumentTrack39, 37, set ("trackLengthBasisPoints", row.length));
        ASSERT_TRUE (o.record.has_value()) << o.error;
        EXPECT_EQ (trackOf (o).getTrackLengthBasisPoints(), row.restored);
    }

    {
        SCOPED_TRACE ("a sync longer than the step at schema 36 becomes the longest that fits");
        // The base runs at a step speed of 1/16, so a sync of 1/4 is four steps long and is cut
        // back to 1/16. Schema 36 is the earliest usable here, since an instrument with a length
        // sync is refused at 35.
        const auto o = validate (instrumentTrack39, 36, set ("trackLengthSync", "1/4"));
        ASSERT_TRUE (o.record.has_value()) << o.error;
        // The expected value goes through the engine's own parser, so the test does not depend on
        // how a sync is numbered.
        EXPECT_EQ (trackOf (o).getTrackLengthSync(), *parseInstrumentLengthSync ("1/16"));
    }

    // At schema 29 there is no separate sample mode yet, so it is derived from the note mode: tie
    // gives gate, and oneShot gives oneShot.
    const struct { const char* noteMode; SamplePlaybackMode sampleMode; } sample29[] = {
        { "tie", SamplePlaybackMode::gate }, { "oneShot", SamplePlaybackMode::oneShot },
    };

    for (const auto& row : sample29)
    {
        SCOPED_TRACE (row.noteMode);
        // Strips the base down to an element that schema 29 accepts. Probability, for one, has to
        // go because it is refused before schema 35.
        const auto o = validate (sampleTrack39, 29, all ({ set ("notePlaybackMode", row.noteMode), remove ("samplePlaybackMode"), remove ("trackLengthSync"),
                                                          remove ("trackLengthSubBasisPoints"), remove ("trackStartSync"), remove ("trackFadeInBasisPoints"),
                                                          remove ("trackFadeOutBasisPoints"), remove ("trackProbability") }));
        ASSERT_TRUE (o.record.has_value()) << o.error;
        EXPECT_EQ (trackOf (o).getTrackSamplePlaybackMode(), row.sampleMode);
        // tie also remains as note mode 1, while oneShot moves over to the sample mode and leaves
        // note mode 0. The string_view is needed because == on two char pointers would compare
        // addresses.
        EXPECT_EQ (o.record->notePlaybackMode, std::string_view (row.noteMode) == "tie" ? 1 : 0);
    }

    // The counterpart to the N/1 row at schema 33: the same token passes one schema later.
    // Probability is removed because schema 34 would refuse it.
    EXPECT_TRUE (validate (sampleTrack39, 34, all ({ set ("trackLengthSync", "5/1"), remove ("trackProbability") })).record.has_value());
    // Child element names match in any letter case, which is also why <parameter_locks/> counts as
    // a second lock element above. Attribute names and mode values do not: "TrackNote" and
    // "Forward" are refused.
    EXPECT_TRUE (validate (instrumentTrack39, 39, all ({ set ("playbackMode", "reverse"), [] (juce::XmlElement& e) { e.getChildByName ("STEP_OVERRIDES")->setTagName ("step_overrides"); } }))
                     .record.has_value());
}

TEST (TrackStateValidation, ChildDataIsKeptExactlyAsSavedAndTheRecordMovesOut)
{
    // Not const, since the record is moved out of it further down.
    auto o = validate (instrumentTrack39, 39, withChild());
    ASSERT_TRUE (o.record.has_value()) << o.error;
    ASSERT_TRUE (o.record->childSnapshot.has_value());
    // Encoding the restored bytes again must give the saved text, which shows that no byte was
    // lost or changed.
    EXPECT_EQ (o.record->childSnapshot->state.toBase64Encoding(), validState);
    EXPECT_EQ (o.record->childSnapshot->description.fileOrIdentifier, "/nowhere/Synth.vst3");
    // The saved element holds no serial, so a restored snapshot starts at 0.
    EXPECT_EQ (o.record->childSnapshot->childSerial, 0u);
    EXPECT_EQ (o.record->childStateRevision, 3u);

    // Moves the record's contents but leaves the outer optional engaged, so o.record can still be
    // read below.
    auto moved = std::move (*o.record);
    EXPECT_TRUE (moved.childSnapshot.has_value());
    // Not null even though PARAMETER_LOCKS is empty in the base: a track without locks still gets
    // its lock object.
    EXPECT_NE (moved.parameterLocks, nullptr);
    // A moved-from std::optional goes on reporting a value, so a plain member-by-member move would
    // not be enough; the record's move has to reset its source.
    EXPECT_FALSE (o.record->childSnapshot.has_value());
    EXPECT_EQ (o.record->parameterLocks, nullptr);
    // The source gives up the child's lineage along with the snapshot, so it keeps no identity for
    // a child it no longer holds.
    EXPECT_TRUE (o.record->childStateLineage.isEmpty());
}
} // namespace quenova
