/*
 * Converts a plugin's saved state between a binary blob and a checked ParsedState. The blob is
 * four bytes of magic, a four-byte little-endian XML length, the XML, one zero byte and then the
 * encoded bytes of the sample assets. Reading runs readFraming, parseXml, readStateXml and
 * resolveAssets in that order, each relying on the checks of the one before, and a failed check
 * refuses the whole state instead of returning part of it. Writing builds the tree with
 * createRootElement, appendTrackElement and appendSampleAssets, then flattens it with writeBlob.
 * Reader and writer must change together, because the reader refuses attributes, orders and counts
 * that the writer would not produce.
 */
#include "processor/PluginStateFormat.h"

#include "engine/SavedStateAttributes.h"
#include "model/SampleAsset.h"

#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>

/*  Implementation notes

    The framework's XmlDocument expands internal DTD entities recursively and parses nested
    elements recursively, and its binary-XML reader casts the length to int. So the framing is
    checked here in 64 bits first, and the text is scanned before it reaches the parser: no DTD
    or entity declaration, and no deeper nesting than the format ever needs.
*/

namespace quenova::pluginState
{
namespace
{
    using savedState::findDirectChild;
    using savedState::hasOnlyAttributes;
    using savedState::hasTag;
    using savedState::parseIntegerAttribute;

    // The position in this array is the destination number kept in SavedRoute, so PAN is 4.
    // Inserting or reordering entries would change the meaning of the numbers in use.
    constexpr const char* destinationTokens[] { "NOTE", "LENGTH", "VELOCITY", "VOLUME", "PAN", "LOWCUT", "HIGHCUT",
                                                "TRLENGTH", "SPEED", "START", "FADEIN", "FADEOUT", "PROBABILITY" };
    // The oldest schema that accepts the token at the same position. SPEED, at 8, is refused in a
    // schema 24 state and accepted from 25 on.
    constexpr int destinationSchemas[] { 20, 20, 20, 20, 20, 20, 20, 20, 25, 26, 33, 33, 35 };
    // Must equal the length of both arrays above, since the token look-ups use it as their bound.
    constexpr int destinationCount = 13;
    // START is 9, FADEIN 10 and FADEOUT 11. sampleTrackRoutesAreValid treats this as one inclusive
    // range, so these tokens have to stay next to each other.
    constexpr int startDestination = 9, fadeOutDestination = 11;

    // Assembles the value byte by byte, so the result depends neither on the machine's byte order
    // nor on the alignment of the pointer. The bytes 01 02 00 00 give 1 + 2 * 256 = 513. The
    // caller makes sure that four bytes are readable.
    std::uint32_t readLittleEndian32 (const std::uint8_t* bytes) noexcept
    {
        return static_cast<std::uint32_t> (bytes[0]) | (static_cast<std::uint32_t> (bytes[1]) << 8)
             | (static_cast<std::uint32_t> (bytes[2]) << 16) | (static_cast<std::uint32_t> (bytes[3]) << 24);
    }

    // The text need not be zero-terminated: `remaining` says how much may be read, and a prefix
    // longer than that simply does not match.
    bool startsWith (const char* text, std::size_t remaining, const char* prefix, bool ignoreCase) noexcept
    {
        const auto length = std::strlen (prefix);

        if (remaining < length)
            return false;

        for (std::size_t i = 0; i < length; ++i)
        {
            // toupper is undefined for negative values other than EOF, which a plain char above
            // 0x7f can be, hence the unsigned conversion.
            const auto a = static_cast<unsigned char> (text[i]), b = static_cast<unsigned char> (prefix[i]);

            if (ignoreCase ? std::toupper (a) != std::toupper (b) : a != b)
                return false;
        }

        return true;
    }

    /** Finds `terminator` at or after `from`; the position after it, or none. */
    std::optional<std::size_t> skipPast (const char* text, std::size_t size, std::size_t from, const char* terminator) noexcept
    {
        const auto length = std::strlen (terminator);

        // The bound keeps the whole terminator inside the text. Callers pass a `from` behind the
        // opening marker, so the "-->" in "<!-->" cannot close the comment it belongs to.
        for (auto i = from; i + length <= size; ++i)
            if (std::memcmp (text + i, terminator, length) == 0)
                return i + length;

        return std::nullopt;
    }

    /** Well-formed UTF-8 only. JUCE's own check reads the bytes after a lead byte without
        requiring them to be continuation bytes, and its parser then steps over a terminator.
    */
    bool isStrictUtf8 (const char* text, std::size_t size) noexcept
    {
        const auto* bytes = reinterpret_cast<const unsigned char*> (text);

        for (std::size_t i = 0; i < size;)
        {
            const auto lead = bytes[i];

            if (lead < 0x80)
            {
                ++i;
                continue;
            }

            // `extra` is the number of continuation bytes, and `smallest` the lowest code point
            // that really needs a sequence of that length.
            std::size_t extra = 0;
            std::uint32_t codePoint = 0, smallest = 0;

            // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII,
            // and leads above 0xf4 because they would exceed 0x10ffff. A stray continuation byte,
            // 0x80 to 0xbf, also ends in the final else.
            if (lead >= 0xc2 && lead <= 0xdf)      { extra = 1; codePoint = lead & 0x1fu; smallest = 0x80; }
            else if (lead >= 0xe0 && lead <= 0xef) { extra = 2; codePoint = lead & 0x0fu; smallest = 0x800; }
            else if (lead >= 0xf0 && lead <= 0xf4) { extra = 3; codePoint = lead & 0x07u; smallest = 0x10000; }
            else return false;

            // The lead and its continuation bytes need extra + 1 bytes. A lead of 0xe2 with just
            // two bytes left gives 2 <= 2 and is refused before the loop could read past the end.
            if (size - i <= extra)
                return false;

            for (std::size_t k = 1; k <= extra; ++k)
            {
                if ((bytes[i + k] & 0xc0u) != 0x80u)
                    return false;

                // Each continuation byte adds six bits. For e2 82 ac the value goes from 0x2 to
                // 0x82 to 0x20ac.
                codePoint = (codePoint << 6) | (bytes[i + k] & 0x3fu);
            }

            // Refuses overlong forms, values beyond Unicode and UTF-16 surrogates. The bytes e0 80
            // 80, for example, decode to 0, which is below the 0x800 that a three-byte form must
            // reach.
            if (codePoint < smallest || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
                return false;

            i += extra + 1;
        }

        return true;
    }

    /** A tokeniser just good enough to bound what the real parser will do: its depth is never
        below the parser's, and every tag and instruction the parser would see, it sees.
    */
    bool isSafeXmlText (const char* text, std::size_t size)
    {
        // Number of elements open at position i. The root element counts as 1.
        int depth = 0;
        std::size_t i = 0;
        // Holds views into `text` instead of copies, so the set must not outlive the buffer.
        // Repeated names cost nothing: the limit is on distinct spellings.
        std::set<std::string_view> names;
        std::size_t nameStart = 0;
        bool inName = false;

        while (i < size)
        {
            if (text[i] != '<')
            {
                // Text between tags is passed over unexamined, and a '>' there has no meaning to
                // this scan.
                ++i;
                continue;
            }

            const auto rest = size - i;

            // Comments and CDATA must be tested before the plain "<!" below, which would match
            // them as well. Their content is skipped as a block, so a '<' inside does not count as
            // a tag.
            if (startsWith (text + i, rest, "<!--", false))
            {
                const auto end = skipPast (text, size, i + 4, "-->");
                if (! end) return false;
                i = *end;
            }
            else if (startsWith (text + i, rest, "<![CDATA[", false))
            {
                const auto end = skipPast (text, size, i + 9, "]]>");
                if (! end) return false;
                i = *end;
            }
            else if (startsWith (text + i, rest, "<!", false))
            {
                return false;   // <!DOCTYPE, <!ENTITY and anything else that declares
            }
            else if (startsWith (text + i, rest, "<?", false))
            {
                // Only the declaration: JUCE's parser loops forever on an instruction before text.
                if (i != 0)
                    return false;

                const auto end = skipPast (text, size, i + 2, "?>");
                if (! end) return false;
                i = *end;
            }
            else if (startsWith (text + i, rest, "</", false))
            {
                const auto end = skipPast (text, size, i + 2, ">");
                if (! end) return false;
                // An end tag with nothing open. Names are not compared with the start tag, only
                // the level is counted.
                if (--depth < 0)
                    return false;

                i = *end;
            }
            else
            {
                // Counted before the tag is read, so an empty element at the deepest level also
                // has to fit within the limit, even though it gives its level back at once.
                if (++depth > maximumElementDepth)
                    return false;

                // The quote character that opened the current value, or 0 outside a value. Keeping
                // the character itself lets a value in double quotes contain a single quote, and
                // the reverse.
                char quote = 0;
                bool closed = false;

                // The first increment steps over the '<', so that a second one found in the loop
                // is known to lie inside the tag.
                for (++i; i < size; ++i)
                {
                    const auto c = text[i];

                    // The writer escapes both inside values. Refusing them raw keeps every tag
                    // where JUCE's parser sees it, even after it stops at a malformed attribute
                    // and reads the rest of the tag as text.
                    if (c == '<' || (quote != 0 && c == '>'))
                        return false;

                    // Every unquoted run of name characters counts, malformed ones included.
                    const bool nameCharacter = quote == 0 && c != '"' && c != '\'' && c != '=' && c != '/'
                                            && c != '>' && ! juce::CharacterFunctions::isWhitespace (c);

                    // Acts just at the edges of a run: entering one records its start, leaving one
                    // stores it. The tag <TRACK index="0"> yields TRACK and index, while the 0 is
                    // not counted because a quote is open. The closing '>' always ends a run, so
                    // none carries over into the next tag.
                    if (nameCharacter != inName)
                    {
                        if (inName)
                        {
                            names.emplace (text + nameStart, i - nameStart);

                            if (names.size() > static_cast<std::size_t> (maximumDistinctXmlNames))
                                return false;
                        }

                        inName = nameCharacter;
                        nameStart = i;
                    }

                    if (quote != 0)
                    {
                        if (c == quote)
                            quote = 0;
                    }
                    else if (c == '"' || c == '\'')
                    {
                        quote = c;
                    }
                    else if (c == '>')
                    {
                        // An element such as <A/> raises the depth to 1 and returns it to 0 here.
                        // A slash at the end of a quoted value does not count, since the quote
                        // then stands between it and the '>'.
                        if (text[i - 1] == '/')
                            --depth;

                        closed = true;
                        ++i;
                        break;
                    }
                }

                // The text ended inside a tag.
                if (! closed)
                    return false;
            }
        }

        // The depth may still be above zero here. This scan sets bounds; it does not check that
        // elements are balanced.
        return true;
    }

    /** True for base64 text, which the XML writer writes unchanged. */
    bool isUnescapedXmlText (const juce::String& text) noexcept
    {
        // Tests raw bytes, so each byte of a multi-byte character falls outside the ranges and
        // fails the text. An empty text passes, so a caller that needs content has to test for it
        // separately.
        for (const auto* c = text.toRawUTF8(); *c != 0; ++c)
            if (! ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '+'
                   || *c == '.' || *c == '/' || *c == '='))
                return false;

        return true;
    }

    //==============================================================================
    // Reader
    std::optional<int> integer (const juce::XmlElement& element, const char* name, int min, int max)
    {
        return parseIntegerAttribute (element, name, min, max);
    }

    // Upper-case digits are refused, which leaves one spelling per value. Asset ids depend on
    // that, as they are compared and ordered as strings.
    bool isHexText (const juce::String& text, int length)
    {
        return text.length() == length && text.containsOnly ("0123456789abcdef");
    }

    // Reads back what sampleRateBitsText writes: the 64 bits of the double as hex digits, so no
    // precision is lost to decimal text. "40e5888000000000" gives 44100.0.
    std::optional<double> parseSampleRateBits (const juce::String& text)
    {
        if (! isHexText (text, 16))
            return std::nullopt;

        const auto bits = static_cast<std::uint64_t> (text.getHexValue64());

        // Read as an unsigned number, 0 is the double zero and 0x7fefffffffffffff the largest
        // finite double. Infinity, NaN and negative values all lie above that, so one range test
        // leaves just positive finite rates, and readAsset can divide by the result.
        if (bits < 1 || bits > 0x7fefffffffffffffull)
            return std::nullopt;

        return std::bit_cast<double> (bits);
    }

    bool readMacros (const juce::XmlElement& matrix, ParsedState& state)
    {
        // Owns the characters that namePointers refers to. The strings must stay alive and
        // unchanged until the last use of those pointers.
        std::array<juce::String, 8> names;
        std::array<const char*, 8> namePointers {};

        for (int n = 0; n < 8; ++n)
        {
            names[static_cast<std::size_t> (n)] = modulationSourceAttributeName (n);
            namePointers[static_cast<std::size_t> (n)] = names[static_cast<std::size_t> (n)].toRawUTF8();
        }

        if (! hasOnlyAttributes (matrix, namePointers))
            return false;

        for (int n = 0; n < 8; ++n)
        {
            const auto value = integer (matrix, namePointers[static_cast<std::size_t> (n)], 0, 10000);

            if (! value)
                return false;

            // Basis points are hundredths of a percent, so the accepted range of 0 to 10000 is 0
            // to 100 percent.
            state.macroBasisPoints[static_cast<std::size_t> (n)] = *value;
        }

        return true;
    }

    // A hosted target needs a format, a parameter id and at least one means of identifying the
    // plugin. Both numeric ids may be zero if the identifier string is present. Display names are
    // not required.
    bool hasValidHostedIdentity (const SavedRoute& route)
    {
        return route.pluginFormat.isNotEmpty() && route.parameterStableId.isNotEmpty()
            && (route.pluginUniqueId != 0 || route.pluginDeprecatedUid != 0 || route.pluginIdentifier.isNotEmpty());
    }

    // Checks one ROUTE on its own; clashes with other routes are left to readRoutes. The limit on
    // `track` matters later, when sampleTrackRoutesAreValid indexes the tracks with it unchecked.
    std::optional<SavedRoute> readRoute (const juce::XmlElement& element, int schema, int trackCount)
    {
        // JUCE stores text as child elements too, so this also refuses a ROUTE with text in it.
        if (element.getFirstChildElement() != nullptr)
            return std::nullopt;

        SavedRoute route;
        const auto kind = element.getStringAttribute ("targetKind");

        if (! element.hasAttribute ("targetKind") || (kind != "TRACK" && kind != "HOSTED"))
            return std::nullopt;

        route.hosted = kind == "HOSTED";

        // Both kinds share the first six names. A track route adds one to make 7, a hosted route
        // adds nine to make 15, and the counts compared below must follow any change to these
        // lists.
        static constexpr const char* trackNames[] { "id", "source", "track", "amountBasisPoints", "targetKind", "bypassed",
                                                    "destination" };
        static constexpr const char* hostedNames[] { "id", "source", "track", "amountBasisPoints", "targetKind", "bypassed",
                                                     "parameterStableId", "parameterName", "pluginFormat", "pluginIdentifier",
                                                     "pluginUniqueId", "pluginDeprecatedUid", "pluginIsInstrument",
                                                     "pluginName", "pluginManufacturer" };

        const auto id = integer (element, "id", 1, std::numeric_limits<int>::max());
        const auto source = integer (element, "source", 0, 7);
        const auto track = integer (element, "track", 0, trackCount - 1);
        const auto amount = integer (element, "amountBasisPoints", -10000, 10000);
        const auto bypassed = integer (element, "bypassed", 0, 1);

        if (! id || ! source || ! track || ! amount || ! bypassed)
            return std::nullopt;

        route.id = *id;
        route.source = *source;
        route.track = *track;
        route.amountBasisPoints = *amount;
        route.bypassed = *bypassed != 0;

        if (! route.hosted)
        {
            // The two tests complement each other: a missing attribute leaves the count short, and
            // an unknown one is not in the list.
            if (element.getNumAttributes() != 7 || ! hasOnlyAttributes (element, trackNames))
                return std::nullopt;

            // The schema decides which tokens exist, so a state cannot use a destination newer
            // than the version it claims.
            const auto destination = parseModulationDestinationToken (element.getStringAttribute ("destination"), schema);

            if (! destination)
                return std::nullopt;

            route.destination = *destination;
            return route;
        }

        // getStringAttribute returns an empty string for an absent attribute, so a missing
        // parameterName or pluginName would go unnoticed below without the count.
        if (element.getNumAttributes() != 15 || ! hasOnlyAttributes (element, hostedNames))
            return std::nullopt;

        // The full int range is allowed because these ids are opaque and may be negative or zero.
        // hasValidHostedIdentity decides afterwards whether zero is acceptable.
        const auto uniqueId = integer (element, "pluginUniqueId", std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        const auto deprecatedUid = integer (element, "pluginDeprecatedUid", std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        const auto instrument = integer (element, "pluginIsInstrument", 0, 1);

        if (! uniqueId || ! deprecatedUid || ! instrument)
            return std::nullopt;

        route.parameterStableId = element.getStringAttribute ("parameterStableId");
        route.parameterName = element.getStringAttribute ("parameterName");
        route.pluginFormat = element.getStringAttribute ("pluginFormat");
        route.pluginIdentifier = element.getStringAttribute ("pluginIdentifier");
        route.pluginName = element.getStringAttribute ("pluginName");
        route.pluginManufacturer = element.getStringAttribute ("pluginManufacturer");
        route.pluginUniqueId = *uniqueId;
        route.pluginDeprecatedUid = *deprecatedUid;
        route.pluginIsInstrument = *instrument != 0;

        if (! hasValidHostedIdentity (route))
            return std::nullopt;

        return route;
    }

    bool readRoutes (const juce::XmlElement& matrix, int schema, int trackCount, ParsedState& state)
    {
        for (const auto* child = matrix.getFirstChildElement(); child != nullptr; child = child->getNextElement())
        {
            // The size is tested before the child is read, so exactly maximumRouteCount routes
            // pass and the next child refuses the state.
            if (! hasTag (*child, "ROUTE") || static_cast<int> (state.routes.size()) >= maximumRouteCount)
                return false;

            auto route = readRoute (*child, schema, trackCount);

            if (! route)
                return false;

            // Neither an id nor a binding may occur twice. Comparing with all earlier routes is
            // quadratic, but the limit above bounds it.
            for (const auto& earlier : state.routes)
                if (earlier.id == route->id || earlier.bindingsMatch (*route))
                    return false;

            state.routes.push_back (std::move (*route));
        }

        return true;
    }

    // Must run before the tracks are read, because readTrack checks audioOutput against the bus
    // count set here.
    bool readOutputs (const juce::XmlElement& outputs, ParsedState& state)
    {
        if (outputs.getNumAttributes() != 0)
            return false;

        int position = 0;

        // The indices have to be 1, 2, 3 and so on in document order. `position` serves as both
        // limits and as the expected value, and an empty optional also compares unequal, so a
        // rejected index fails the same test.
        for (const auto* child = outputs.getFirstChildElement(); child != nullptr; child = child->getNextElement())
        {
            ++position;

            if (! hasTag (*child, "OUTPUT") || child->getNumAttributes() != 1 || child->getFirstChildElement() != nullptr
                || integer (*child, "index", position, position) != position)
                return false;
        }

        // The first bus is implied and never listed, so two OUTPUT elements mean three buses and
        // an empty list means one.
        state.outputBusCount = position + 1;
        return true;
    }

    // Checks the description of an asset by itself. Whether it agrees with the actual sample is
    // settled in resolveAssets.
    std::optional<SavedAsset> readAsset (const juce::XmlElement& element)
    {
        static constexpr const char* names[] { "id", "bytes", "frames", "channels", "sampleRateBits" };

        if (! hasTag (element, "ASSET") || element.getFirstChildElement() != nullptr || element.getNumAttributes() != 5
            || ! hasOnlyAttributes (element, names))
            return std::nullopt;

        SavedAsset asset;
        asset.id = element.getStringAttribute ("id");
        const auto bytes = integer (element, "bytes", 1, static_cast<int> (SampleAsset::maxEncodedBytes));
        const auto frames = integer (element, "frames", 1, std::numeric_limits<int>::max());
        const auto channels = integer (element, "channels", 1, 2);
        const auto rate = parseSampleRateBits (element.getStringAttribute ("sampleRateBits"));

        if (! isHexText (asset.id, 64) || ! bytes || ! frames || ! channels || ! rate)
            return std::nullopt;

        asset.bytes = *bytes;
        asset.frames = *frames;
        asset.channels = *channels;
        asset.sampleRateHz = *rate;

        // The rate is known to be above zero here. The product is formed in 64 bits because
        // 2147483647 frames in two channels make 4294967294 samples, which an int cannot hold.
        if (static_cast<double> (asset.frames) / asset.sampleRateHz > SampleAsset::maxDurationSeconds
            || static_cast<std::int64_t> (asset.frames) * asset.channels > SampleAsset::maxDecodedSamples)
            return std::nullopt;

        return asset;
    }

    bool readSampleAssets (const juce::XmlElement& list, int trackCount, ParsedState& state)
    {
        // An empty list is refused, as the writer leaves the whole element out when there are no
        // assets.
        if (list.getNumAttributes() != 0 || list.getFirstChildElement() == nullptr)
            return false;

        std::int64_t totalBytes = 0, totalDecodedBytes = 0;

        for (const auto* child = list.getFirstChildElement(); child != nullptr; child = child->getNextElement())
        {
            // resolveAssets requires that a track uses each asset, so there can never be more
            // assets than tracks.
            if (static_cast<int> (state.assets.size()) >= trackCount)
                return false;

            auto asset = readAsset (*child);

            // Ids must rise strictly, which rules out duplicates and fixes one order.
            // collectAssets sorts with the same comparison, and the asset bytes follow the XML in
            // this order.
            if (! asset || (! state.assets.empty() && asset->id.compare (state.assets.back().id) <= 0))
                return false;

            totalBytes += asset->bytes;
            // Decoded size at four bytes per sample: 48000 frames in two channels come to 384000
            // bytes.
            totalDecodedBytes += static_cast<std::int64_t> (asset->frames) * asset->channels * 4;

            // Tested after each asset, so the totals cannot run far beyond the limits before the
            // list is refused.
            if (totalBytes > maximumTotalAssetBytes || totalDecodedBytes > maximumTotalDecodedAssetBytes)
                return false;

            state.assets.push_back (std::move (*asset));
        }

        return true;
    }

    // The root's mute and solo state with one bit per track, bit 0 for track 0. Sixteen bits are
    // used, so tracks from index 16 on have no place here.
    struct RootMasks
    {
        std::uint32_t muted = 0, soloed = 0;
    };

    // Fills the slot named by the element's index, so TRACK elements may come in any order. `seen`
    // and state.tracks must already have trackCount entries.
    bool readTrack (const juce::XmlElement& element, int schema, int trackCount, const RootMasks& masks, ParsedState& state,
                    std::vector<bool>& seen)
    {
        const auto index = integer (element, "index", 0, trackCount - 1);

        // Refuses a repeated index. As the number of TRACK elements equals trackCount, this also
        // means that no index is left out.
        if (! index || seen[static_cast<std::size_t> (*index)])
            return false;

        seen[static_cast<std::size_t> (*index)] = true;
        auto& track = state.tracks[static_cast<std::size_t> (*index)];
        const auto volume = integer (element, "volumeMilliDecibels", -24000, 24000);
        const auto pan = integer (element, "pan", -100, 100);

        if (! volume || ! pan)
            return false;

        track.volumeMilliDecibels = *volume;
        track.pan = *pan;
        // A mask of 5 marks tracks 0 and 2. The test for 16 comes first because later tracks have
        // no bit, and shifting a 32-bit value by 32 or more would be undefined.
        const auto maskBit = [&] (std::uint32_t mask) { return *index < 16 && ((mask >> *index) & 1u) != 0; };

        if (schema >= 29)
        {
            const auto muted = integer (element, "muted", 0, 1);
            const auto soloed = integer (element, "soloed", 0, 1);
            const auto output = integer (element, "audioOutput", 0, state.outputBusCount - 1);
            const auto channel = integer (element, "midiInputChannel", 0, 16);

            if (! muted || ! soloed || ! output || ! channel)
                return false;

            // From schema 29 on the flags of the first sixteen tracks are stored twice, here and
            // in the root masks. A state whose two copies disagree is refused, so there is no
            // question of which one wins.
            if (*index < 16 && ((*muted != 0) != maskBit (masks.muted) || (*soloed != 0) != maskBit (masks.soloed)))
                return false;

            // Bit 0 is muted and bit 1 soloed, so a track that is just soloed has the value 2.
            // appendTrackElement takes the flags apart in the same way.
            track.mixFlags = (*muted != 0 ? 1u : 0u) | (*soloed != 0 ? 2u : 0u);
            track.audioOutput = *output;
            track.midiInputChannel = *channel;
        }
        else
        {
            // Attributes that arrived with schema 29 must not appear in an older state.
            for (const auto* name : { "muted", "soloed", "audioOutput", "midiInputChannel" })
                if (element.hasAttribute (name))
                    return false;

            // Older states carry these flags in the root masks alone. Their tracks go to output 0,
            // and the MIDI channel follows the index: track 0 gets channel 1, track 15 channel 16.
            track.mixFlags = (maskBit (masks.muted) ? 1u : 0u) | (maskBit (masks.soloed) ? 2u : 0u);
            track.audioOutput = 0;
            track.midiInputChannel = *index < 16 ? *index + 1 : 0;
        }

        // The remaining track data is checked by the engine. Its error text is not passed on; the
        // caller just learns that the state was refused.
        juce::String error;
        auto engineState = TrackEngine::validateRestoreState (element, schema, error);

        if (! engineState)
            return false;

        track.engineState = std::move (*engineState);
        return true;
    }

    // Reads the root's own values before any child is interpreted. `state` may be partly filled
    // when this fails, so the caller must discard it then.
    bool readRootAttributes (const juce::XmlElement& root, int childCount, ParsedState& state, int& trackCount, RootMasks& masks)
    {
        static constexpr const char* names[] { "schemaVersion", "trackCount", "clickGuardMicroseconds", "outputGainMilliDecibels",
                                               "mutedTracks", "soloedTracks", "hostUndoRevision", "selectedScale", "playMode",
                                               "play" };

        if (! hasOnlyAttributes (root, names))
            return false;

        // Comes first because several limits below depend on the schema.
        const auto schema = integer (root, "schemaVersion", oldestSchemaVersion, schemaVersion);

        if (! schema)
            return false;

        state.schemaVersion = *schema;
        // Every track is a child element, so a count above childCount cannot be right, and the
        // later allocation stays in proportion to the document. The max keeps the range valid for
        // a root without children, which the comparison below then refuses. The exact match with
        // the TRACK elements is made in readStateXml.
        const auto count = integer (root, "trackCount", 1, std::max (1, childCount));
        const auto gain = integer (root, "outputGainMilliDecibels", -60000, 0);
        const auto muted = integer (root, "mutedTracks", 0, 65535);
        const auto soloed = integer (root, "soloedTracks", 0, 65535);
        const auto scale = integer (root, "selectedScale", 0, 192);

        if (! count || ! gain || ! muted || ! soloed || ! scale || *count > childCount || (*schema < 29 && *count > 16))
            return false;

        // Checked when present, but not kept: ParsedState gets no value from it, and
        // createRootElement writes a constant.
        if (root.hasAttribute ("clickGuardMicroseconds") && ! integer (root, "clickGuardMicroseconds", 0, 100000))
            return false;

        if (root.hasAttribute ("hostUndoRevision"))
        {
            const auto revision = integer (root, "hostUndoRevision", 0, 65535);

            if (! revision)
                return false;

            state.hostUndoRevision = *revision;
        }

        // playMode is required from schema 39 on, while play may be absent even then, in which
        // case state.play keeps its initial value. In older states neither may appear.
        if (*schema < 39)
        {
            if (root.hasAttribute ("playMode") || root.hasAttribute ("play"))
                return false;
        }
        else
        {
            const auto mode = integer (root, "playMode", 0, 1);

            if (! mode)
                return false;

            state.playMode = *mode;

            if (root.hasAttribute ("play"))
            {
                const auto play = integer (root, "play", 0, 1);

                if (! play)
                    return false;

                state.play = *play != 0;
            }
        }

        // The bits that belong to no track. With 5 tracks, (1 << 5) - 1 is 31, so bits 5 and up
        // are set, and a mask of 32 is refused. From 16 tracks on there is nothing to test, as the
        // masks were already limited to 65535.
        const auto highBits = *count >= 16 ? 0u : ~((1u << *count) - 1u);

        if ((static_cast<std::uint32_t> (*muted) & highBits) != 0 || (static_cast<std::uint32_t> (*soloed) & highBits) != 0)
            return false;

        trackCount = *count;
        masks = { static_cast<std::uint32_t> (*muted), static_cast<std::uint32_t> (*soloed) };
        state.outputGainMilliDecibels = *gain;
        state.selectedScale = *scale;
        return true;
    }

    // Destinations from START to FADEOUT are accepted just for sample tracks. This needs both the
    // routes and the tracks' engine state, so it runs after both have been read.
    bool sampleTrackRoutesAreValid (const ParsedState& state)
    {
        for (const auto& route : state.routes)
            if (! route.hosted && route.destination >= startDestination && route.destination <= fadeOutDestination
                && ! state.tracks[static_cast<std::size_t> (route.track)].engineState.sampleTrack)
                return false;

        return true;
    }
} // namespace

//==============================================================================
bool SavedRoute::bindingsMatch (const SavedRoute& other) const noexcept
{
    // Two routes match when they connect the same source to the same target on the same track. Id,
    // amount and bypass do not count: source 0 to PAN on track 1 with amounts 500 and -500 is one
    // binding given twice.
    if (source != other.source || track != other.track || hosted != other.hosted)
        return false;

    if (! hosted)
        return destination == other.destination;

    // The parameter, plugin and manufacturer names are left out on purpose of the comparison: they
    // describe the target but do not identify it.
    return pluginFormat == other.pluginFormat && pluginIsInstrument == other.pluginIsInstrument
        && pluginIdentifier == other.pluginIdentifier && pluginDeprecatedUid == other.pluginDeprecatedUid
        && pluginUniqueId == other.pluginUniqueId && parameterStableId == other.parameterStableId;
}

std::optional<Framing> readFraming (const void* data, std::uint64_t sizeBytes) noexcept
{
    // Eight header bytes and the zero byte are the least a blob can have, so anything up to 8 is
    // too short. This also makes the header reads below valid.
    if (data == nullptr || sizeBytes <= 8)
        return std::nullopt;

    const auto* bytes = static_cast<const std::uint8_t*> (data);

    if (readLittleEndian32 (bytes) != magic)
        return std::nullopt;

    // Widened to 64 bits before the addition. In 32 bits, a length of 0xffffffff plus 9 would wrap
    // to 8 and pass the size test.
    const std::uint64_t length = readLittleEndian32 (bytes + 4);

    // The size is compared first, so the terminator is read only when it lies inside the data.
    // With 100 bytes of XML it sits at offset 108 and the asset bytes start at 109.
    if (length == 0 || 9 + length > sizeBytes || bytes[8 + length] != 0)
        return std::nullopt;

    return Framing { length, 9 + length };
}

// The framing must come from readFraming on the same data, because its length is used here without
// another check. Returns null for text that is refused here or that the parser cannot read.
std::unique_ptr<juce::XmlElement> parseXml (const void* data, const Framing& framing)
{
    const auto* text = static_cast<const char*> (data) + 8;
    const auto size = static_cast<std::size_t> (framing.xmlBytes);

    // The three tests go from the simplest to the most detailed. A zero byte inside the text would
    // make the parser stop earlier than the scan, so it is excluded first.
    if (std::memchr (text, 0, size) != nullptr || ! isStrictUtf8 (text, size)
        || ! isSafeXmlText (text, size))
        return nullptr;

    juce::XmlDocument document (juce::String::fromUTF8 (text, static_cast<int> (size)));
    return document.getDocumentElement();
}

// Works in two passes, since the children may come in any order but depend on each other: the
// first sorts them by tag, the second reads them in the order their checks need.
std::optional<ParsedState> readStateXml (const juce::XmlElement& root)
{
    if (! hasTag (root, "QUENOVA_SEQUENCER_STATE"))
        return std::nullopt;

    ParsedState state;
    int trackCount = 0;
    RootMasks masks;

    if (! readRootAttributes (root, root.getNumChildElements(), state, trackCount, masks))
        return std::nullopt;

    const auto schema = state.schemaVersion;
    const juce::XmlElement* matrix = nullptr;
    const juce::XmlElement* outputs = nullptr;
    const juce::XmlElement* sampleAssets = nullptr;
    int trackElements = 0;

    for (const auto* child = root.getFirstChildElement(); child != nullptr; child = child->getNextElement())
    {
        // Stores the element in its slot once. A second element with the same tag finds the slot
        // taken and refuses the state.
        const auto take = [] (const juce::XmlElement*& slot, const juce::XmlElement* element)
        {
            if (slot != nullptr)
                return false;

            slot = element;
            return true;
        };

        if (hasTag (*child, "MODULATION_MATRIX"))
        {
            if (! take (matrix, child))
                return std::nullopt;
        }
        else if (hasTag (*child, "OUTPUTS"))
        {
            if (schema < 29 || ! take (outputs, child))
                return std::nullopt;
        }
        else if (hasTag (*child, "SAMPLE_ASSETS"))
        {
            if (schema < 26 || ! take (sampleAssets, child))
                return std::nullopt;
        }
        else if (hasTag (*child, "TRACK"))
        {
            ++trackElements;
        }
        else
        {
            return std::nullopt;
        }
    }

    // The matrix is always required and OUTPUTS from schema 29 on, while SAMPLE_ASSETS stays
    // optional.
    if (matrix == nullptr || (schema >= 29 && outputs == nullptr) || trackElements != trackCount)
        return std::nullopt;

    // Has to come before the tracks, whose audioOutput is limited by the bus count found here.
    if (outputs != nullptr && ! readOutputs (*outputs, state))
        return std::nullopt;

    if (! readMacros (*matrix, state))
        return std::nullopt;

    // The count now equals the number of TRACK elements, and readTrack writes into these entries
    // by index.
    state.tracks.resize (static_cast<std::size_t> (trackCount));
    std::vector<bool> seen (static_cast<std::size_t> (trackCount), false);

    for (const auto* child = root.getFirstChildElement(); child != nullptr; child = child->getNextElement())
        if (hasTag (*child, "TRACK") && ! readTrack (*child, schema, trackCount, masks, state, seen))
            return std::nullopt;

    // Follows the tracks because the second test looks at whether the target of each route is a
    // sample track.
    if (! readRoutes (*matrix, schema, trackCount, state) || ! sampleTrackRoutesAreValid (state))
        return std::nullopt;

    if (sampleAssets != nullptr && ! readSampleAssets (*sampleAssets, trackCount, state))
        return std::nullopt;

    return state;
}

// Connects the saved asset descriptions to real samples. With imageAssets they are looked up by id
// and no asset bytes are expected in the data; without it, each is taken from the bytes after the
// XML, in list order. On success the result has the order of state.assets, and the tracks share
// its pointers.
std::optional<AssetList> resolveAssets (ParsedState& state, const void* data, std::uint64_t sizeBytes, const Framing& framing,
                                        const AssetList* imageAssets, const LoadedAssetLookup& loadedAssets)
{
    AssetList restored;
    auto position = framing.assetDataOffset;
    const auto* bytes = static_cast<const std::uint8_t*> (data);

    for (const auto& saved : state.assets)
    {
        std::shared_ptr<const SampleAsset> asset;

        if (imageAssets != nullptr)
        {
            for (const auto& candidate : *imageAssets)
                if (candidate != nullptr && candidate->getId() == saved.id)
                    asset = candidate;
        }
        else
        {
            const auto length = static_cast<std::uint64_t> (saved.bytes);

            // `position` never exceeds sizeBytes: readFraming ensures it for the start, and it
            // advances only after this test. The subtraction therefore cannot wrap, as an addition
            // on the left might.
            if (sizeBytes - position < length)
                return std::nullopt;

            const auto* start = bytes + position;
            auto id = contentId (start, static_cast<std::size_t> (length));

            // The bytes are hashed before the look-up, so an already loaded asset stands in just
            // for data that really has its id.
            if (id != saved.id)
                return std::nullopt;

            // The look-up is optional and may find nothing. A hit saves decoding the sample again.
            if (loadedAssets)
                asset = loadedAssets (saved.id);

            if (asset == nullptr)
            {
                SampleAsset::LoadLimits limits;
                limits.encodedBytesRemaining = SampleAsset::maxEncodedBytes;
                limits.decodedBytesRemaining = SampleAsset::defaultDecodedBudgetBytes;

                // Hashed just above: the asset takes its own copy of the bytes, which it saves
                // again, and nothing reads them a second time.
                asset = SampleAsset::loadFromHashedData (juce::MemoryBlock (start, static_cast<std::size_t> (length)),
                                                         std::move (id), "Sample", limits).asset;
            }

            position += length;
        }

        // Null means that the image had no such asset or that loading failed. Otherwise the sample
        // must agree with its description. The rate can be compared exactly because it was saved
        // as bits, not as decimal text.
        if (asset == nullptr || asset->getEncodedSizeBytes() != saved.bytes || asset->getNumFrames() != saved.frames
            || asset->getNumChannels() != saved.channels || asset->getSampleRateHz() != saved.sampleRateHz)
            return std::nullopt;

        restored.push_back (std::move (asset));
    }

    // All data has to be accounted for. With imageAssets `position` has not moved, so the blob
    // must end right after the zero byte.
    if (position != sizeBytes)
        return std::nullopt;

    // Runs parallel to `restored` and marks the assets that at least one track refers to.
    std::vector<bool> used (restored.size(), false);

    for (auto& track : state.tracks)
    {
        auto& engineState = track.engineState;

        // A sample track may have no sample, which leaves its asset pointer as it is.
        if (! engineState.sampleTrack || engineState.sampleAssetId.isEmpty())
            continue;

        const auto found = std::find_if (restored.begin(), restored.end(),
                                         [&] (const auto& asset) { return asset->getId() == engineState.sampleAssetId; });

        if (found == restored.end())
            return std::nullopt;

        // Tracks with the same id end up sharing one asset.
        engineState.sampleAsset = *found;
        used[static_cast<std::size_t> (found - restored.begin())] = true;
    }

    // An asset that no track uses refuses the state, just as an id without an asset does.
    if (std::find (used.begin(), used.end(), false) != used.end())
        return std::nullopt;

    return restored;
}

//==============================================================================
std::unique_ptr<juce::XmlElement> createRootElement (const RootValues& values)
{
    auto root = std::make_unique<juce::XmlElement> ("QUENOVA_SEQUENCER_STATE");
    // Always written in the current schema, whatever version a state was loaded from.
    root->setAttribute ("schemaVersion", schemaVersion);
    root->setAttribute ("trackCount", values.trackCount);
    root->setAttribute ("clickGuardMicroseconds", 10000);
    root->setAttribute ("outputGainMilliDecibels", values.outputGainMilliDecibels);
    // The masks have room for sixteen tracks. The flags of later tracks are stored in their TRACK
    // elements alone.
    root->setAttribute ("mutedTracks", static_cast<int> (values.mutedTracks & 0xffffu));
    root->setAttribute ("soloedTracks", static_cast<int> (values.soloedTracks & 0xffffu));
    root->setAttribute ("hostUndoRevision", values.hostUndoRevision);
    root->setAttribute ("selectedScale", values.selectedScale);
    root->setAttribute ("playMode", values.playMode);

    // Left out when there is no value, which the reader accepts.
    if (values.play)
        root->setAttribute ("play", *values.play ? 1 : 0);

    auto* matrix = root->createNewChildElement ("MODULATION_MATRIX");

    for (int n = 0; n < 8; ++n)
        matrix->setAttribute (modulationSourceAttributeName (n), values.macroBasisPoints[static_cast<std::size_t> (n)]);

    for (const auto& route : values.routes)
    {
        auto* element = matrix->createNewChildElement ("ROUTE");
        element->setAttribute ("id", route.id);
        element->setAttribute ("source", route.source);
        element->setAttribute ("track", route.track);
        element->setAttribute ("amountBasisPoints", route.amountBasisPoints);
        element->setAttribute ("targetKind", route.hosted ? "HOSTED" : "TRACK");
        element->setAttribute ("bypassed", route.bypassed ? 1 : 0);

        if (! route.hosted)
        {
            element->setAttribute ("destination", modulationDestinationToken (route.destination));
            continue;
        }

        element->setAttribute ("parameterStableId", route.parameterStableId);
        element->setAttribute ("parameterName", route.parameterName);
        element->setAttribute ("pluginFormat", route.pluginFormat);
        element->setAttribute ("pluginIdentifier", route.pluginIdentifier);
        element->setAttribute ("pluginUniqueId", route.pluginUniqueId);
        element->setAttribute ("pluginDeprecatedUid", route.pluginDeprecatedUid);
        element->setAttribute ("pluginIsInstrument", route.pluginIsInstrument ? 1 : 0);
        element->setAttribute ("pluginName", route.pluginName);
        element->setAttribute ("pluginManufacturer", route.pluginManufacturer);
    }

    // Created even when it stays empty, because the reader requires it from schema 29 on.
    auto* outputs = root->createNewChildElement ("OUTPUTS");

    // Starts at 1 because the first bus is implied. Three wanted buses write the indices 1 and 2,
    // from which readOutputs arrives at 3 again.
    for (int i = 1; i < values.wantedOutputBusCount; ++i)
        outputs->createNewChildElement ("OUTPUT")->setAttribute ("index", i);

    return root;
}

juce::XmlElement& appendTrackElement (juce::XmlElement& root, int index, const SavedTrack& values)
{
    // The root owns the new element. The reference returned lets the caller add the engine's data
    // to it and is valid as long as the root keeps that child.
    auto* track = root.createNewChildElement ("TRACK");
    track->setAttribute ("index", index);
    // For the first sixteen tracks these two must agree with the masks given to createRootElement,
    // or the reader refuses the state.
    track->setAttribute ("muted", (values.mixFlags & 1u) != 0 ? 1 : 0);
    track->setAttribute ("soloed", (values.mixFlags & 2u) != 0 ? 1 : 0);
    track->setAttribute ("audioOutput", values.audioOutput);
    track->setAttribute ("midiInputChannel", values.midiInputChannel);
    track->setAttribute ("volumeMilliDecibels", values.volumeMilliDecibels);
    track->setAttribute ("pan", values.pan);
    return *track;
}

// Reduces the list to one entry per id and drops empty entries: A, null, B, A becomes A, B.
AssetList collectAssets (const AssetList& perTrack)
{
    AssetList assets;

    for (const auto& asset : perTrack)
        if (asset != nullptr
            && std::none_of (assets.begin(), assets.end(), [&] (const auto& known) { return known->getId() == asset->getId(); }))
            assets.push_back (asset);

    // readSampleAssets demands this ascending order, and the asset bytes are written in it too.
    std::sort (assets.begin(), assets.end(), [] (const auto& a, const auto& b) { return a->getId().compare (b->getId()) < 0; });
    return assets;
}

void appendSampleAssets (juce::XmlElement& root, const AssetList& sortedAssets)
{
    // The reader refuses an empty list, so none is written.
    if (sortedAssets.empty())
        return;

    auto* list = root.createNewChildElement ("SAMPLE_ASSETS");

    for (const auto& asset : sortedAssets)
    {
        auto* element = list->createNewChildElement ("ASSET");
        element->setAttribute ("id", asset->getId());
        element->setAttribute ("bytes", juce::String (asset->getEncodedSizeBytes()));
        element->setAttribute ("frames", asset->getNumFrames());
        element->setAttribute ("channels", asset->getNumChannels());
        element->setAttribute ("sampleRateBits", sampleRateBitsText (asset->getSampleRateHz()));
    }
}

// With appendAssetBytes set, sortedAssets must be the list given to appendSampleAssets, in the
// same order. The reader finds each asset's bytes only by adding up the sizes listed before it.
void writeBlob (const juce::XmlElement& root, const AssetList& sortedAssets, bool appendAssetBytes, juce::MemoryBlock& destination)
{
    const auto text = root.toString (juce::XmlElement::TextFormat().singleLine());
    const auto textBytes = text.getNumBytesAsUTF8();
    // Eight header bytes, the text and its zero byte, which getNumBytesAsUTF8 does not count.
    std::size_t total = 9 + textBytes;

    if (appendAssetBytes)
        for (const auto& asset : sortedAssets)
            total += asset->getEncodedBytes().getSize();

    // The new space is not cleared, so the code below has to write every one of the `total` bytes.
    destination.setSize (total, false);
    auto* out = static_cast<std::uint8_t*> (destination.getData());
    const auto length = static_cast<std::uint32_t> (textBytes);

    // Lowest byte first, as readLittleEndian32 expects: a length of 513 becomes 01 02 00 00.
    for (int i = 0; i < 4; ++i)
    {
        out[i] = static_cast<std::uint8_t> (magic >> (8 * i));
        out[4 + i] = static_cast<std::uint8_t> (length >> (8 * i));
    }

    std::memcpy (out + 8, text.toRawUTF8(), textBytes);
    out[8 + textBytes] = 0;
    auto position = 9 + textBytes;

    if (appendAssetBytes)
    {
        for (const auto& asset : sortedAssets)
        {
            const auto& encoded = asset->getEncodedBytes();

            // An empty block may have no data pointer, and memcpy must not be given null even for
            // zero bytes.
            if (encoded.getSize() > 0)
                std::memcpy (out + position, encoded.getData(), encoded.getSize());

            position += encoded.getSize();
        }
    }
}

// Writes the same layout, but copies the deferred texts straight into the output instead of
// running them through the XML writer. The matching CHILD_STATE elements must hold an empty text
// in the tree, and deferredTexts must be in document order, since the two are paired by position.
void writeBlob (juce::XmlElement& root, const std::vector<TrackEngine::DeferredChildStateText>& deferredTexts,
                const AssetList& sortedAssets, bool appendAssetBytes, juce::MemoryBlock& destination)
{
    const auto text = root.toString (juce::XmlElement::TextFormat().singleLine());
    // A view into `text`, which has to stay alive and unchanged until the last append.
    const std::string_view document (text.toRawUTF8(), text.getNumBytesAsUTF8());

    // A literal '<' is never inside an attribute value or a text in the writer's output, so
    // these are exactly the CHILD_STATE elements, in document order.
    constexpr std::string_view openTag = "<CHILD_STATE>", emptyElement = "<CHILD_STATE></CHILD_STATE>";
    std::vector<std::size_t> insertAt;
    insertAt.reserve (deferredTexts.size());

    // An element with an empty text child is written as this pair of tags, while one without
    // children closes itself and is not found. The insertion point lies behind the opening tag: a
    // match at 100 gives 113.
    for (auto found = document.find (emptyElement); found != std::string_view::npos;
         found = document.find (emptyElement, found + emptyElement.size()))
        insertAt.push_back (found + openTag.size());

    std::size_t deferredBytes = 0;

    for (const auto& deferred : deferredTexts)
    {
        // The framework's base64 alphabet: letters, digits, '+' and '.'.
        jassert (isUnescapedXmlText (deferred.text));
        deferredBytes += deferred.text.getNumBytesAsUTF8();
    }

    if (insertAt.size() != deferredTexts.size())
    {
        // Not the document this writer expects: let the XML writer place and escape the texts.
        for (const auto& deferred : deferredTexts)
            if (deferred.element != nullptr)
                deferred.element->setText (deferred.text);

        // The tree now holds the texts itself, so the plain writer produces the complete document.
        // They stay in the tree afterwards.
        writeBlob (root, sortedAssets, appendAssetBytes, destination);
        return;
    }

    const auto textBytes = document.size() + deferredBytes;
    std::size_t total = 9 + textBytes;

    if (appendAssetBytes)
        for (const auto& asset : sortedAssets)
            total += asset->getEncodedBytes().getSize();

    destination.setSize (total, false);
    auto* out = static_cast<char*> (destination.getData());
    const auto length = static_cast<std::uint32_t> (textBytes);

    for (int i = 0; i < 4; ++i)
    {
        out[i] = static_cast<char> (static_cast<std::uint8_t> (magic >> (8 * i)));
        out[4 + i] = static_cast<char> (static_cast<std::uint8_t> (length >> (8 * i)));
    }

    auto position = std::size_t { 8 };
    std::size_t copiedUpTo = 0;

    // Copies to the current position and moves it on. A count of zero skips the memcpy, whose
    // source might then be null.
    const auto append = [&] (const char* bytes, std::size_t count)
    {
        if (count > 0)
            std::memcpy (out + position, bytes, count);

        position += count;
    };

    // Alternates between a stretch of the document and a deferred text. For a document of 300
    // bytes with one insertion at 113 and a text of 40, it copies bytes 0 to 112, then the 40, and
    // the final append adds the other 187, making 340.
    for (std::size_t i = 0; i < insertAt.size(); ++i)
    {
        append (document.data() + copiedUpTo, insertAt[i] - copiedUpTo);
        copiedUpTo = insertAt[i];
        const auto& deferred = deferredTexts[i].text;
        append (deferred.toRawUTF8(), deferred.getNumBytesAsUTF8());
    }

    append (document.data() + copiedUpTo, document.size() - copiedUpTo);
    // At this point `position` is 8 + textBytes, the place where readFraming looks for the
    // terminator. The asset bytes follow directly.
    out[position++] = 0;

    if (appendAssetBytes)
        for (const auto& asset : sortedAssets)
            append (static_cast<const char*> (asset->getEncodedBytes().getData()), asset->getEncodedBytes().getSize());
}

std::vector<TrackEngine::DeferredChildStateText> takeChildStateTexts (juce::XmlElement& root)
{
    // Only a CHILD_STATE that holds one non-empty text the writer would copy unchanged gives its
    // text up: anything else is left for the writer. Tags are compared exactly, as the deferred
    // writer finds them (and a by-name look-up asserts on another letter case).
    std::vector<TrackEngine::DeferredChildStateText> texts;

    // Looks at the children of each child of the root, so a CHILD_STATE at another depth keeps its
    // text. Walking in document order gives the list the order that the deferred writer relies on.
    for (auto* track : root.getChildIterator())
    {
        for (auto* childState : track->getChildIterator())
        {
            if (childState->getTagName() != "CHILD_STATE" || childState->getNumChildElements() != 1)
                continue;

            auto* text = childState->getFirstChildElement();

            if (text->isTextElement() && text->getText().isNotEmpty() && isUnescapedXmlText (text->getText()))
            {
                texts.push_back ({ text, text->getText() });
                // Empties the text element but leaves it in place, so that the writer still emits
                // an opening and a closing tag to insert between. The stored pointer remains
                // usable as long as the tree keeps its nodes.
                text->setText ({});
            }
        }
    }

    return texts;
}

void putBackChildStateTexts (const std::vector<TrackEngine::DeferredChildStateText>& texts)
{
    // A shared string each, not a copy.
    for (const auto& taken : texts)
        taken.element->setText (taken.text);
}

// Changes the tree for the duration of the write and restores its texts before returning. No asset
// bytes are written, so the blob ends with the zero byte.
void writeBlobKeepingChildStateTexts (juce::XmlElement& root, juce::MemoryBlock& destination)
{
    const auto texts = takeChildStateTexts (root);

    if (texts.empty())
    {
        writeBlob (root, {}, false, destination);
        return;
    }

    writeBlob (root, texts, {}, false, destination);
    // Has to follow the write, which needs the emptied elements. If that write fell back to the
    // XML writer, this merely sets the same texts again.
    putBackChildStateTexts (texts);
}

// Copies the blob up to and including the zero byte and keeps the samples as shared pointers, so
// their encoded bytes are not duplicated. For writeTo to reproduce the blob, the assets must be in
// the order in which it stored them.
BlobParts BlobParts::fromBlob (const void* data, const Framing& framing, AssetList assets)
{
    return { juce::MemoryBlock (data, static_cast<std::size_t> (framing.assetDataOffset)), std::move (assets) };
}

// Adds up the sizes in 64 bits. The entries must not be null, here or in writeTo.
std::uint64_t BlobParts::getTotalSize() const noexcept
{
    std::uint64_t total = head.getSize();

    for (const auto& asset : assets)
        total += asset->getEncodedBytes().getSize();

    return total;
}

void BlobParts::writeTo (juce::MemoryBlock& destination) const
{
    // Sized exactly and not cleared: the head and the asset bytes together fill it.
    destination.setSize (static_cast<std::size_t> (getTotalSize()), false);
    auto* out = static_cast<char*> (destination.getData());

    if (head.getSize() > 0)
        std::memcpy (out, head.getData(), head.getSize());

    auto position = head.getSize();

    for (const auto& asset : assets)
    {
        const auto& encoded = asset->getEncodedBytes();

        if (encoded.getSize() > 0)
            std::memcpy (out + position, encoded.getData(), encoded.getSize());

        position += encoded.getSize();
    }
}

//==============================================================================
juce::String modulationSourceAttributeName (int macroIndex)
{
    // The index counts from 0 and the name from 1, padded to two digits: index 0 gives
    // source01BasisPoints and index 7 source08BasisPoints. Reader and writer both take the names
    // from here.
    return "source" + juce::String (macroIndex + 1).paddedLeft ('0', 2) + "BasisPoints";
}

std::optional<int> parseModulationDestinationToken (const juce::String& token, int schema)
{
    // A known token that is too new for the schema gives none, just like an unknown one.
    // PROBABILITY yields 12 in schema 35 and nothing in 34.
    for (int d = 0; d < destinationCount; ++d)
        if (token == destinationTokens[d])
            return schema >= destinationSchemas[d] ? std::optional<int> (d) : std::nullopt;

    return std::nullopt;
}

const char* modulationDestinationToken (int destination) noexcept
{
    // A number out of range gives an empty string, which parseModulationDestinationToken does not
    // accept as a token.
    return destination >= 0 && destination < destinationCount ? destinationTokens[destination] : "";
}

juce::String sampleRateBitsText (double sampleRateHz)
{
    // The counterpart of parseSampleRateBits: 44100.0 becomes "40e5888000000000". The padding
    // matters for values with leading zero digits, because the reader insists on 16 characters.
    return juce::String::toHexString (static_cast<juce::int64> (std::bit_cast<std::uint64_t> (sampleRateHz))).paddedLeft ('0', 16);
}

std::int32_t scaledRoundHalfAwayFromZero (double value, double scale) noexcept
{
    // std::round takes halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
    const auto scaled = std::round (value * scale);

    // Converting NaN or infinity to an integer is undefined, so both give 0.
    if (! std::isfinite (scaled))
        return 0;

    // A finite result beyond the range stops at the nearest limit: 3000000000 becomes 2147483647.
    // A double represents both limits exactly, so the conversion after the clamp cannot overflow.
    return static_cast<std::int32_t> (std::clamp (scaled, static_cast<double> (std::numeric_limits<std::int32_t>::min()),
                                                  static_cast<double> (std::numeric_limits<std::int32_t>::max())));
}

juce::String contentId (const void* data, std::size_t sizeBytes)
{
    // resolveAssets compares this result with the ids stored in saved states, so a different hash
    // or text form would make existing blobs with embedded assets unreadable.
    return SampleAsset::computeContentId (data, sizeBytes);
}
} // namespace quenova::pluginState
