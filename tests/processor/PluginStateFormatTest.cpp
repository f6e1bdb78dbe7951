/*
 * Checks the binary form of a saved state: a magic number, a text length, that many bytes of XML,
 * a zero byte and, in a host save, the encoded samples. A fixture saves a real processor; the
 * tests then alter its XML or its bytes and ask whether the reading phases, run in order from
 * framing to assets, accept the result. Host saves and history images go through the same phases,
 * but an image supplies its samples as a list. The last two tests compare writers that treat child
 * state texts specially with the plain XML writer, byte for byte.
 */
#include "model/SampleTestFixtures.h"
#include "processor/PluginProcessor.h"
#include "processor/PluginProcessorTestAccess.h"
#include "processor/PluginStateFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace quenova
{
namespace
{
    using namespace pluginState;

    /** A processor with an instrument track and two sample tracks, and its host save. */
    struct SavedStateFixture
    {
        SavedStateFixture()
        {
            // Two levels give two different sample contents; equal ones could share a single
            // asset, and the tests need two to check their order. The processor already has its
            // instrument track, so the sample tracks become indexes 1 and 2, which the document
            // cases rely on.
            for (float level : { 0.25f, 0.5f })
            {
                auto track = PluginProcessorTestAccess::appendTrack (*processor, true, 0);
                track->engine->setSampleAsset (test::makeAsset ({ std::vector<float> (64, level) }, 48000), "level", {});
            }

            // Both saves come from the same unchanged processor, so differences between them
            // belong to the two formats and not to the state.
            processor->getStateInformation (hostBlob);
            historyBlob.reset();
            processor->captureHistoryState (image);
        }

        // Initialised with the member, so the processor exists before the constructor body adds
        // tracks to it.
        std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
        juce::MemoryBlock hostBlob, historyBlob;
        HistoryImage image;
    };

    std::unique_ptr<juce::XmlElement> xmlOf (const juce::MemoryBlock& blob)
    {
        // Both a broken frame and unreadable text give null. Callers that use the result without a
        // check do so on blobs this fixture wrote.
        const auto framing = readFraming (blob.getData(), blob.getSize());
        return framing ? parseXml (blob.getData(), *framing) : nullptr;
    }

    /** Every reading phase of a restore, without a processor. */
    bool accepts (const juce::MemoryBlock& blob, const AssetList* imageAssets = nullptr)
    {
        // The phases run in order and each needs the one before: the parser is given text bounds
        // that the framing check has established, and assets are looked up for a state that has
        // already been read. The first failure ends the attempt.
        const auto framing = readFraming (blob.getData(), blob.getSize());

        if (! framing)
            return false;

        const auto xml = parseXml (blob.getData(), *framing);

        if (xml == nullptr)
            return false;

        auto state = readStateXml (*xml);
        // A null imageAssets means a host save, whose samples follow the text. A list means a
        // history image, whose samples come from that list. The short circuit keeps resolveAssets
        // from seeing an empty state.
        return state && resolveAssets (*state, blob.getData(), blob.getSize(), *framing, imageAssets, {}).has_value();
    }

    AssetList assetsOf (const PluginProcessor& processor)
    {
        // One entry per track in track order, which collectAssets reduces to the assets as the
        // blob lists them: the fixture's three tracks give two.
        AssetList perTrack;

        for (const auto& track : processor.getTrackRuntimeSnapshot())
            perTrack.push_back (track->engine->getSampleAsset());

        return collectAssets (perTrack);
    }

    /** The bytes framed as they stand, well-formed UTF-8 or not. */
    juce::MemoryBlock framedBytes (const std::string& text)
    {
        juce::MemoryBlock blob;
        // False starts the block afresh instead of appending. writeInt puts out four bytes, lowest
        // first, so the text begins at offset 8.
        juce::MemoryOutputStream out (blob, false);
        out.writeInt (static_cast<int> (magic));
        // The length counts the text alone, without the zero byte written after it. For "<A/>" it
        // is 4, the zero stands at offset 12 and the blob has 13 bytes.
        out.writeInt (static_cast<int> (text.size()));
        out.write (text.data(), text.size());
        out.writeByte (0);
        // The stream may have grown the block beyond what was written. Flushing trims it to the
        // exact size, without which the surplus would count as extra bytes after the text.
        out.flush();
        return blob;
    }

    juce::MemoryBlock framedText (const juce::String& text)
    {
        // The string's UTF-8 bytes are framed, so their number, not the number of characters,
        // becomes the length.
        return framedBytes (text.toStdString());
    }

    juce::XmlElement& child (juce::XmlElement& root, const char* tag, int nth = 0)
    {
        // Looks at direct children only and ignores letter case. The counter drops only on a
        // matching tag, because the && stops before it otherwise: nth = 2 passes two TRACK
        // elements and returns the third.
        for (auto* element : root.getChildIterator())
            if (element->getTagName().equalsIgnoreCase (tag) && nth-- == 0)
                return *element;

        // A misspelt tag in a case thus fails the test; otherwise the document would stay
        // unchanged and the case could pass for the wrong reason.
        throw std::runtime_error ("no such child");
    }

    juce::XmlElement& addRoute (juce::XmlElement& root, int id, const char* destination, int track = 0)
    {
        // These seven attributes form a complete route to a track, so a case can change one thing
        // and know that the rest is valid. The case with eight attributes only adds one more to
        // them.
        auto* route = child (root, "MODULATION_MATRIX").createNewChildElement ("ROUTE");
        route->setAttribute ("id", id);
        route->setAttribute ("source", 0);
        route->setAttribute ("track", track);
        route->setAttribute ("amountBasisPoints", 5000);
        route->setAttribute ("targetKind", "TRACK");
        route->setAttribute ("bypassed", 0);
        route->setAttribute ("destination", destination);
        return *route;
    }

    juce::XmlElement& addHostedRoute (juce::XmlElement& root, int id)
    {
        auto& route = addRoute (root, id, "NOTE");
        // A hosted route names its target by parameter and plug-in instead of a destination. The
        // NOTE passed above only satisfies addRoute and is removed again, leaving six attributes
        // to which nine are added.
        route.removeAttribute ("destination");
        route.setAttribute ("targetKind", "HOSTED");

        for (const auto* name : { "parameterStableId", "parameterName", "pluginFormat", "pluginIdentifier", "pluginName",
                                  "pluginManufacturer" })
            route.setAttribute (name, "x");

        // Together with the identifier "x" this gives the route two ways to name its plug-in,
        // while the deprecated id is 0. The case without any id therefore has to clear both.
        route.setAttribute ("pluginUniqueId", 7);
        route.setAttribute ("pluginDeprecatedUid", 0);
        route.setAttribute ("pluginIsInstrument", 1);
        return route;
    }

    void setOutputs (juce::XmlElement& root, std::initializer_list<const char*> indices)
    {
        // The indices are text and not numbers, so that a case can write forms such as "01", "+1"
        // or " 1" exactly as they should reach the reader.
        auto& outputs = child (root, "OUTPUTS");
        outputs.deleteAllChildElements();

        for (const auto* index : indices)
            outputs.createNewChildElement ("OUTPUT")->setAttribute ("index", index);
    }

    // One change to a valid document and the expected verdict. The change gets its own copy of the
    // document, so cases do not affect each other.
    struct DocumentCase
    {
        const char* name;
        bool accepted;
        std::function<void (juce::XmlElement&)> change;
    };
} // namespace

TEST (PluginStateFormat, EveryBlobTheWriterProducesIsAccepted)
{
    SavedStateFixture fixture;
    const auto assets = assetsOf (*fixture.processor);
    ASSERT_EQ (assets.size(), 2u);

    EXPECT_TRUE (accepts (fixture.hostBlob));
    // The image is read with its own asset list. The same bytes without that list are refused, as
    // a later test shows.
    EXPECT_TRUE (accepts (fixture.image.state, &fixture.image.assets));
    EXPECT_EQ (fixture.image.assets, assets);

    // The host blob ends with the sample bytes in ASSET order; the image carries none and no play.
    const auto framing = readFraming (fixture.hostBlob.getData(), fixture.hostBlob.getSize());
    ASSERT_TRUE (framing.has_value());
    // The offset is that of the first byte after the zero, where the first sample starts. Each
    // turn of the loop adds one asset's size, so a wrong order or a gap shows up as different
    // bytes.
    auto position = static_cast<std::size_t> (framing->assetDataOffset);

    for (const auto& asset : assets)
    {
        ASSERT_EQ (std::memcmp (static_cast<const char*> (fixture.hostBlob.getData()) + position,
                                asset->getEncodedBytes().getData(), asset->getEncodedBytes().getSize()), 0);
        position += asset->getEncodedBytes().getSize();
    }

    // Ending exactly at the blob's size proves that nothing follows the last sample. For the image
    // the asset offset itself is the size, so it stops right after the zero byte.
    EXPECT_EQ (position, fixture.hostBlob.getSize());
    EXPECT_EQ (fixture.image.state.getSize(), readFraming (fixture.image.state.getData(), fixture.image.state.getSize())->assetDataOffset);
    EXPECT_TRUE (xmlOf (fixture.hostBlob)->hasAttribute ("play"));
    EXPECT_FALSE (xmlOf (fixture.image.state)->hasAttribute ("play"));

    // The framework reads the same text.
    const auto viaFramework = juce::AudioProcessor::getXmlFromBinary (fixture.hostBlob.getData(), static_cast<int> (fixture.hostBlob.getSize()));
    ASSERT_NE (viaFramework, nullptr);
    // False makes the order of attributes count too, so the two readers must agree on the text and
    // not just on its meaning.
    EXPECT_TRUE (viaFramework->isEquivalentTo (xmlOf (fixture.hostBlob).get(), false));
}

TEST (PluginStateFormat, EachDocumentRuleRefusesTheWholeBlobOrAccepts)
{
    SavedStateFixture fixture;
    const auto assets = assetsOf (*fixture.processor);

    // The starting document has schema 39, three tracks and none muted. Limits are tried from the
    // outside: mutedTracks 8 sets bit 3 while only bits 0 to 2 name tracks, and trackCount 4
    // claims one more than there is. Where a rule can refuse, a neighbouring case often shows what
    // is still allowed, such as outputs 1 and 2 against 1 and 3, or an integer with leading zeros
    // against one with a plus sign.
    const std::vector<DocumentCase> cases {
        { "unchanged", true, [] (auto&) {} },
        { "root of another name", false, [] (auto& root) { root.setTagName ("OTHER_STATE"); } },
        { "root name in other case", true, [] (auto& root) { root.setTagName ("quenova_sequencer_state"); } },
        { "unknown root attribute", false, [] (auto& root) { root.setAttribute ("extra", 1); } },
        { "unknown child", false, [] (auto& root) { root.createNewChildElement ("EXTRA"); } },
        { "children in another order", true, [] (auto& root)
          {
              // Copied before the removal, because passing true there deletes the original. Added
              // again at the end, the same content stands in a new place.
              auto* matrix = new juce::XmlElement (child (root, "MODULATION_MATRIX"));
              root.removeChildElement (&child (root, "MODULATION_MATRIX"), true);
              root.addChildElement (matrix);
          } },
        { "schema 19", false, [] (auto& root) { root.setAttribute ("schemaVersion", 19); } },
        { "schema 40", false, [] (auto& root) { root.setAttribute ("schemaVersion", 40); } },
        { "schema 39 without playMode", false, [] (auto& root) { root.removeAttribute ("playMode"); } },
        { "schema 38 with playMode", false, [] (auto& root) { root.setAttribute ("schemaVersion", 38); root.removeAttribute ("play"); } },
        { "schema 39 without play", true, [] (auto& root) { root.removeAttribute ("play"); } },
        { "play 2", false, [] (auto& root) { root.setAttribute ("play", 2); } },
        { "trackCount above the TRACK elements", false, [] (auto& root) { root.setAttribute ("trackCount", 4); } },
        { "trackCount 0", false, [] (auto& root) { root.setAttribute ("trackCount", 0); } },
        { "mutedTracks bit at the track count", false, [] (auto& root) { root.setAttribute ("mutedTracks", 8); } },
        { "mutedTracks disagrees with TRACK muted", false, [] (auto& root) { root.setAttribute ("mutedTracks", 2); } },
        { "both mute records agree", true, [] (auto& root)
          {
              // 2 sets bit 1, which stands for track 1, so that TRACK element has to say muted as
              // well. Either record alone would contradict the other.
              root.setAttribute ("mutedTracks", 2);
              child (root, "TRACK", 1).setAttribute ("muted", 1);
          } },
        { "outputGain above 0", false, [] (auto& root) { root.setAttribute ("outputGainMilliDecibels", 1); } },
        { "outputGain -60000", true, [] (auto& root) { root.setAttribute ("outputGainMilliDecibels", -60000); } },
        { "hostUndoRevision absent", true, [] (auto& root) { root.removeAttribute ("hostUndoRevision"); } },
        { "hostUndoRevision 65536", false, [] (auto& root) { root.setAttribute ("hostUndoRevision", 65536); } },
        { "selectedScale 193", false, [] (auto& root) { root.setAttribute ("selectedScale", 193); } },
        { "clickGuard absent", true, [] (auto& root) { root.removeAttribute ("clickGuardMicroseconds"); } },
        { "integer with a plus sign", false, [] (auto& root) { root.setAttribute ("selectedScale", "+1"); } },
        { "integer with a blank", false, [] (auto& root) { root.setAttribute ("selectedScale", " 1"); } },
        { "integer with a decimal point", false, [] (auto& root) { root.setAttribute ("selectedScale", "1.0"); } },
        { "integer with leading zeros", true, [] (auto& root) { root.setAttribute ("selectedScale", "007"); } },
        { "empty integer", false, [] (auto& root) { root.setAttribute ("selectedScale", ""); } },
        { "macro 10001", false, [] (auto& root) { child (root, "MODULATION_MATRIX").setAttribute ("source03BasisPoints", 10001); } },
        { "macro missing", false, [] (auto& root) { child (root, "MODULATION_MATRIX").removeAttribute ("source08BasisPoints"); } },
        { "two matrices", false, [] (auto& root) { root.addChildElement (new juce::XmlElement (child (root, "MODULATION_MATRIX"))); } },
        { "no OUTPUTS", false, [] (auto& root) { root.removeChildElement (&child (root, "OUTPUTS"), true); } },
        { "OUTPUT 1, 2", true, [] (auto& root) { setOutputs (root, { "1", "2" }); } },
        { "OUTPUT 01", true, [] (auto& root) { setOutputs (root, { "01" }); } },
        { "OUTPUT 1, 3", false, [] (auto& root) { setOutputs (root, { "1", "3" }); } },
        { "OUTPUT +1", false, [] (auto& root) { setOutputs (root, { "+1" }); } },
        { "OUTPUT blank 1", false, [] (auto& root) { setOutputs (root, { " 1" }); } },
        { "OUTPUT 1.0", false, [] (auto& root) { setOutputs (root, { "1.0" }); } },
        { "track on a bus the blob lacks", false, [] (auto& root) { child (root, "TRACK", 2).setAttribute ("audioOutput", 1); } },
        { "track on a bus the blob has", true, [] (auto& root)
          {
              // The bus is declared before the track uses it; the case before this one makes the
              // same assignment without the output and is refused.
              setOutputs (root, { "1" });
              child (root, "TRACK", 2).setAttribute ("audioOutput", 1);
          } },
        { "duplicate track index", false, [] (auto& root) { child (root, "TRACK", 2).setAttribute ("index", 1); } },
        { "track pan 101", false, [] (auto& root) { child (root, "TRACK", 0).setAttribute ("pan", 101); } },
        { "midiInputChannel 17", false, [] (auto& root) { child (root, "TRACK", 0).setAttribute ("midiInputChannel", 17); } },
        { "track element refused by the engine", false, [] (auto& root) { child (root, "TRACK", 0).setAttribute ("noSuchAttribute", 1); } },
        { "route", true, [] (auto& root) { addRoute (root, 5, "VOLUME"); } },
        { "route amount 10001", false, [] (auto& root) { addRoute (root, 5, "VOLUME").setAttribute ("amountBasisPoints", 10001); } },
        { "route with 8 attributes", false, [] (auto& root) { addRoute (root, 5, "VOLUME").setAttribute ("parameterName", "x"); } },
        { "route to an unknown track", false, [] (auto& root) { addRoute (root, 5, "VOLUME", 3); } },
        { "route id 0", false, [] (auto& root) { addRoute (root, 0, "VOLUME"); } },
        { "routes with one id", false, [] (auto& root) { addRoute (root, 5, "VOLUME"); addRoute (root, 5, "PAN"); } },
        { "routes with one binding", false, [] (auto& root) { addRoute (root, 5, "VOLUME"); addRoute (root, 6, "VOLUME"); } },
        { "destination in lower case", false, [] (auto& root) { addRoute (root, 5, "volume"); } },
        { "START to an instrument track", false, [] (auto& root) { addRoute (root, 5, "START", 0); } },
        { "START to a sample track", true, [] (auto& root) { addRoute (root, 5, "START", 1); } },
        { "PROBABILITY below schema 35", false, [] (auto& root)
          {
              // playMode and play leave with the newer schema. Otherwise the document could be
              // refused for them, and the case would say nothing about the destination.
              root.setAttribute ("schemaVersion", 34);
              root.removeAttribute ("playMode");
              root.removeAttribute ("play");
              addRoute (root, 5, "PROBABILITY");
          } },
        { "hosted route", true, [] (auto& root) { addHostedRoute (root, 5); } },
        { "hosted route without format", false, [] (auto& root) { addHostedRoute (root, 5).setAttribute ("pluginFormat", ""); } },
        { "hosted route without any plug-in id", false, [] (auto& root)
          {
              // Clearing the unique id and the identifier leaves no plug-in id at all, since the
              // deprecated one is already 0.
              auto& route = addHostedRoute (root, 5);
              route.setAttribute ("pluginUniqueId", 0);
              route.setAttribute ("pluginIdentifier", "");
          } },
        { "129 routes", false, [] (auto& root)
          {
              constexpr const char* tokens[] { "NOTE", "LENGTH", "VELOCITY", "VOLUME", "PAN", "LOWCUT", "HIGHCUT", "TRLENGTH", "SPEED" };

              // Eight sources, three tracks and nine destinations offer 216 different bindings.
              // The source changes with each step, the track every 8 and the destination every 24,
              // so no two routes share a binding and only their number can be the reason for
              // refusal. The last, i = 128, is source 0, track 1, LOWCUT.
              for (int i = 0; i < 129; ++i)
                  addRoute (root, i + 1, tokens[i / 24], (i / 8) % 3).setAttribute ("source", i % 8);
          } },
        { "128 routes", true, [] (auto& root)
          {
              constexpr const char* tokens[] { "NOTE", "LENGTH", "VELOCITY", "VOLUME", "PAN", "LOWCUT", "HIGHCUT", "TRLENGTH", "SPEED" };

              // The same routes with one fewer: accepting 128 shows that the pattern itself is
              // valid and that the limit lies between the two cases.
              for (int i = 0; i < 128; ++i)
                  addRoute (root, i + 1, tokens[i / 24], (i / 8) % 3).setAttribute ("source", i % 8);
          } },
        { "empty SAMPLE_ASSETS", false, [] (auto& root) { child (root, "SAMPLE_ASSETS").deleteAllChildElements(); } },
        { "ASSET id in upper case", false, [] (auto& root)
          {
              auto& asset = *child (root, "SAMPLE_ASSETS").getChildElement (0);
              asset.setAttribute ("id", asset.getStringAttribute ("id").toUpperCase());
          } },
        { "ASSETs in descending order", false, [] (auto& root)
          {
              auto& list = child (root, "SAMPLE_ASSETS");
              auto* first = list.getChildElement (0);
              // Passing false detaches the element without deleting it, so it can be added again
              // behind the second. The loop further down follows the document, so the sample bytes
              // swap places too and only the order of the entries is wrong.
              list.removeChildElement (first, false);
              list.addChildElement (first);
          } },
        { "ASSET frames wrong", false, [] (auto& root) { child (root, "SAMPLE_ASSETS").getChildElement (0)->setAttribute ("frames", 65); } },
        { "ASSET rate of another bit pattern", false, [] (auto& root)
          { child (root, "SAMPLE_ASSETS").getChildElement (0)->setAttribute ("sampleRateBits", sampleRateBitsText (44100.0)); } },
        { "ASSET rate infinite", false, [] (auto& root)
          { child (root, "SAMPLE_ASSETS").getChildElement (0)->setAttribute ("sampleRateBits", "7ff0000000000000"); } },
        { "sample track whose asset is missing", false, [] (auto& root)
          { child (root, "SAMPLE_ASSETS").removeChildElement (child (root, "SAMPLE_ASSETS").getChildElement (1), true); } },
    };

    for (const auto& documentCase : cases)
    {
        SCOPED_TRACE (documentCase.name);
        // Parsed anew for each case, so a change starts from the original save.
        auto root = xmlOf (fixture.hostBlob);
        ASSERT_NE (root, nullptr);
        documentCase.change (*root);

        // The asset bytes follow as the (possibly changed) document lists them.
        AssetList listed;

        // Follows the document and not the fixture: an entry that was removed, or whose id matches
        // no known asset, brings no bytes, and without the list there are none. This keeps the
        // bytes in step with the text, so that the document rule is what decides.
        if (const auto* list = root->getChildByName ("SAMPLE_ASSETS"))
            for (const auto* asset : list->getChildIterator())
                for (const auto& known : assets)
                    if (known->getId() == asset->getStringAttribute ("id"))
                        listed.push_back (known);

        juce::MemoryBlock blob;
        writeBlob (*root, listed, true, blob);
        EXPECT_EQ (accepts (blob), documentCase.accepted);
    }
}

TEST (PluginStateFormat, FramingAndTextAreCheckedBeforeTheParserSeesThem)
{
    SavedStateFixture fixture;
    const auto& host = fixture.hostBlob;
    // The block is taken by value, so the saved blob stays intact and calls can be nested to
    // change two bytes.
    const auto withByte = [] (juce::MemoryBlock blob, std::size_t offset, std::uint8_t value)
    {
        static_cast<std::uint8_t*> (blob.getData())[offset] = value;
        return blob;
    };
    const auto framing = *readFraming (host.getData(), host.getSize());
    // The zero byte lies just before the first sample byte, at 8 plus the text length.
    const auto zeroOffset = static_cast<std::size_t> (framing.assetDataOffset - 1);

    juce::MemoryBlock extraByte (host);
    extraByte.append ("x", 1);
    juce::MemoryBlock imageExtraByte (fixture.image.state);
    // The length is given because a zero byte would otherwise read as the end of an empty string.
    // Even one extra zero is too much for an image, which ends with the terminator.
    imageExtraByte.append ("\0", 1);
    juce::MemoryBlock truncated (host.getData(), host.getSize() - 1);
    juce::MemoryBlock headerOnly (host.getData(), 8);

    EXPECT_FALSE (accepts (extraByte));
    EXPECT_FALSE (accepts (imageExtraByte, &fixture.image.assets));
    EXPECT_FALSE (accepts (truncated));
    EXPECT_FALSE (accepts (headerOnly));
    EXPECT_FALSE (accepts (withByte (host, 0, 0x57)));                       // magic
    EXPECT_FALSE (accepts (withByte (host, zeroOffset, ' ')));               // no zero byte at 8 + L
    // An exclusive or with a value other than zero is sure to change the byte, whatever it was.
    // The length and text stay valid, so only the comparison with the asset's id can refuse it.
    EXPECT_FALSE (accepts (withByte (host, host.getSize() - 1, 0x5a ^ static_cast<const std::uint8_t*> (host.getData())[host.getSize() - 1])));   // a sample byte: hash
    EXPECT_FALSE (accepts (withByte (withByte (host, 4, 0xff), 7, 0xff)));   // L near 4 GiB: no overflow, no cast to int
    EXPECT_FALSE (accepts (fixture.image.state));                            // a history image's XML needs its assets
    EXPECT_FALSE (accepts (host, &fixture.image.assets));                    // an image carries no bytes after the zero

    const juce::String declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const auto minimal = xmlOf (host)->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
    // The three blocks are built from the same text and have equal bytes, so a framing read from
    // one fits the data of another. They are temporaries and last until the whole expression has
    // ended, which covers the parse.
    EXPECT_TRUE (parseXml (framedText (declaration + minimal).getData(), *readFraming (framedText (declaration + minimal).getData(), framedText (declaration + minimal).getSize())) != nullptr);

    const auto nested = [] (int depth)
    {
        juce::String text;

        // The slash in the quoted value must not be taken for the end of an empty element. If it
        // were, the depth would be counted wrongly and the limit missed.
        for (int i = 0; i < depth; ++i)
            text << "<A b=\"/\">";

        for (int i = 0; i < depth; ++i)
            text << "</A>";

        return text;
    };

    const auto named = [] (int attributes)
    {
        juce::String text ("<A");

        // Each attribute has a name of its own, and the element's name A counts as well: n
        // attributes make n + 1 distinct names.
        for (int i = 0; i < attributes; ++i)
            text << " a" << i << "=\"\"";

        return text + "/>";
    };

    // Both limits are tried from each side: one attribute less than the maximum plus the name A
    // reaches it exactly, and nesting is accepted at the maximum depth but not one deeper. A
    // DOCTYPE is refused in either letter case, yet allowed inside a comment, where it is plain
    // text. Angle brackets in attribute values have to be escaped.
    for (const auto& [text, parses] : std::initializer_list<std::pair<juce::String, bool>> {
             { "<A/>", true },
             { named (maximumDistinctXmlNames - 1), true },
             { named (maximumDistinctXmlNames), false },
             { nested (maximumElementDepth), true },
             { nested (maximumElementDepth + 1), false },
             { "<!DOCTYPE A [<!ENTITY a \"aaaa\">]><A x=\"&a;\"/>", false },
             { "<!doctype A><A/>", false },
             { "<A><!ENTITY a \"b\"></A>", false },
             { "<A><!-- <!DOCTYPE --></A>", true },
             { "<A b=\"unterminated", false },
             { "<?xml version=\"1.0\"?><A/>", true },
             { "<A><?pi?>text</A>", false },
             { "<A b=\"&lt;&gt;\"/>", true },
             { "<A b=\"<B>\"/>", false },
             { "<A b=\">\"/>", false },
             { "<A #\"<B><B></B></B>\"></A>", false },       // the parser reads on after '#' as text
             { "<A></A></A><A/>", false },
         })
    {
        SCOPED_TRACE (text);
        const auto blob = framedText (text);
        EXPECT_EQ (parseXml (blob.getData(), *readFraming (blob.getData(), blob.getSize())) != nullptr, parses);
    }

    // Bytes of an attribute value: JUCE's own UTF-8 check lets the ill-formed ones through and
    // its parser then reads past the text.
    for (const auto& [value, parses] : std::initializer_list<std::pair<std::string, bool>> {
             { "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb9", true },   // two, three and four bytes
             { "\xff", false },
             { "\xc3\x41", false },                            // a lead byte before ASCII
             { "\xe1\x30\x30", false },
             { "\xd1", false },                                 // cut short by the quote
             { "\x80", false },                                 // a lone continuation byte
             { "\xc0\xaf", false },                            // overlong
             { "\xe0\x80\xaf", false },                       // overlong
             { "\xed\xa0\x80", false },                       // a surrogate
             { "\xf4\x90\x80\x80", false },                  // above U+10FFFF
         })
    {
        // The values may not be valid UTF-8, so they are printed in escaped form to keep the
        // failure message readable.
        SCOPED_TRACE (::testing::PrintToString (value));
        // Framed as raw bytes, since a detour through a juce::String might alter an ill-formed
        // sequence before it reaches the check.
        const auto blob = framedBytes ("<A b=\"" + value + "\"/>");
        const auto textFraming = readFraming (blob.getData(), blob.getSize());
        // Framing looks at lengths and the terminator, not at the characters, so it has to succeed
        // here. That places the refusal in parseXml.
        ASSERT_TRUE (textFraming.has_value());
        EXPECT_EQ (parseXml (blob.getData(), *textFraming) != nullptr, parses);
    }
}

TEST (PluginStateFormat, ChildStateTextsPlacedByTheWriterGiveTheBytesOfTheXmlWriter)
{
    const auto asset = test::makeAsset ({ std::vector<float> (64, 0.5f) }, 48000);
    const AssetList assets { asset };

    // Two children and one track without; a name whose text looks like an empty CHILD_STATE,
    // which the writer escapes, so only the real elements take a text. With `strayElement`, one
    // more empty CHILD_STATE that no list entry is for: the XML writer then places the texts.
    const auto makeDocument = [] (std::vector<TrackEngine::DeferredChildStateText>* deferred, bool strayElement)
    {
        auto root = std::make_unique<juce::XmlElement> ("QUENOVA_SEQUENCER_STATE");
        int n = 0;

        // The empty text stands for the track without a child. It comes between the others, so the
        // second text belongs to the third track and cannot be matched by counting tracks.
        for (const auto* text : { "12.ABCxyz+09", "", "4.Zz.+" })
        {
            auto* track = root->createNewChildElement ("TRACK");
            // The number makes the names differ from track to track. Inside an attribute the angle
            // brackets are written as entities, so a search for the raw element text does not find
            // them.
            track->setAttribute ("sampleName", "<CHILD_STATE></CHILD_STATE>" + juce::String (n++));

            if (*text == 0)
                continue;

            track->createNewChildElement ("PLUGIN")->setAttribute ("name", "Child");
            auto* childState = track->createNewChildElement ("CHILD_STATE");
            // For the deferred form the text element stays empty and the real text goes into the
            // list beside it; for the reference the text is put straight into the document.
            childState->addTextElement (deferred != nullptr ? juce::String() : juce::String (text));

            // The entry points at the empty text element, which the document owns. Returning the
            // root moves only its pointer, so the entry stays valid as long as the document lives.
            if (deferred != nullptr)
                deferred->push_back ({ childState->getFirstChildElement(), text });

            // Something follows the child state, so the text has to be inserted in the middle of
            // the output and what comes after it must still be correct.
            track->createNewChildElement ("PARAMETER_LOCKS");
        }

        if (strayElement)
            root->createNewChildElement ("TRACK")->createNewChildElement ("CHILD_STATE")->addTextElement ({});

        return root;
    };

    for (const auto appendAssetBytes : { false, true })
    {
        for (const auto strayElement : { false, true })
        {
            SCOPED_TRACE (::testing::Message() << "asset bytes " << appendAssetBytes << ", stray element " << strayElement);
            juce::MemoryBlock expected, placed;
            // The reference comes from the ordinary writer with the texts already in place. The
            // stray element is in both documents, so it cannot cause a difference by itself.
            writeBlob (*makeDocument (nullptr, strayElement), assets, appendAssetBytes, expected);

            std::vector<TrackEngine::DeferredChildStateText> deferred;
            // Building the document fills the list in document order. It is kept in a variable,
            // since the list points into it while the blob is written.
            auto document = makeDocument (&deferred, strayElement);
            writeBlob (*document, deferred, assets, appendAssetBytes, placed);
            // Whole blobs are compared, so the length in the header, which must include the
            // inserted texts, is checked along with the XML and the samples.
            EXPECT_EQ (placed, expected);
        }
    }
}

TEST (PluginStateFormat, KeptChildStateTextsGiveTheBytesOfTheXmlWriterAndStayInTheDocument)
{
    // Base64 texts, one the writer must escape, an empty element, one of another letter case, a
    // CHILD_STATE holding an element, and a text that looks like an empty CHILD_STATE.
    const auto makeDocument = []
    {
        auto root = std::make_unique<juce::XmlElement> ("QUENOVA_SEQUENCER_STATE");
        root->setAttribute ("name", "<CHILD_STATE></CHILD_STATE>");
        // A null text adds no text element at all, while an empty string adds an empty one. The
        // two are different documents, and both must come out as the plain writer has them.
        const auto addTrack = [&root] (const juce::String& tag, const char* text)
        {
            auto* track = root->createNewChildElement ("TRACK");
            track->createNewChildElement ("PLUGIN")->setAttribute ("name", "Child");
            auto* childState = track->createNewChildElement (tag);

            if (text != nullptr)
                childState->addTextElement (text);

            // The element is returned so that a caller can put another element inside it, as the
            // INNER case does.
            return childState;
        };

        addTrack ("CHILD_STATE", "12.ABCxyz+09");
        addTrack ("CHILD_STATE", "3.a&b<c>\"d'");
        addTrack ("CHILD_STATE", nullptr);
        addTrack ("CHILD_STATE", "");
        addTrack ("Child_State", "4.Zz.+");
        addTrack ("CHILD_STATE", nullptr)->createNewChildElement ("INNER")->addTextElement ("7.abc");
        addTrack ("CHILD_STATE", "<CHILD_STATE></CHILD_STATE>");
        addTrack ("CHILD_STATE", "9.lastOne+");
        return root;
    };

    juce::MemoryBlock expected, kept;
    // Built separately and given only to the plain writer, this document serves as the reference
    // both for the bytes and for the later comparison of contents.
    const auto reference = makeDocument();
    writeBlob (*reference, {}, false, expected);

    auto document = makeDocument();
    // This writer gets the document itself. A text it takes out for writing must be back when it
    // returns, which the comparison with the reference below checks, including attribute order.
    writeBlobKeepingChildStateTexts (*document, kept);
    EXPECT_EQ (kept, expected);
    EXPECT_TRUE (document->isEquivalentTo (reference.get(), false));

    // With no text to keep, the plain writer's bytes too.
    juce::XmlElement bare ("QUENOVA_SEQUENCER_STATE");
    // A track without a child state leaves nothing to keep, so the special path has to produce a
    // complete blob with no text to place.
    bare.createNewChildElement ("TRACK");
    juce::MemoryBlock bareExpected, bareKept;
    writeBlob (bare, {}, false, bareExpected);
    writeBlobKeepingChildStateTexts (bare, bareKept);
    EXPECT_EQ (bareKept, bareExpected);
}
} // namespace quenova
