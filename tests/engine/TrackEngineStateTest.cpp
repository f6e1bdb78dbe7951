/*
 * Checks the text form of a track state and that it survives a round trip. Exact expectations pin
 * the attributes and their order, then random engine states are written, validated, restored into
 * other engines and written again, which must give the same text. A last test damages valid
 * elements at random: the validator has to refuse them with a sentence of its own or accept
 * something that restores and validates again. The random draws come from fixed seeds, so a
 * failing round can be repeated. Saved children point to a bundle path that does not exist, so
 * they are carried through the state without being loaded.
 */
#include "engine/TrackEngine.h"

#include "engine/TrackEngineTestAccess.h"
#include "model/SampleTestFixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

namespace quenova
{
namespace
{
using Access = TrackEngineTestAccess;

// Built without a host or other collaborators, as an instrument track unless initialiseSampleTrack
// switches it over.
std::unique_ptr<TrackEngine> makeStateEngine (bool sampleTrack)
{
    auto engine = std::make_unique<TrackEngine> (nullptr, 1, nullptr, nullptr);

    if (sampleTrack)
        engine->initialiseSampleTrack();

    return engine;
}

// Gives the tree for tests that read single attributes or damage it; writeStateTrack gives the
// same state as text.
std::unique_ptr<juce::XmlElement> writeElement (TrackEngine& engine)
{
    auto element = std::make_unique<juce::XmlElement> ("TRACK");
    engine.appendStateToXml (*element);
    return element;
}

// A plain text comparison also covers attribute order and number format, which comparing values
// alone would miss.
juce::String toText (const juce::XmlElement& element)
{
    return element.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
}

juce::String writeStateTrack (TrackEngine& engine)
{
    return toText (*writeElement (engine));
}

// The default path names no existing bundle, so a full restore keeps this child as saved data and
// starts no plug-in load.
HostedPluginRuntime::PluginSnapshot makeSnapshot (const juce::MemoryBlock& state, const juce::String& file = "/nowhere/Synth.vst3")
{
    juce::PluginDescription description;
    description.name = "Synth";
    description.pluginFormatName = "VST3";
    description.fileOrIdentifier = file;
    description.uniqueId = 0x1234abcd;
    description.isInstrument = true;

    // Copy-construct: JUCE's copy assignment hands memcpy a null pointer for an empty state.
    return { description, state, 0 };
}

//==============================================================================
/** Random engine states: every track value, override and sync kind the writer can meet. */
class RandomTrackState
{
public:
    // One seed repeats the same states with the same standard library; the distributions may
    // differ between libraries. An extra draw anywhere shifts all the cases after it.
    explicit RandomTrackState (std::uint64_t seed) : rng (seed) {}

    // Both ends are included, so limits such as 0 and 127 can come up.
    int between (int low, int high) { return std::uniform_int_distribution<int> (low, high) (rng); }
    // Draws from 1 to 100, so 0 percent never holds and 100 percent always does.
    bool chance (int percent) { return between (1, 100) <= percent; }
    std::uint64_t word64() { return rng(); }

    // The list must not be empty. The result refers into it, so a caller that passes a temporary
    // list has to copy the value within the same expression, as the sync helpers do by returning
    // int.
    template <typename T>
    const T& pick (const std::vector<T>& values) { return values[static_cast<std::size_t> (between (0, static_cast<int> (values.size()) - 1))]; }

    // Picks among edges and ranges with equal weight, so the free value, 0 and the maximum come up
    // far more often than in one draw over the whole range.
    int sampleLengthSync() { return pick<int> ({ freeSync, 0, between (0, 24), between (25, 60), maxLengthSyncIndex }); }
    int instrumentLengthSync() { return between (-1, maxInstrumentLengthSyncIndex); }
    int startSync() { return pick<int> ({ freeSync, 0, between (1, 26), between (27, 80), maxStartSyncIndex }); }

    // One in five lengths is infinite. The rest are split between lengths of up to one step, in
    // single basis points, and longer ones.
    int instrumentLength()
    {
        if (chance (20))
            return infiniteLengthBasisPoints;

        // Long lengths are drawn as a count and multiplied by the granularity, so each one lies on
        // the coarse grid. A value off the grid might not come back unchanged, and the round trip
        // compares exact text.
        return chance (50) ? between (0, oneStepBasisPoints) : between (17, maxFiniteLengthBasisPoints / longLengthGranularityBasisPoints) * longLengthGranularityBasisPoints;
    }

    StepSettingsModel model (bool sample)
    {
        StepSettingsModel m;

        if (sample)
        {
            m.setTrackStartMillionths (between (0, maxStartMillionths));
            m.setTrackStartSync (startSync());
            m.setTrackLengthMillionths (between (0, maxLengthMillionths));
            m.setTrackLengthSync (sampleLengthSync());
            m.setTrackFadeBasisPoints (StepParameterKind::fadeIn, between (0, maxFadeBasisPoints));
            m.setTrackFadeBasisPoints (StepParameterKind::fadeOut, between (0, maxFadeBasisPoints));
            m.setTrackSamplePlaybackMode (static_cast<SamplePlaybackMode> (between (0, 3)));
        }
        else
        {
            const auto length = instrumentLength();
            // Lengths within one step use the finer unit, a hundredth of a basis point: 5000 basis
            // points become 500000 millionths.
            length <= oneStepBasisPoints ? m.setTrackLengthMillionths (length * 100) : m.setTrackLengthBasisPoints (length);
            m.setTrackLengthSync (instrumentLengthSync());
        }

        m.setTrackNote (between (0, 127));
        m.setTrackVelocity (between (1, 127));
        m.setTrackProbability (between (0, 100));
        // The two cuts are drawn independently, so the low cut may lie above the high cut.
        m.setTrackToneHz (StepToneKind::lowCut, between (20, 20000));
        m.setTrackToneHz (StepToneKind::highCut, between (20, 20000));

        // The loop runs exactly n times and not at all for 0. A step can be drawn twice and then
        // gathers overrides from both passes.
        for (int n = between (0, 40); --n >= 0;)
            randomiseStep (m, between (0, 255), sample);

        return m;
    }

    // Each override is decided on its own, so steps with one, several or many overrides occur. The
    // sample-only kinds are skipped for instruments.
    void randomiseStep (StepSettingsModel& m, int s, bool sample)
    {
        if (chance (40)) m.setStepNoteOverride (s, between (0, 127));
        if (chance (40)) m.setStepVelocityOverride (s, between (1, 127));
        if (chance (30)) m.setStepProbabilityOverride (s, between (0, 100));
        if (chance (25)) m.setStepToneOverride (StepToneKind::lowCut, s, between (20, 20000));
        if (chance (25)) m.setStepToneOverride (StepToneKind::highCut, s, between (20, 20000));

        if (chance (40))
        {
            if (sample)
            {
                m.setStepLengthOverrideMillionths (s, between (0, maxLengthMillionths));
                m.setStepLengthSyncOverride (s, sampleLengthSync());
            }
            else
            {
                const auto length = instrumentLength();
                length <= oneStepBasisPoints ? m.setStepLengthOverrideMillionths (s, length * 100) : m.setStepLengthOverrideBasisPoints (s, length);

                // Half the instrument lengths get no sync of their own, a case the writer gives as
                // "free".
                if (chance (50))
                    m.setStepLengthSyncOverride (s, instrumentLengthSync());
            }
        }

        if (sample && chance (30))
        {
            m.setStepStartOverrideMillionths (s, between (0, maxStartMillionths));

            // A start sync is drawn only together with a start override, never alone.
            if (chance (60))
                m.setStepStartSyncOverride (s, startSync());
        }

        if (sample && chance (25)) m.setStepFadeOverrideBasisPoints (s, StepParameterKind::fadeIn, between (0, 10000));
        if (sample && chance (25)) m.setStepFadeOverrideBasisPoints (s, StepParameterKind::fadeOut, between (0, 10000));
        if (sample && chance (25)) m.setStepSamplePlaybackModeOverride (s, static_cast<SamplePlaybackMode> (between (0, 3)));

        // A step with no override at all still needs one to be written.
        if (! m.hasStepOverrides (s))
            m.setStepNoteOverride (s, between (0, 127));
    }

    // Builds up to three lanes in the form the engine loads. Identifiers p0, p1 and p2 differ, so
    // no lane replaces another.
    std::unique_ptr<juce::XmlElement> locks()
    {
        auto element = std::make_unique<juce::XmlElement> ("PARAMETER_LOCKS");

        for (int lane = between (0, 3); --lane >= 0;)
        {
            auto* parameter = element->createNewChildElement ("PARAMETER");
            parameter->setAttribute ("id", "p" + juce::String (lane));
            parameter->setAttribute ("baseline", ParameterLockModel::formatNormalized (0.5f));

            // Begins at 0 and moves on by at least 1, so the steps of a lane are ascending,
            // without repeats, and below 256.
            for (int step = 0; step < 256; step += between (1, 60))
            {
                auto* lock = parameter->createNewChildElement ("LOCK");
                lock->setAttribute ("step", step);
                // Uses the model's own number format, so that loading and writing again can give
                // the same text. Values lie between 0 and 0.40 and so never equal the 0.5
                // baseline.
                lock->setAttribute ("value", ParameterLockModel::formatNormalized (static_cast<float> (between (0, 40)) / 100.0f));
            }
        }

        return element;
    }

    /** Fills an engine of the wanted kind; returns the sample asset it plays, if any. */
    void fill (TrackEngine& engine, bool sample, const std::shared_ptr<const SampleAsset>& asset)
    {
        // This function has to return void, because ASSERT_TRUE returns from it on failure.
        StepMask enabled;

        // About half the words stay zero, so masks with whole pages missing are covered; the
        // writer leaves out a later page that is zero.
        for (auto& word : enabled.words)
            word = chance (50) ? static_cast<std::uint32_t> (rng()) : 0u;

        Access::setStepSettings (engine, model (sample), enabled);
        // Stored raw, past the setters, so each value has to stay within its valid range here.
        // Pattern length goes from 1 to 256.
        Access::storeRawTrackValues (engine, static_cast<std::uint8_t> (between (0, 3)), static_cast<std::uint8_t> (between (0, 2)),
                                     static_cast<std::uint8_t> (between (0, 24)), static_cast<std::uint16_t> (between (1, 256)));
        // One seed in ten has all bits set, the largest 64-bit value, which a signed conversion
        // would write as -1.
        Access::setOrderSeed (engine, chance (10) ? ~std::uint64_t { 0 } : word64());

        if (sample)
        {
            // A quarter of the sample tracks stay without an asset, and either text may be empty
            // beside a set asset.
            if (chance (75))
            {
                ASSERT_TRUE (engine.setSampleAsset (asset, chance (50) ? "kick" : "", chance (50) ? "/samples/kick.wav" : ""));
            }

            // Locks and saved children belong to instrument tracks, so a sample track is done
            // here.
            return;
        }

        ASSERT_TRUE (Access::loadParameterLocks (engine, *locks()));

        if (chance (60))
        {
            // A drawn length of 0 leaves the block empty, so a child without state is covered too.
            juce::MemoryBlock state;

            for (int n = between (0, 300); --n >= 0;)
                state.append (&rng, 1);

            // Half the children come without a lineage, and the save has to give them one. For the
            // others the | 1u keeps the revision from being 0, the value that goes with no
            // identity.
            const auto identified = chance (50);
            Access::setSavedChild (engine, makeSnapshot (state), identified ? juce::Uuid().toString() : juce::String(),
                                   identified ? word64() | 1u : 0u);
        }
    }

    std::mt19937_64 rng;
};

// One shared asset, so its identifier stays the same in the engine that writes and in the one that
// restores.
std::shared_ptr<const SampleAsset> kickAsset()
{
    static const auto asset = test::makeAsset ({ test::rampValues (64) }, 48000);
    return asset;
}
} // namespace

//==============================================================================
TEST (TrackStateElement, WritesTheAttributesAndChildrenInTheirOrder)
{
    // Pins the complete text of a fresh track of each kind. A new, renamed or moved attribute
    // breaks this on purpose, since saved projects depend on the form.
    auto instrument = makeStateEngine (false);
    EXPECT_EQ (writeStateTrack (*instrument),
               "<TRACK enabledSteps=\"0\" playbackMode=\"forward\" notePlaybackMode=\"retrig\" stepSpeed=\"1/16\" patternLength=\"32\" "
               "randomSeed=\"1\" trackNote=\"60\" trackKind=\"INSTRUMENT\" trackLengthSync=\"free\" trackLengthBasisPoints=\"10000\" "
               "trackVelocity=\"100\" trackProbability=\"100\" trackLowCutHz=\"20\" trackHighCutHz=\"20000\" childStateLineage=\"\" "
               "childStateRevision=\"0\"><PARAMETER_LOCKS/><STEP_OVERRIDES/></TRACK>");

    auto sample = makeStateEngine (true);
    EXPECT_EQ (writeStateTrack (*sample),
               "<TRACK enabledSteps=\"0\" playbackMode=\"forward\" notePlaybackMode=\"retrig\" stepSpeed=\"1/16\" patternLength=\"32\" "
               "randomSeed=\"1\" trackNote=\"60\" trackKind=\"SAMPLE\" trackLengthSync=\"free\" trackLengthSubBasisPoints=\"0\" "
               "trackStartSync=\"free\" samplePlaybackMode=\"oneShot\" sampleAsset=\"\" sampleName=\"\" sampleSourcePath=\"\" "
               "trackStartMillionths=\"0\" trackFadeInBasisPoints=\"0\" trackFadeOutBasisPoints=\"0\" trackLengthBasisPoints=\"10000\" "
               "trackVelocity=\"100\" trackProbability=\"100\" trackLowCutHz=\"20\" trackHighCutHz=\"20000\" childStateLineage=\"\" "
               "childStateRevision=\"0\"><PARAMETER_LOCKS/><STEP_OVERRIDES/></TRACK>");
}

// Covers the values whose text is not simply their number: mask pages, the 64-bit seed, mode names
// and sync tokens.
TEST (TrackStateElement, WritesMasksSeedsModesAndSyncTokensAsTheirTextForms)
{
    auto instrument = makeStateEngine (false);
    StepSettingsModel model;
    ASSERT_TRUE (model.setStepLengthOverrideBasisPoints (1, 5000));
    ASSERT_TRUE (model.setStepLengthOverrideBasisPoints (2, 5000));
    ASSERT_TRUE (model.setStepLengthSyncOverride (2, 30));
    ASSERT_TRUE (model.setStepLengthOverrideBasisPoints (3, 5000));
    ASSERT_TRUE (model.setStepLengthSyncOverride (3, 3));
    Access::setStepSettings (*instrument, model, StepMask::forStep (255));
    Access::setOrderSeed (*instrument, ~std::uint64_t { 0 });
    Access::setNotePlaybackModeRaw (*instrument, 2);

    auto element = writeElement (*instrument);
    EXPECT_EQ (element->getStringAttribute ("enabledSteps"), "0");
    // Step 255 lies in the eighth page of 32 steps, as 255 / 32 is 7, and on bit 31 of it, giving
    // 2 to the power 31. The empty seventh page is not written, while the first is written even at
    // 0.
    EXPECT_EQ (element->getStringAttribute ("enabledStepsPage8"), "2147483648");
    EXPECT_FALSE (element->hasAttribute ("enabledStepsPage7"));
    EXPECT_EQ (element->getStringAttribute ("randomSeed"), "18446744073709551615");
    EXPECT_EQ (element->getStringAttribute ("notePlaybackMode"), "slide");

    const auto* steps = element->getChildByName ("STEP_OVERRIDES");
    ASSERT_EQ (steps->getNumChildElements(), 3);
    // The children follow the step order. Step 1 has a length but no sync and reads "free"; index
    // 30 on step 2 reads "4/1" and index 3 on step 3 reads "1/128".
    EXPECT_EQ (steps->getChildElement (0)->getStringAttribute ("lengthSync"), "free");
    EXPECT_EQ (steps->getChildElement (1)->getStringAttribute ("lengthSync"), "4/1");
    EXPECT_EQ (steps->getChildElement (2)->getStringAttribute ("lengthSync"), "1/128");

    auto sample = makeStateEngine (true);
    StepSettingsModel sampleModel;
    ASSERT_TRUE (sampleModel.setStepLengthOverrideMillionths (4, 500000));
    ASSERT_TRUE (sampleModel.setStepLengthSyncOverride (4, 27));
    ASSERT_TRUE (sampleModel.setStepStartOverrideMillionths (4, 10));
    ASSERT_TRUE (sampleModel.setStepStartSyncOverride (4, 0));
    Access::setStepSettings (*sample, sampleModel, {});
    Access::setNotePlaybackModeRaw (*sample, 2);

    auto sampleElement = writeElement (*sample);
    // The same raw value 2 reads "slide" on the instrument above but "retrig" here, so the name
    // written depends on the track kind.
    EXPECT_EQ (sampleElement->getStringAttribute ("notePlaybackMode"), "retrig");
    const auto* step = sampleElement->getChildByName ("STEP_OVERRIDES")->getChildElement (0);
    // 500000 millionths are written as 5000 basis points with a remainder of 0. Index 27 reads
    // "7/1", and a start sync of 0 reads "0", which is not the same as "free".
    EXPECT_EQ (toText (*step), "<STEP index=\"4\" startMillionths=\"10\" startSync=\"0\" lengthBasisPoints=\"5000\" "
                               "lengthSubBasisPoints=\"0\" lengthSync=\"7/1\"/>");
}

// A new identity on each save would make an unchanged track look changed, so the first save has to
// store what it creates in the engine.
TEST (TrackStateElement, ASnapshotWithoutIdentityGetsOneOnceAndKeepsItAcrossSaves)
{
    auto engine = makeStateEngine (false);
    Access::setSavedChild (*engine, makeSnapshot (juce::MemoryBlock ("abc", 3)), {}, 0);

    const auto first = writeElement (*engine);
    const auto lineage = first->getStringAttribute ("childStateLineage");
    // A lineage is a Uuid in plain hexadecimal, 32 digits without dashes.
    EXPECT_EQ (lineage.length(), 32);
    EXPECT_TRUE (lineage.containsOnly ("0123456789abcdef"));
    EXPECT_EQ (first->getStringAttribute ("childStateRevision"), "1");
    ASSERT_NE (first->getChildByName ("PLUGIN"), nullptr);
    EXPECT_EQ (first->getChildByName ("CHILD_STATE")->getAllSubText(), juce::MemoryBlock ("abc", 3).toBase64Encoding());

    // The second save has to repeat the first to the letter, lineage and revision included.
    EXPECT_EQ (writeStateTrack (*engine), toText (*first));
}

// The element holds the identifier of the asset and two texts, not the audio itself, so a reader
// has to find the asset by that identifier.
TEST (TrackStateElement, ASampleTrackWritesItsSampleAndAnEmptyOneWritesEmptyTexts)
{
    auto engine = makeStateEngine (true);
    ASSERT_TRUE (engine->setSampleAsset (kickAsset(), "Kick", "/samples/kick.wav"));
    auto element = writeElement (*engine);
    EXPECT_EQ (element->getStringAttribute ("sampleAsset"), kickAsset()->getId());
    EXPECT_EQ (element->getStringAttribute ("sampleName"), "Kick");
    EXPECT_EQ (element->getStringAttribute ("sampleSourcePath"), "/samples/kick.wav");
}

//==============================================================================
TEST (TrackStateRoundTrip, RandomStatesWriteValidateRestoreAndWriteAgainToTheSameText)
{
    RandomTrackState random (20261216);

    for (int round = 0; round < 120; ++round)
    {
        SCOPED_TRACE (round);
        const auto sample = random.chance (50);
        auto source = makeStateEngine (sample);
        random.fill (*source, sample, kickAsset());
        const auto written = writeStateTrack (*source);

        // The validator fills in only the asset identifier. The caller must attach the asset
        // itself before restoring, or the track would come back without its sample.
        const auto resolve = [] (TrackEngine::ValidatedRestoreState& record)
        {
            if (record.sampleAssetId == kickAsset()->getId())
                record.sampleAsset = kickAsset();
        };

        juce::String error;
        auto record = TrackEngine::validateRestoreState (*juce::parseXML (written), 39, error);
        ASSERT_TRUE (record.has_value()) << error << "\n" << written;
        resolve (*record);

        // Read now, because the restore below moves the record away.
        const auto hasChild = record->childSnapshot.has_value();
        // The kind is drawn anew, so a full restore also has to turn an instrument track into a
        // sample track and the reverse.
        auto fresh = makeStateEngine (random.chance (50));
        fresh->restoreState (std::move (*record));
        ASSERT_EQ (writeStateTrack (*fresh), written);

        // A record with a child is left out because this engine has none loaded, and reserving in
        // place would be refused.
        if (hasChild)
            continue;

        // In place: an engine of the same kind with no child takes the record without a reload.
        auto again = TrackEngine::validateRestoreState (*juce::parseXML (written), 39, error);
        resolve (*again);
        // Here the kind has to match the source, as an in-place restore cannot change it.
        auto inPlace = makeStateEngine (sample);
        ASSERT_TRUE (inPlace->reserveStateRestoreInPlace (*again));
        ASSERT_TRUE (inPlace->restoreStateInPlace (*again));
        ASSERT_EQ (writeStateTrack (*inPlace), written);
    }
}

//==============================================================================
namespace
{
/** One random change of a valid element, of the kinds a damaged or hostile project may hold. */
std::unique_ptr<juce::XmlElement> mutate (const juce::XmlElement& valid, RandomTrackState& random)
{
    // Works on a deep copy, so the caller can damage the same valid element again and again.
    auto element = std::make_unique<juce::XmlElement> (valid);

    // Collects the root and two levels below it, text nodes included. The pointers hold only until
    // the tree changes, so each call makes a single change.
    std::vector<juce::XmlElement*> targets { element.get() };

    for (auto* child : element->getChildIterator())
    {
        targets.push_back (child);

        for (auto* grandChild : child->getChildIterator())
            targets.push_back (grandChild);
    }

    auto* target = random.pick (targets);
    const auto attributeCount = target->getNumAttributes();
    // An element without attributes falls back to "index", which may then be added where it does
    // not belong.
    const auto someAttribute = attributeCount > 0 ? target->getAttributeName (random.between (0, attributeCount - 1)) : juce::String ("index");

    // Mixes limits and their neighbours, numbers too large for 32 or 64 bits, odd spacing and
    // signs, other number notations, and words that are valid for some attributes but not for
    // others.
    static const std::vector<juce::String> values { "-1", "0", "1", "24", "25", "32", "255", "256", "10001", "170000", "1290000",
                                                    "2147483647", "-2147483648", "4294967296", "18446744073709551616",
                                                    "99999999999999999999999999", "", " 1", "1 ", "+1", "0x10", "1e3", "NaN",
                                                    "free", "0", "1/16", "5/1", "2147483626/1", "1/256", "SAMPLE", "INSTRUMENT",
                                                    "oneShot", "slide", "gate", "reverse", "randomFixed", "-1.", "2000000000.",
                                                    "4.AAAA", juce::String (juce::CharPointer_UTF8 ("\xc3\xa9")), "abc" };

    switch (random.between (0, 9))
    {
        case 0:
            target->removeAttribute (someAttribute);
            break;

        case 1:
            target->setAttribute (someAttribute, random.pick (values));
            break;

        case 2:
        {
            // An attribute written twice: only text can hold that.
            const auto text = toText (*element).replaceFirstOccurrenceOf ("<TRACK ", "<TRACK " + someAttribute + "=\"7\" ");

            // Text that the parser rejects falls through, and the element is returned unchanged.
            if (auto reparsed = juce::parseXML (text))
                return reparsed;

            break;
        }

        case 3:
        {
            // The value is kept aside before the removal, then stored under the name with a
            // capital first letter, so stepSpeed becomes StepSpeed and the expected attribute is
            // missing.
            const auto value = target->getStringAttribute (someAttribute);
            target->removeAttribute (someAttribute);
            target->setAttribute (someAttribute.substring (0, 1).toUpperCase() + someAttribute.substring (1), value);
            break;
        }

        case 4:
            // Text nodes have no tag name to change.
            if (! target->isTextElement())
                target->setTagName (random.chance (50) ? target->getTagName().toLowerCase() : juce::String ("UNKNOWN"));
            break;

        case 5:
            if (auto* state = element->getChildByName ("CHILD_STATE"))
            {
                // The old text goes first; otherwise the new text would only be appended to it.
                state->deleteAllChildElements();
                state->addTextElement (random.pick (values) + juce::String::repeatedString ("A", random.between (0, 20)));
            }
            else
            {
                // JUCE's base64 form begins with the byte count and a dot, so this text announces
                // 2000000000 bytes and carries none.
                element->createNewChildElement ("CHILD_STATE")->addTextElement ("2000000000.");
            }
            break;

        case 6:
        {
            auto* parent = random.pick (targets);

            // A text node cannot hold children, so the chain hangs from the root instead.
            if (parent->isTextElement())
                parent = element.get();

            // Each new element becomes the parent of the next, up to 400 levels deep, which tests
            // recursion over the tree.
            for (int depth = random.between (1, 400); --depth >= 0;)
                parent = parent->createNewChildElement ("NEST");

            break;
        }

        case 7:
            // The copy always lands directly under the root, so a child appears twice and a
            // grandchild such as a STEP turns up a level too high.
            if (target != element.get())
                element->addChildElement (new juce::XmlElement (*target));
            break;

        case 8:
            // Only direct children can be removed here; for a deeper target or the root the first
            // child goes instead. The removed element is deleted, so target must not be used
            // afterwards.
            if (target != element.get() && element->containsChildElement (target))
                element->removeChildElement (target, true);
            else if (auto* first = element->getFirstChildElement())
                element->removeChildElement (first, true);
            break;

        default:
            // Puts a small number in front of a listed value, so -3 and 25 give "-325" while 2 and
            // "free" give "2free".
            target->setAttribute (someAttribute, juce::String (random.between (-3, 3)) + random.pick (values));
            break;
    }

    return element;
}
} // namespace

// A refusal has to come with a readable sentence and leave the engine's state as it was; an
// accepted element has to be usable to the end.
TEST (TrackStateRoundTrip, DamagedElementsNeverCrashAndARefusalChangesNothing)
{
    RandomTrackState random (19);
    // Holds the distinct refusal sentences. Their number, checked at the end, shows how many
    // different checks the damage has reached.
    std::set<juce::String> sentences;

    for (int round = 0; round < 40; ++round)
    {
        const auto sample = random.chance (50);
        auto engine = makeStateEngine (sample);
        random.fill (*engine, sample, kickAsset());
        const auto valid = writeElement (*engine);
        const auto before = toText (*valid);

        for (int attempt = 0; attempt < 60; ++attempt)
        {
            auto damaged = mutate (*valid, random);

            // Adds up to two further changes, so an element carries one to three and faults can
            // meet in combination.
            for (int more = random.between (0, 2); --more >= 0;)
                damaged = mutate (*damaged, random);

            // Most rounds use 39, the value used for current states in these tests; the others
            // also try earlier numbers and the two after it.
            const auto schema = random.chance (70) ? 39 : random.between (18, 41);
            juce::String error;
            auto record = TrackEngine::validateRestoreState (*damaged, schema, error);

            if (! record.has_value())
            {
                // The start of the sentence tells the validator's own wording from text that came
                // from elsewhere.
                ASSERT_TRUE (error.startsWith ("Saved") || error.startsWith ("Track")) << error;
                sentences.insert (error);
                ASSERT_EQ (writeStateTrack (*engine), before);
                continue;
            }

            // Whatever was accepted restores and writes an element that validates again.
            auto scratch = makeStateEngine (random.chance (50));
            scratch->restoreState (std::move (*record));
            juce::String rewriteError;
            // The rewritten element is validated with 39 whatever schema the damaged one was read
            // with, because the engine writes only its current form.
            ASSERT_TRUE (TrackEngine::validateRestoreState (*writeElement (*scratch), 39, rewriteError).has_value()) << rewriteError;
        }
    }

    // The damage reached deep into the checks, not only the first few.
    EXPECT_GE (sentences.size(), 20u);
}
} // namespace quenova
