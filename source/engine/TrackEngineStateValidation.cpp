/*
 * Turns one saved TRACK element into a fully checked restore record, or into a sentence that says
 * why the project is refused. The reader first applies the schema gates and parses attributes into
 * optional members, then checks the child elements, and after that fills the step settings model,
 * the step overrides and the child plug-in snapshot. Later phases dereference optionals and child
 * pointers that earlier phases have proved to be present, so the phases cannot change places. All
 * of them share one partly built record, which is handed out only when the last phase succeeds; a
 * refusal discards it whole.
 */
#include "engine/TrackEngine.h"

#include "engine/SavedStateAttributes.h"

#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

/*  Implementation notes

    validateRestoreState is a pure function of the element and the schema: it reads, checks and
    builds a record in this order and stops at the first problem with that check's sentence. The
    order of the checks is part of the saved-state contract (old projects are refused with the
    same sentence in every version), so keep it when adding a check.

    The child's opaque state is decoded by decodeMemoryBlockText, which bounds the declared size
    first: the framework's own decoder allocates whatever byte count the text declares.
*/

namespace quenova
{
//==============================================================================
TrackEngine::ValidatedRestoreState::ValidatedRestoreState() = default;
TrackEngine::ValidatedRestoreState::~ValidatedRestoreState() = default;

// The members take their default values first and are then filled by the move assignment, so the
// list of fields is kept in one place.
TrackEngine::ValidatedRestoreState::ValidatedRestoreState (ValidatedRestoreState&& other) noexcept
{
    *this = std::move (other);
}

// Moves field by field. Strings, the sample asset and the snapshot are exchanged for empty values,
// so the source no longer holds them, while the plain values and the step settings are copied and
// stay in the source. A new field has to be added here by hand; if it is forgotten, it silently
// falls back to its default when the record is returned from the reader.
TrackEngine::ValidatedRestoreState& TrackEngine::ValidatedRestoreState::operator= (ValidatedRestoreState&& other) noexcept
{
    if (this == &other)
        return *this;

    enabledSteps = other.enabledSteps;
    playbackMode = other.playbackMode;
    notePlaybackMode = other.notePlaybackMode;
    stepSpeed = other.stepSpeed;
    patternLength = other.patternLength;
    randomSeed = other.randomSeed;
    stepSettings = other.stepSettings;
    sampleTrack = other.sampleTrack;
    sampleAssetId = std::exchange (other.sampleAssetId, {});
    sampleName = std::exchange (other.sampleName, {});
    sampleSourcePath = std::exchange (other.sampleSourcePath, {});
    sampleAsset = std::exchange (other.sampleAsset, {});
    // A moved-from optional still reports that it has a value. Exchanging it for nullopt makes the
    // source really lose its snapshot.
    childSnapshot = std::exchange (other.childSnapshot, std::nullopt);
    childStateLineage = std::exchange (other.childStateLineage, {});
    childStateRevision = other.childStateRevision;
    parameterLocks = std::move (other.parameterLocks);
    return *this;
}

namespace
{
    using namespace savedState;

    //==============================================================================
    // Track-element parsers: each accepts the whole text or nothing.

    struct AttributeNames
    {
        // Names from all accepted schemas stand in this one list, so being listed does not mean
        // being allowed: the checks below decide which schema and which kind of track may carry a
        // name. A new attribute needs an entry here as well as its own gate.
        static constexpr const char* track[] {
            "index", "volumeMilliDecibels", "pan", "muted", "soloed", "audioOutput", "midiInputChannel",
            "enabledSteps", "enabledStepsPage2", "enabledStepsPage3", "enabledStepsPage4", "enabledStepsPage5",
            "enabledStepsPage6", "enabledStepsPage7", "enabledStepsPage8", "playbackMode", "notePlaybackMode",
            "stepSpeed", "patternLength", "randomSeed", "childStateLineage", "childStateRevision", "trackNote",
            "trackLengthBasisPoints", "trackLengthSubBasisPoints", "trackLengthSync", "trackStartSync",
            "trackFadeInBasisPoints", "trackFadeOutBasisPoints", "trackVelocity", "trackProbability",
            "trackLowCutHz", "trackHighCutHz", "samplePlaybackMode", "trackKind", "sampleAsset", "sampleName",
            "sampleSourcePath", "trackStartMillionths"
        };

        static constexpr const char* step[] {
            "index", "note", "lengthBasisPoints", "lengthSubBasisPoints", "lengthSync", "startSync", "velocity",
            "probability", "lowCutHz", "highCutHz", "startMillionths", "fadeInBasisPoints", "fadeOutBasisPoints",
            "samplePlaybackMode"
        };
    };

    // The counts are pinned so that adding or dropping a name also forces an edit here, and a name
    // lost by accident stops the build.
    static_assert (std::size (AttributeNames::track) == 39);
    static_assert (std::size (AttributeNames::step) == 14);

    // An absent attribute gives empty text, the same as an empty one. Callers that must tell the
    // two apart ask hasAttribute first.
    std::string attributeText (const juce::XmlElement& element, const char* name)
    {
        return element.getStringAttribute (name).toStdString();
    }

    /** Parses an optional sync attribute: absent gives {present false}; present and unparsable gives
        {present true, no value}.
    */
    struct SyncAttribute
    {
        // Kept apart from the index because the schema gates treat the cases differently: an
        // attribute that is too new for its schema is refused for being there, whether or not its
        // text can be read.
        bool present = false;
        std::optional<int> index;
    };

    // The parser is passed in because sample and instrument tracks read the same attribute by
    // different rules. It runs only when the attribute exists.
    template <typename Parser>
    SyncAttribute readSyncAttribute (const juce::XmlElement& element, const char* name, Parser parse)
    {
        if (! element.hasAttribute (name))
            return {};

        return { true, parse (attributeText (element, name)) };
    }

    // The position in playbackModeTokens is the resulting value, so the order of that table is
    // part of the saved format. The comparison is exact, and absent and unknown text both give
    // nullopt.
    std::optional<std::uint8_t> parsePlaybackMode (const juce::XmlElement& element)
    {
        if (! element.hasAttribute ("playbackMode"))
            return std::nullopt;

        const auto text = attributeText (element, "playbackMode");

        for (std::size_t i = 0; i < playbackModeTokens.size(); ++i)
            if (playbackModeTokens[i] == text)
                return static_cast<std::uint8_t> (i);

        return std::nullopt;
    }

    /** retrig, tie, slide, and the legacy "oneShot" as 3. */
    std::optional<std::uint8_t> parseNotePlaybackMode (const juce::XmlElement& element)
    {
        if (! element.hasAttribute ("notePlaybackMode"))
            return std::nullopt;

        const auto text = attributeText (element, "notePlaybackMode");
        // The positions must agree with the NotePlaybackMode values, because checkChildren and
        // buildTrackValues compare the result with slide and legacyOneShot.
        constexpr std::string_view tokens[] { "retrig", "tie", "slide", "oneShot" };

        for (std::size_t i = 0; i < std::size (tokens); ++i)
            if (tokens[i] == text)
                return static_cast<std::uint8_t> (i);

        return std::nullopt;
    }

    // Serves both the TRACK element and a STEP element. The table position is cast straight to the
    // enum, so the two must keep the same order.
    std::optional<SamplePlaybackMode> parseSamplePlaybackMode (const juce::XmlElement& element)
    {
        if (! element.hasAttribute ("samplePlaybackMode"))
            return std::nullopt;

        const auto text = attributeText (element, "samplePlaybackMode");

        for (std::size_t i = 0; i < samplePlaybackModeTokens.size(); ++i)
            if (samplePlaybackModeTokens[i] == text)
                return static_cast<SamplePlaybackMode> (i);

        return std::nullopt;
    }

    /** A step-speed label gives its row; the legacy "1/128" and "1/256" read as "1/64". */
    std::optional<std::uint8_t> parseStepSpeed (const juce::XmlElement& element)
    {
        if (! element.hasAttribute ("stepSpeed"))
            return std::nullopt;

        const auto text = attributeText (element, "stepSpeed");

        for (const auto& row : stepSpeedTable)
            if (row.label == text)
                return row.speed;

        // Relies on "1/64" being the last row of stepSpeedTable. A slower or faster label added
        // after it would change what these two old labels mean.
        if (text == "1/128" || text == "1/256")
            return static_cast<std::uint8_t> (stepSpeedCount - 1);

        return std::nullopt;
    }

    // The length test also rejects empty text, which containsOnly alone would accept. Upper-case
    // hex digits are refused.
    bool isLowercaseSha256Hex (const juce::String& text)
    {
        return text.length() == 64 && text.containsOnly ("0123456789abcdef");
    }

    //==============================================================================
    // Migrations of old values

    struct Limits
    {
        // The defaults are the narrow length range and the full step range; limitsFor then adjusts
        // them to the schema.
        int lengthMaximum = oneStepBasisPoints;
        int stepIndexMaximum = StepMask::stepCount - 1;
    };

    // Gives the ranges a value may have had when it was saved, before any migration. For an
    // instrument the longest length is one step at schema 36, 170000 at 37 and
    // infiniteLengthBasisPoints from 38 on; a sample track stays at one step throughout. Step
    // indices end at 31 up to schema 23, because pages beyond the first came with 24.
    Limits limitsFor (int schema, bool sampleTrack)
    {
        Limits limits;

        if (! sampleTrack && schema == 37)
            limits.lengthMaximum = 170000;
        else if (! sampleTrack && schema >= 38)
            limits.lengthMaximum = infiniteLengthBasisPoints;

        limits.stepIndexMaximum = schema < 24 ? 31 : StepMask::stepCount - 1;
        return limits;
    }

    /** Schema 37 stored long lengths as whole steps, with 170000 as INF. */
    std::optional<int> migrateLength (int lengthBasisPoints, int schema)
    {
        // Lengths of up to one step mean the same at schema 37 as elsewhere, so fractions of a
        // step pass here untouched.
        if (schema != 37 || lengthBasisPoints <= oneStepBasisPoints)
            return lengthBasisPoints;

        // Stands before the whole-step test so that the old INF value is never taken for an
        // ordinary length.
        if (lengthBasisPoints == 170000)
            return infiniteLengthBasisPoints;

        // For example, two steps plus one basis point leaves a remainder of 1 and is refused,
        // while exactly two steps is kept as it is.
        if (lengthBasisPoints % oneStepBasisPoints != 0)
            return std::nullopt;

        return lengthBasisPoints;
    }

    // Maps a sync index to its duration in quarter notes. Low indices read the fine table
    // directly; the ones above it run backwards through stepSpeedTable, so
    // maxInstrumentLengthSyncIndex gives row 0 and the index below it gives row 1. Anything out of
    // range gives 0.0, which fits under every limit and is therefore left alone by the migration.
    double oldInstrumentSyncQuarterNotes (int syncIndex)
    {
        if (syncIndex >= 0 && syncIndex < fineInstrumentLengthCount)
            return fineInstrumentLengthPpq[static_cast<std::size_t> (syncIndex)];

        if (syncIndex >= fineInstrumentLengthCount && syncIndex <= maxInstrumentLengthSyncIndex)
            return stepSpeedTable[static_cast<std::size_t> (maxInstrumentLengthSyncIndex - syncIndex)].quarterNotes;

        return 0.0;
    }

    /** Before schema 38 an instrument sync could not be longer than one step (16 steps at 37):
        a longer one becomes the longest that fits, or 0 when none does.
    */
    int migrateInstrumentLengthSync (int syncIndex, int schema, bool sampleTrack, int stepSpeedRow)
    {
        if (sampleTrack || syncIndex == freeSync || schema >= 38)
            return syncIndex;

        // The limit depends on the track's step speed, so the speed must have been read before a
        // sync is migrated.
        const auto stepQuarterNotes = getStepSpeedDefinition (stepSpeedRow).quarterNotes;
        // With a step of 0.25 quarter notes the limit is 0.25 before schema 37 and 4.0 at 37. The
        // small margin keeps a sync that is exactly as long as the limit from being shortened by
        // rounding.
        const auto limit = (schema == 37 ? 16.0 * stepQuarterNotes : stepQuarterNotes) + 1e-9;

        if (oldInstrumentSyncQuarterNotes (syncIndex) <= limit)
            return syncIndex;

        // Takes the first fit while walking down from the highest index, so the result is the
        // longest one only as long as durations grow with the index.
        for (int candidate = maxInstrumentLengthSyncIndex; candidate >= 0; --candidate)
            if (oldInstrumentSyncQuarterNotes (candidate) <= limit)
                return candidate;

        return 0;
    }

    //==============================================================================
    /** The sentences of the checks; each names what the user's project got wrong. */
    namespace sentence
    {
        // Each sentence is a string literal with static storage, so the reader can pass it around
        // as a plain pointer.
        constexpr auto metadata = "Saved track metadata is invalid.";
        constexpr auto routing = "Track routing metadata requires schema v29.";
        constexpr auto lengthSync = "Saved sample LENGTH sync is incompatible with the schema or track.";
        constexpr auto lengthPrecision = "Saved sample LENGTH precision is incompatible with the schema or track.";
        constexpr auto startSync = "Saved sample START sync is incompatible with the schema or track.";
        constexpr auto samplePlaybackModeSchema = "Saved sample playback mode is incompatible with the schema or track.";
        constexpr auto sampleMetadata = "Saved sample track metadata is invalid.";
        constexpr auto fades = "Saved sample fades are incompatible with the schema or track.";
        constexpr auto stepMask = "Saved step mask is invalid.";
        constexpr auto pagesSchema = "Saved track pages beyond the first need schema v24.";
        constexpr auto pageMask = "Saved track page mask is invalid.";
        constexpr auto playbackOrder = "Saved playback order is invalid.";
        constexpr auto childIdentity = "Saved child state identity is invalid.";
        constexpr auto noteMode = "Saved note playback mode is invalid.";
        constexpr auto samplePlaybackMode = "Saved sample playback mode is invalid.";
        constexpr auto stepSpeed = "Saved step speed is invalid.";
        constexpr auto patternLength = "Saved track pattern length is invalid.";
        constexpr auto trackValues = "Saved track NOTE, LENGTH, VELOCITY, or PROBABILITY is invalid.";
        constexpr auto trackCuts = "Saved track LOW CUT or HIGH CUT is invalid.";
        constexpr auto sequencerData = "Saved sequencer data is missing or duplicated.";
        constexpr auto childData = "Saved child plug-in data is incomplete or duplicated.";
        constexpr auto childIdentityMismatch = "Saved child state identity does not match the child plug-in.";
        constexpr auto unknownElement = "Saved track contains an unknown state element.";
        constexpr auto noteModeTrack = "Saved note mode is incompatible with the track, or sample track contains hosted parameter locks.";
        constexpr auto parameterLocks = "Saved parameter-lock data is invalid.";
        constexpr auto stepSettings = "Saved step settings are invalid.";
        constexpr auto trackSettings = "Saved track settings are invalid.";
        constexpr auto childDescription = "Saved child description is invalid.";
        constexpr auto childState = "Saved child state is invalid.";

        constexpr auto stepUnknown = "Saved step override contains unknown data.";
        constexpr auto stepSampleModeSchema = "Saved step sample playback mode requires schema v30.";
        constexpr auto stepProbabilitySchema = "Saved step PROBABILITY requires schema v35.";
        constexpr auto stepFades = "Saved step fades are incompatible with the schema or track.";
        constexpr auto stepLengthSync = "Saved step LENGTH sync is incompatible with the schema or track.";
        constexpr auto stepLengthPrecision = "Saved step LENGTH precision is incompatible with the schema or track.";
        constexpr auto stepStartSync = "Saved step START sync is incompatible with the schema or track.";
        constexpr auto stepIncomplete = "Saved step override is incomplete.";
        constexpr auto stepStart = "Saved step START is invalid.";
        constexpr auto stepFade = "Saved step fade is invalid.";
        constexpr auto stepSampleMode = "Saved step sample playback mode is invalid.";
        constexpr auto stepDuplicated = "Saved step override is duplicated.";
        constexpr auto stepNote = "Saved step NOTE is invalid.";
        constexpr auto stepLength = "Saved step LENGTH is invalid.";
        constexpr auto stepVelocity = "Saved step VELOCITY is invalid.";
        constexpr auto stepProbability = "Saved step PROBABILITY is invalid.";
        constexpr auto stepLowCut = "Saved step LOW CUT is invalid.";
        constexpr auto stepHighCut = "Saved step HIGH CUT is invalid.";
    }

    //==============================================================================
    /** Reads one TRACK element; `fail` records the first sentence. */
    class TrackStateReader
    {
    public:
        // Keeps a reference to the element, and later a pointer to one of its children, so the
        // element must outlive the reader.
        TrackStateReader (const juce::XmlElement& trackElement, int schemaVersion)
            : track (trackElement), schema (schemaVersion)
        {
        }

        // The chain stops at the first phase that returns false, which is what makes the earliest
        // problem the reported one. Call it once per reader: success moves the record out.
        std::optional<TrackEngine::ValidatedRestoreState> read()
        {
            if (! checkMetadata() || ! checkSampleShape() || ! checkMasksAndModes() || ! checkTrackValues()
                || ! checkChildren() || ! buildTrackValues() || ! readStepOverrides() || ! readChildData())
                return std::nullopt;

            // The record is a member, so it has to be moved explicitly; returning it by name would
            // ask for a copy.
            return std::move (record);
        }

        // Null until a check refuses the element. Each path on which read() gives nullopt has
        // passed through fail(), so the caller can use the pointer without a test in that case.
        const char* failure = nullptr;

    private:
        // Returns false so that a check can record its sentence and leave in one statement. It
        // overwrites any earlier sentence, so callers must return at once.
        bool fail (const char* text)
        {
            failure = text;
            return false;
        }

        // Tests presence alone: an attribute with empty text counts as there.
        bool has (const char* name) const { return track.hasAttribute (name); }

        //==============================================================================
        // Checks 1..8: schema gates and the sample track's shape
        bool checkMetadata()
        {
            // Schemas 20 to 39 are accepted, both ends included. The schema is tested first
            // because each later gate assumes this range.
            if (schema < 20 || schema > 39 || ! hasOnlyAttributes (track, AttributeNames::track))
                return fail (sentence::metadata);

            // Tests presence only. The routing values themselves are not parsed here and do not go
            // into the record.
            if (schema <= 28 && (has ("muted") || has ("soloed") || has ("audioOutput") || has ("midiInputChannel")))
                return fail (sentence::routing);

            // Set this early because nearly every later gate branches on it. Any text other than
            // "SAMPLE", or none, counts as an instrument for now; checkSampleMetadata verifies the
            // text itself.
            sampleTrack = track.getStringAttribute ("trackKind") == "SAMPLE";
            return true;
        }

        // Gates the attributes that depend on both schema and kind of track. Each new attribute
        // follows one pattern: refused before its schema, required from it on. The parsed values
        // stay in members until buildTrackValues applies them.
        bool checkSampleShape()
        {
            // 3. length sync
            trackLengthSync = readSyncAttribute (track, "trackLengthSync", sampleTrack ? parseSampleLengthSync : parseInstrumentLengthSync);

            // The attribute is refused before schema 31 on sample tracks and before 36 on
            // instruments, and required from then on. So an instrument at 35 fails with it, and an
            // instrument at 36 fails without it.
            if (trackLengthSync.present)
            {
                if (schema <= 30 || (! sampleTrack && schema <= 35) || ! trackLengthSync.index.has_value())
                    return fail (sentence::lengthSync);

                // Indices above 24 did not exist up to schema 33, so a file of that age that holds
                // one is refused even though the parser knows the index.
                if (schema <= 33 && *trackLengthSync.index > 24)
                    return fail (sentence::lengthSync);
            }
            else if ((sampleTrack && schema >= 31) || (! sampleTrack && schema >= 36))
            {
                return fail (sentence::lengthSync);
            }

            // 4. length precision
            if (schema >= 34)
            {
                // The sub-basis-point part refines sample lengths only. From schema 34 a sample
                // track must state it, even as 0, and an instrument must not carry it.
                if (sampleTrack)
                {
                    trackLengthSub = parseIntegerAttribute (track, "trackLengthSubBasisPoints", 0, maxLengthSubBasisPoints);

                    if (! trackLengthSub.has_value())
                        return fail (sentence::lengthPrecision);
                }
                else if (has ("trackLengthSubBasisPoints"))
                {
                    return fail (sentence::lengthPrecision);
                }
            }
            else if (has ("trackLengthSubBasisPoints"))
            {
                return fail (sentence::lengthPrecision);
            }

            // 5. start sync
            trackStartSync = readSyncAttribute (track, "trackStartSync", parseSampleStartSync);

            if (trackStartSync.present && (schema <= 31 || ! sampleTrack))
                return fail (sentence::startSync);

            // An absent attribute and an unreadable one both leave the index empty, so this single
            // test covers the two cases.
            if (sampleTrack && schema >= 32 && ! trackStartSync.index.has_value())
                return fail (sentence::startSync);

            // Start sync allows index 25 at schemas 32 and 33, one more than length sync does.
            if (schema <= 33 && trackStartSync.index.has_value() && *trackStartSync.index > 25)
                return fail (sentence::startSync);

            // 6. sample playback mode presence
            if (has ("samplePlaybackMode") && (schema <= 29 || ! sampleTrack))
                return fail (sentence::samplePlaybackModeSchema);

            // So far only the presence of the playback mode is settled; its text is parsed later,
            // in checkMasksAndModes.
            return checkSampleMetadata() && checkSampleFades();
        }

        // Checks the sample's identity and stores it. Asset id, name and path are optional as
        // content but not as attributes: a sample track without a sample still has to write them
        // empty.
        bool checkSampleMetadata()
        {
            // Fades and the playback mode are left out because they have checks and sentences of
            // their own.
            constexpr const char* sampleAttributes[] { "sampleAsset", "sampleName", "sampleSourcePath", "trackStartMillionths",
                                                       "trackLengthSubBasisPoints", "trackStartSync" };
            bool anySampleAttribute = false;

            for (const auto* name : sampleAttributes)
                anySampleAttribute = anySampleAttribute || has (name);

            // Sample tracks start with schema 26. Since sampleTrack comes from trackKind, each
            // older element that gets past this point is an instrument.
            if (schema <= 25 && (has ("trackKind") || anySampleAttribute))
                return fail (sentence::sampleMetadata);

            const auto kind = track.getStringAttribute ("trackKind");

            // A missing trackKind reads as empty text and is refused here too.
            if (schema >= 26 && kind != "SAMPLE" && kind != "INSTRUMENT")
                return fail (sentence::sampleMetadata);

            const auto assetId = track.getStringAttribute ("sampleAsset");
            const auto name = track.getStringAttribute ("sampleName");
            const auto sourcePath = track.getStringAttribute ("sampleSourcePath");

            if (sampleTrack)
            {
                trackStartMillionths = parseIntegerAttribute (track, "trackStartMillionths", 0, maxStartMillionths);

                // Name and asset id must be both empty or both filled: a name without an id, or an
                // id without a name, is refused. The name may have up to 255 characters.
                if (! trackStartMillionths.has_value() || ! has ("sampleAsset") || ! has ("sampleName")
                    || name.length() > 255 || name.isEmpty() != assetId.isEmpty()
                    || (assetId.isNotEmpty() && ! isLowercaseSha256Hex (assetId)))
                    return fail (sentence::sampleMetadata);
            }

            // The path came with schema 27: at 26 it is refused, at 27 a sample track must have
            // it. The validity test also runs for tracks without a path, so it has to accept empty
            // text. A filled path needs an asset id to belong to.
            if ((has ("sampleSourcePath") && schema <= 26) || (sampleTrack && schema >= 27 && ! has ("sampleSourcePath"))
                || ! TrackEngine::isSampleSourcePathValid (sourcePath) || (sourcePath.isNotEmpty() && assetId.isEmpty()))
                return fail (sentence::sampleMetadata);

            if (! sampleTrack && anySampleAttribute)
                return fail (sentence::sampleMetadata);

            // An instrument gets here only with these attributes absent, so it stores three empty
            // strings.
            record.sampleAssetId = assetId;
            record.sampleName = name;
            record.sampleSourcePath = sourcePath;
            return true;
        }

        bool checkSampleFades()
        {
            const auto anyFade = has ("trackFadeInBasisPoints") || has ("trackFadeOutBasisPoints");

            // Presence is enough to refuse a fade on an instrument or before schema 33, whatever
            // its value.
            if (anyFade && (schema <= 32 || ! sampleTrack))
                return fail (sentence::fades);

            // Both fades are required from schema 33 on, so a sample track without fades must say
            // 0 twice.
            if (sampleTrack && schema >= 33)
            {
                trackFadeIn = parseIntegerAttribute (track, "trackFadeInBasisPoints", 0, maxFadeBasisPoints);
                trackFadeOut = parseIntegerAttribute (track, "trackFadeOutBasisPoints", 0, maxFadeBasisPoints);

                if (! trackFadeIn.has_value() || ! trackFadeOut.has_value())
                    return fail (sentence::fades);
            }

            return true;
        }

        //==============================================================================
        // Checks 9..17: masks, order, identity, modes, speed and length
        bool checkMasksAndModes()
        {
            // The first mask word is required at every accepted schema; the further pages are
            // optional.
            const auto word0 = parseWordAttribute (track, "enabledSteps");

            if (! word0.has_value())
                return fail (sentence::stepMask);

            record.enabledSteps.words[0] = *word0;

            // Page 2 fills words[1], page 3 words[2] and so on. A page that is missing leaves its
            // word at the default, which is not an error at any schema.
            for (int page = 2; page <= StepMask::wordCount; ++page)
            {
                const auto name = "enabledStepsPage" + std::to_string (page);

                if (! has (name.c_str()))
                    continue;

                // Tested before the text is parsed, so an old project with a page that is also
                // unreadable still gets the schema sentence.
                if (schema <= 23)
                    return fail (sentence::pagesSchema);

                const auto word = parseWordAttribute (track, name.c_str());

                if (! word.has_value())
                    return fail (sentence::pageMask);

                record.enabledSteps.words[static_cast<std::size_t> (page - 1)] = *word;
            }

            const auto mode = parsePlaybackMode (track);
            const auto seed = parseUnsigned64Attribute (track, "randomSeed");

            if (! mode.has_value() || ! seed.has_value())
                return fail (sentence::playbackOrder);

            record.playbackMode = *mode;
            record.randomSeed = *seed;

            const auto revision = parseUnsigned64Attribute (track, "childStateRevision");
            const auto lineage = track.getStringAttribute ("childStateLineage");

            // The lineage must not have outer white space. It may be missing or empty here;
            // whether that fits the plug-in and the revision is decided in checkChildren.
            if (! revision.has_value() || lineage != lineage.trim())
                return fail (sentence::childIdentity);

            record.childStateRevision = *revision;
            record.childStateLineage = lineage;

            // Kept outside the record because the raw value, including the legacy 3, is still
            // needed to judge the track and to derive its sample playback mode. readChildData
            // stores the final form.
            noteMode = parseNotePlaybackMode (track);

            if (! noteMode.has_value())
                return fail (sentence::noteMode);

            // Below schema 30 the member stays empty, and buildTrackValues derives the mode from
            // the schema and the note mode.
            if (sampleTrack && schema >= 30)
            {
                samplePlaybackMode = parseSamplePlaybackMode (track);

                if (! samplePlaybackMode.has_value())
                    return fail (sentence::samplePlaybackMode);
            }

            // Optional at schema 20 and required from 21. When it is missing, the record keeps its
            // default speed, which the length sync migration then uses.
            if (has ("stepSpeed"))
            {
                const auto speed = parseStepSpeed (track);

                if (! speed.has_value())
                    return fail (sentence::stepSpeed);

                record.stepSpeed = *speed;
            }
            else if (schema >= 21)
            {
                return fail (sentence::stepSpeed);
            }

            if (has ("patternLength"))
            {
                // The range is 1 to 32 before schema 24 and 1 to StepMask::stepCount from 24 on.
                // Up to schema 22 the attribute may be missing, which leaves the default length.
                const auto length = parseIntegerAttribute (track, "patternLength", 1, schema < 24 ? 32 : StepMask::stepCount);

                if (! length.has_value())
                    return fail (sentence::patternLength);

                record.patternLength = *length;
            }
            else if (schema >= 23)
            {
                return fail (sentence::patternLength);
            }

            return true;
        }

        // Checks 18 and 19
        bool checkTrackValues()
        {
            // The limits are stored because readStepOverrides needs them too, for step indices and
            // step lengths.
            limits = limitsFor (schema, sampleTrack);
            trackNote = parseIntegerAttribute (track, "trackNote", minNote, maxNote);
            trackVelocity = parseIntegerAttribute (track, "trackVelocity", minVelocity, maxVelocity);

            // The length is kept only if it parses, migrates and is a valid length. A failure in
            // any of the three leaves trackLength empty, and the joint test below refuses it.
            if (const auto length = parseIntegerAttribute (track, "trackLengthBasisPoints", 0, limits.lengthMaximum))
                if (const auto migrated = migrateLength (*length, schema); migrated && isValidLengthBasisPoints (*migrated))
                    trackLength = migrated;

            auto probabilityValid = true;

            // Probability must be absent before schema 35 and present from 35 on. The value is
            // assigned inside the test so that it is parsed once.
            if (schema < 35)
                probabilityValid = ! has ("trackProbability");
            else
                probabilityValid = (trackProbability = parseIntegerAttribute (track, "trackProbability", 0, maxProbabilityPercent)).has_value();

            // These values share one sentence, so they are all parsed first and judged together.
            if (! trackNote || ! trackLength || ! trackVelocity || ! probabilityValid)
                return fail (sentence::trackValues);

            // Both cuts are optional at schemas 20 and 21 and required from 22 on. One left empty
            // gets its default in buildTrackValues.
            for (auto* cut : { &trackLowCut, &trackHighCut })
            {
                const auto* name = cut == &trackLowCut ? "trackLowCutHz" : "trackHighCutHz";

                if (has (name))
                {
                    *cut = parseIntegerAttribute (track, name, minCutoffHz, maxCutoffHz);

                    if (! cut->has_value())
                        return fail (sentence::trackCuts);
                }
                else if (schema >= 22)
                {
                    return fail (sentence::trackCuts);
                }
            }

            return true;
        }

        //==============================================================================
        // Checks 20..26: the children
        bool checkChildren()
        {
            const auto* first = track.getFirstChildElement();

            // The exact counts are what allow the two elements to be looked up and dereferenced
            // below without a null test.
            if (countDirectChildrenWithTag (first, "PARAMETER_LOCKS") != 1 || countDirectChildrenWithTag (first, "STEP_OVERRIDES") != 1)
                return fail (sentence::sequencerData);

            const auto plugins = countDirectChildrenWithTag (first, "PLUGIN");
            const auto states = countDirectChildrenWithTag (first, "CHILD_STATE");

            // The plug-in and its state come as a pair or not at all, and a sample track has
            // neither. Because the counts must match, readChildData can take CHILD_STATE for
            // granted once it has found PLUGIN.
            if ((plugins > 0 && sampleTrack) || plugins > 1 || states > 1 || plugins != states)
                return fail (sentence::childData);

            const auto lineageEmpty = record.childStateLineage.isEmpty();

            // Without a plug-in the lineage must be empty and the revision 0; with one, the
            // lineage must be filled and the revision above 0. An empty lineage with revision 5,
            // for example, is refused.
            if ((lineageEmpty && (plugins == 1 || record.childStateRevision != 0))
                || (! lineageEmpty && (plugins == 0 || record.childStateRevision == 0)))
                return fail (sentence::childIdentityMismatch);

            for (auto* child = first; child != nullptr; child = child->getNextElement())
                if (! (hasTag (*child, "PLUGIN") || hasTag (*child, "CHILD_STATE") || hasTag (*child, "PARAMETER_LOCKS")
                       || hasTag (*child, "STEP_OVERRIDES")))
                    return fail (sentence::unknownElement);

            const auto* locks = findDirectChild (track, "PARAMETER_LOCKS");
            const auto mode = *noteMode;
            const auto oneShot = mode == static_cast<std::uint8_t> (NotePlaybackMode::legacyOneShot);
            const auto slide = mode == static_cast<std::uint8_t> (NotePlaybackMode::slide);

            // A sample track may use retrig only up to schema 27, anything but slide at 28 and 29,
            // and retrig or tie from 30 on. An instrument may use all modes except the legacy
            // oneShot, whatever the schema.
            const auto noteModeRefused = sampleTrack ? ((schema <= 27 && mode != 0) || (schema >= 28 && schema <= 29 && slide)
                                                        || (schema >= 30 && (slide || oneShot)))
                                                     : oneShot;

            // A sample track still carries the PARAMETER_LOCKS element, but with no elements
            // inside.
            if (noteModeRefused || (sampleTrack && hasChildElement (*locks)))
                return fail (sentence::noteModeTrack);

            // Loaded only to find out whether the locks can be read, then dropped. The record
            // carries the XML instead.
            ParameterLockModel scratch;

            if (! scratch.loadFromXml (locks, schema < 24 ? 32 : StepMask::stepCount))
                return fail (sentence::parameterLocks);

            // Points into the caller's element; readStepOverrides walks it after the track values
            // are set.
            stepOverrides = findDirectChild (track, "STEP_OVERRIDES");

            if (stepOverrides->getNumAttributes() > 0)
                return fail (sentence::stepSettings);

            // A deep copy, so the record stays valid after the caller's element is gone.
            record.parameterLocks = std::make_unique<juce::XmlElement> (*locks);
            return true;
        }

        // Text nodes are passed over, so text inside the element does not count as a lock.
        static bool hasChildElement (const juce::XmlElement& element)
        {
            for (auto* child = element.getFirstChildElement(); child != nullptr; child = child->getNextElement())
                if (! child->isTextElement())
                    return true;

            return false;
        }

        // Checks 27 and 28
        bool buildTrackValues()
        {
            // From here on the values go into the model. The optionals dereferenced without a test
            // were proved to be filled by checkSampleMetadata and checkTrackValues.
            auto& model = record.stepSettings;

            if (sampleTrack)
                model.setTrackStartMillionths (*trackStartMillionths);

            const auto length = *trackLength;
            const auto sub = trackLengthSub.value_or (0);
            // A track without a sync attribute counts as free, which the migration passes through
            // unchanged.
            const auto syncIndex = migrateInstrumentLengthSync (trackLengthSync.index.value_or (freeSync), schema, sampleTrack,
                                                                record.stepSpeed);

            // Once a setter refuses its value, ok stays false and the short-circuit skips the
            // rest; all of them share one sentence.
            auto ok = model.setTrackNote (*trackNote);
            // Up to one step, both parts join in the finer unit: length 2500 with sub part 37
            // becomes 2500 * subBasisPointsPerBasisPoint + 37. Longer lengths occur on instruments
            // only, have no sub part and are set in basis points.
            ok = ok && (length <= oneStepBasisPoints ? model.setTrackLengthMillionths (length * subBasisPointsPerBasisPoint + sub)
                                                     : model.setTrackLengthBasisPoints (length));
            ok = ok && model.setTrackLengthSync (syncIndex);

            if (sampleTrack)
            {
                ok = ok && model.setTrackStartSync (trackStartSync.index.value_or (freeSync));
                ok = ok && model.setTrackFadeBasisPoints (StepParameterKind::fadeIn, trackFadeIn.value_or (0));
                ok = ok && model.setTrackFadeBasisPoints (StepParameterKind::fadeOut, trackFadeOut.value_or (0));
            }

            ok = ok && model.setTrackVelocity (*trackVelocity);
            // Values that older schemas did not store get an end of their range: highest
            // probability, lowest LOW CUT and highest HIGH CUT.
            ok = ok && model.setTrackProbability (trackProbability.value_or (maxProbabilityPercent));
            ok = ok && model.setTrackToneHz (StepToneKind::lowCut, trackLowCut.value_or (minCutoffHz));
            ok = ok && model.setTrackToneHz (StepToneKind::highCut, trackHighCut.value_or (maxCutoffHz));

            if (! ok)
                return fail (sentence::trackSettings);

            if (sampleTrack)
            {
                const auto oneShot = *noteMode == static_cast<std::uint8_t> (NotePlaybackMode::legacyOneShot);
                // A stored mode wins. Without one, schemas 28 and 29 give gate for retrig and tie,
                // and oneShot for the legacy note mode; at 26 and 27 the result is oneShot. The &&
                // binds tighter than the conditional, so both conditions together select gate.
                const auto mode = samplePlaybackMode.value_or ((schema == 28 || schema == 29) && ! oneShot
                                                                   ? SamplePlaybackMode::gate
                                                                   : SamplePlaybackMode::oneShot);

                if (! model.setTrackSamplePlaybackMode (mode))
                    return fail (sentence::samplePlaybackMode);
            }

            return true;
        }

        //==============================================================================
        // Check 29: one STEP after another
        bool readStepOverrides()
        {
            // Holds the steps already read in full, so that a second STEP with the same index is
            // found. An element without steps is valid.
            StepMask seen;

            for (auto* step = stepOverrides->getFirstChildElement(); step != nullptr; step = step->getNextElement())
                if (! readStep (*step, seen))
                    return false;

            return true;
        }

        // Runs the schema gates first, then writes the values into the model. Some values are
        // written before the duplicate test; that does no lasting harm, since a refusal discards
        // the whole record.
        bool readStep (const juce::XmlElement& step, StepMask& seen)
        {
            if (! hasTag (step, "STEP") || ! hasOnlyAttributes (step, AttributeNames::step)
                || step.getFirstChildElement() != nullptr)
                return fail (sentence::stepUnknown);

            const auto stepHas = [&step] (const char* name) { return step.hasAttribute (name); };

            if (stepHas ("samplePlaybackMode") && schema < 30)
                return fail (sentence::stepSampleModeSchema);

            if (stepHas ("probability") && schema < 35)
                return fail (sentence::stepProbabilitySchema);

            // S4
            std::optional<int> fadeIn, fadeOut;

            // A fade that is absent leaves its optional empty and writes no override. One that is
            // present must be readable, on a sample track and at schema 33 or later.
            for (auto [name, value] : { std::pair { "fadeInBasisPoints", &fadeIn }, std::pair { "fadeOutBasisPoints", &fadeOut } })
            {
                if (! stepHas (name))
                    continue;

                *value = parseIntegerAttribute (step, name, 0, maxFadeBasisPoints);

                if (schema < 33 || ! sampleTrack || ! value->has_value())
                    return fail (sentence::stepFades);
            }

            // S5
            const auto hasLength = stepHas ("lengthBasisPoints");
            const auto lengthSync = readSyncAttribute (step, "lengthSync", sampleTrack ? parseSampleLengthSync : parseInstrumentLengthSync);

            // A length sync belongs to a length: it is refused on a step without
            // lengthBasisPoints. With a length it is required from schema 31 on sample tracks and
            // from 36 on instruments, and an instrument below 36 must not have it. Up to 33 its
            // index ends at 24, as for the track.
            if ((lengthSync.present && (schema < 31 || ! hasLength || ! lengthSync.index.has_value()))
                || (sampleTrack && hasLength && schema >= 31 && ! lengthSync.index.has_value())
                || (! sampleTrack && hasLength && schema >= 36 && ! lengthSync.index.has_value())
                || (! sampleTrack && lengthSync.present && schema < 36)
                || (schema <= 33 && lengthSync.index.has_value() && *lengthSync.index > 24))
                return fail (sentence::stepLengthSync);

            // S6
            std::optional<int> lengthSub;

            // From schema 34 a sample step that overrides the length must give both parts. On
            // instruments, in older schemas or without a length, the sub part is refused.
            if (stepHas ("lengthSubBasisPoints"))
            {
                lengthSub = parseIntegerAttribute (step, "lengthSubBasisPoints", 0, maxLengthSubBasisPoints);

                if (schema <= 33 || ! (sampleTrack && hasLength) || ! lengthSub.has_value())
                    return fail (sentence::stepLengthPrecision);
            }
            else if (schema >= 34 && sampleTrack && hasLength)
            {
                return fail (sentence::stepLengthPrecision);
            }

            // S7
            const auto hasStart = stepHas ("startMillionths");
            const auto startSync = readSyncAttribute (step, "startSync", parseSampleStartSync);

            // The same pattern as for length: start sync needs startMillionths on a sample track,
            // is required with it from schema 32 on, and ends at index 25 up to 33.
            if ((startSync.present && (schema < 32 || ! (sampleTrack && hasStart) || ! startSync.index.has_value()))
                || (sampleTrack && hasStart && schema >= 32 && ! startSync.index.has_value())
                || (schema <= 33 && startSync.index.has_value() && *startSync.index > 25))
                return fail (sentence::stepStartSync);

            // S8
            const auto index = parseIntegerAttribute (step, "index", 0, limits.stepIndexMaximum);
            // A STEP must override something: one that holds nothing but an index is refused. The
            // two sync attributes are not listed because the checks above already tie them to
            // their length or start.
            constexpr const char* valueAttributes[] { "note", "lengthBasisPoints", "lengthSubBasisPoints", "velocity",
                                                      "probability", "lowCutHz", "highCutHz", "startMillionths",
                                                      "fadeInBasisPoints", "fadeOutBasisPoints", "samplePlaybackMode" };
            bool anyValue = false;

            for (const auto* name : valueAttributes)
                anyValue = anyValue || stepHas (name);

            if (! index.has_value() || ! anyValue)
                return fail (sentence::stepIncomplete);

            auto& model = record.stepSettings;
            const auto s = *index;

            // S9
            if (hasStart)
            {
                const auto start = parseIntegerAttribute (step, "startMillionths", 0, maxStartMillionths);
                // Before schema 32 there is no start sync, and the step then counts as free.
                const auto sync = startSync.index.value_or (freeSync);

                // The start value is written first. A sync override follows only when the
                // attribute names a real sync, so a free one adds nothing to the model.
                if (! sampleTrack || ! start.has_value() || sync < freeSync || ! model.setStepStartOverrideMillionths (s, *start)
                    || (startSync.present && sync != freeSync && ! model.setStepStartSyncOverride (s, sync)))
                    return fail (sentence::stepStart);
            }

            // S10
            if ((fadeIn.has_value() && ! model.setStepFadeOverrideBasisPoints (s, StepParameterKind::fadeIn, *fadeIn))
                || (fadeOut.has_value() && ! model.setStepFadeOverrideBasisPoints (s, StepParameterKind::fadeOut, *fadeOut)))
                return fail (sentence::stepFade);

            // S11
            if (stepHas ("samplePlaybackMode"))
            {
                const auto mode = parseSamplePlaybackMode (step);

                // The schema gate was passed at the top; what is left is that the track plays
                // samples, the text is known and the model takes the value.
                if (! sampleTrack || ! mode.has_value() || ! model.setStepSamplePlaybackModeOverride (s, *mode))
                    return fail (sentence::stepSampleMode);
            }

            if (seen.test (s))
                return fail (sentence::stepDuplicated);

            // The step is marked as seen only after its remaining values are accepted; the comma
            // expression then gives true.
            return readStepValues (step, s, lengthSync, lengthSub) ? (seen.set (s), true) : false;
        }

        // S13..S18
        bool readStepValues (const juce::XmlElement& step, int s, const SyncAttribute& lengthSync, std::optional<int> lengthSub)
        {
            auto& model = record.stepSettings;

            if (step.hasAttribute ("note"))
            {
                const auto note = parseIntegerAttribute (step, "note", minNote, maxNote);

                if (! note.has_value() || ! model.setStepNoteOverride (s, *note))
                    return fail (sentence::stepNote);
            }

            if (step.hasAttribute ("lengthBasisPoints"))
            {
                const auto parsed = parseIntegerAttribute (step, "lengthBasisPoints", 0, limits.lengthMaximum);
                // A length that cannot be parsed and one that cannot be migrated both end as
                // nullopt, so one test below handles them.
                const auto length = parsed.has_value() ? migrateLength (*parsed, schema) : std::nullopt;
                const auto sub = lengthSub.value_or (0);

                // A length above one step must not have a sub part other than 0, because the
                // setter for long lengths takes basis points only.
                if (! length.has_value() || ! isValidLengthBasisPoints (*length) || (*length > oneStepBasisPoints && sub != 0))
                    return fail (sentence::stepLength);

                const auto set = *length > oneStepBasisPoints
                                     ? model.setStepLengthOverrideBasisPoints (s, *length)
                                     : model.setStepLengthOverrideMillionths (s, *length * subBasisPointsPerBasisPoint + sub);

                if (! set)
                    return fail (sentence::stepLength);

                // Steps have no speed of their own, so the migration uses the track's. Without the
                // attribute no sync override is written.
                if (lengthSync.index.has_value()
                    && ! model.setStepLengthSyncOverride (s, migrateInstrumentLengthSync (*lengthSync.index, schema, sampleTrack,
                                                                                           record.stepSpeed)))
                    return fail (sentence::stepLength);
            }

            if (step.hasAttribute ("velocity"))
            {
                const auto velocity = parseIntegerAttribute (step, "velocity", minVelocity, maxVelocity);

                if (! velocity.has_value() || ! model.setStepVelocityOverride (s, *velocity))
                    return fail (sentence::stepVelocity);
            }

            if (step.hasAttribute ("probability"))
            {
                const auto probability = parseIntegerAttribute (step, "probability", 0, maxProbabilityPercent);

                if (! probability.has_value() || ! model.setStepProbabilityOverride (s, *probability))
                    return fail (sentence::stepProbability);
            }

            // Each cut brings its own sentence along, so the loop can still name the one that
            // failed.
            for (auto [name, kind, text] : { std::tuple { "lowCutHz", StepToneKind::lowCut, sentence::stepLowCut },
                                             std::tuple { "highCutHz", StepToneKind::highCut, sentence::stepHighCut } })
            {
                if (! step.hasAttribute (name))
                    continue;

                const auto hz = parseIntegerAttribute (step, name, minCutoffHz, maxCutoffHz);

                if (! hz.has_value() || ! model.setStepToneOverride (kind, s, *hz))
                    return fail (text);
            }

            return true;
        }

        //==============================================================================
        // Check 30 and the result
        bool readChildData()
        {
            // The legacy value survives the checks only on sample tracks at schemas 28 and 29.
            // buildTrackValues has by then turned it into the oneShot sample mode, so the note
            // mode can fall back to 0, which is retrig.
            record.notePlaybackMode = *noteMode == static_cast<std::uint8_t> (NotePlaybackMode::legacyOneShot) ? 0 : *noteMode;
            record.sampleTrack = sampleTrack;

            const auto* plugin = findDirectChild (track, "PLUGIN");

            // A track without a plug-in is complete at this point; its snapshot stays empty.
            if (plugin == nullptr)
                return true;

            HostedPluginRuntime::PluginSnapshot snapshot;

            // The description reader matches its tag with an assertion on other letter case; a
            // copy under the exact tag reads the same without it.
            juce::XmlElement exactlyTagged (*plugin);
            exactlyTagged.setTagName ("PLUGIN");

            if (! snapshot.description.loadFromXml (exactlyTagged))
                return fail (sentence::childDescription);

            // The state element is dereferenced without a test because checkChildren refused
            // unequal counts of plug-ins and states.
            auto state = decodeMemoryBlockText (findDirectChild (track, "CHILD_STATE")->getAllSubText());

            if (! state.has_value())
                return fail (sentence::childState);

            snapshot.state = std::move (*state);
            snapshot.childSerial = 0;
            // Assigned only after both description and state were read, so the record never holds
            // half a snapshot.
            record.childSnapshot = std::move (snapshot);
            return true;
        }

        const juce::XmlElement& track;
        const int schema;
        TrackEngine::ValidatedRestoreState record;
        Limits limits;
        bool sampleTrack = false;
        SyncAttribute trackLengthSync, trackStartSync;
        // An empty value means that the attribute was not there to read, as in an older schema or
        // on the other kind of track. buildTrackValues then puts a default in its place.
        std::optional<int> trackLengthSub, trackStartMillionths, trackFadeIn, trackFadeOut;
        std::optional<std::uint8_t> noteMode;
        std::optional<SamplePlaybackMode> samplePlaybackMode;
        std::optional<int> trackNote, trackLength, trackVelocity, trackProbability, trackLowCut, trackHighCut;
        // Not owned, and null until checkChildren has run.
        const juce::XmlElement* stepOverrides = nullptr;
    };
} // namespace

// Writes to error only on refusal; after a success it keeps whatever the caller had in it. The
// reader lives for this one call, and the returned record owns its copy of the lock XML, so it
// does not depend on trackElement.
std::optional<TrackEngine::ValidatedRestoreState> TrackEngine::validateRestoreState (const juce::XmlElement& trackElement,
                                                                                     int schemaVersion, juce::String& error)
{
    TrackStateReader reader (trackElement, schemaVersion);
    auto record = reader.read();

    if (! record.has_value())
        error = reader.failure;

    return record;
}
} // namespace quenova
