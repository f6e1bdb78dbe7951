#include "model/SampleTestFixtures.h"
#include "processor/PluginProcessor.h"
#include "processor/PluginProcessorTestAccess.h"
#include "processor/PluginStateFormat.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

// libFuzzer target for the host's restore. After every input the plug-in either took the whole
// state (the reader accepts the input, and the state it now saves restores to itself) or its
// saved state is byte for byte what it was. QUENOVA_STATE_FUZZ_SEEDS=DIR writes the seed corpus:
// blobs the writer produces.

namespace
{
using namespace quenova;

struct Rig
{
    Rig()
    {
        auto sample = PluginProcessorTestAccess::appendTrack (*processor, true, 2);
        sample->engine->setSampleAsset (test::makeAsset ({ test::rampValues (96), test::rampValues (96, -1.0f) }, 48000),
                                        "ramp", {});
        sample->engine->setStepEnabled (3, true);
        sample->pan.store (25);
        processor->getTrackRuntime (0)->engine->setStepEnabled (1, true);
        processor->getStateInformation (baseline);
        current = baseline;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor>();
    juce::MemoryBlock baseline, current;
};

Rig* rig = nullptr;

juce::MemoryBlock save (PluginProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob;
}

void printDocument (const juce::MemoryBlock& blob)
{
    const auto framing = pluginState::readFraming (blob.getData(), blob.getSize());
    const auto xml = framing ? pluginState::parseXml (blob.getData(), *framing) : nullptr;
    std::fprintf (stderr, "%s\n", xml != nullptr ? xml->toString().toRawUTF8() : "(no document)");
}

bool readerAccepts (const std::uint8_t* data, std::size_t size)
{
    using namespace pluginState;
    const auto framing = readFraming (data, size);
    const auto xml = framing ? parseXml (data, *framing) : nullptr;
    auto state = xml != nullptr ? readStateXml (*xml) : std::nullopt;
    return state && resolveAssets (*state, data, size, *framing, nullptr, {}).has_value();
}

void writeSeed (const juce::File& folder, const char* name, const juce::MemoryBlock& blob)
{
    folder.getChildFile (name).replaceWithData (blob.getData(), blob.getSize());
}

void writeSeeds (const juce::File& folder)
{
    folder.createDirectory();
    writeSeed (folder, "host-save", rig->baseline);

    HistoryImage image;
    rig->processor->captureHistoryState (image);
    writeSeed (folder, "history-image", image.state);

    PluginProcessor plain;
    writeSeed (folder, "one-track", save (plain));

    const auto framing = pluginState::readFraming (rig->baseline.getData(), rig->baseline.getSize());
    auto root = pluginState::parseXml (rig->baseline.getData(), *framing);
    auto* route = root->getChildByName ("MODULATION_MATRIX")->createNewChildElement ("ROUTE");
    route->setAttribute ("id", 4);
    route->setAttribute ("source", 1);
    route->setAttribute ("track", 1);
    route->setAttribute ("amountBasisPoints", -2500);
    route->setAttribute ("targetKind", "TRACK");
    route->setAttribute ("bypassed", 0);
    route->setAttribute ("destination", "START");
    root->getChildByName ("OUTPUTS")->createNewChildElement ("OUTPUT")->setAttribute ("index", 1);
    juce::MemoryBlock routed;
    pluginState::writeBlob (*root, {}, false, routed);
    routed.append (static_cast<const char*> (rig->baseline.getData()) + framing->assetDataOffset,
                   rig->baseline.getSize() - static_cast<std::size_t> (framing->assetDataOffset));
    writeSeed (folder, "routes-and-outputs", routed);
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    rig = new Rig();

    if (const auto* folder = std::getenv ("QUENOVA_STATE_FUZZ_SEEDS"))
        writeSeeds (juce::File (juce::String (folder)));

    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > static_cast<std::size_t> (std::numeric_limits<int>::max()))
        return -1;

    auto& processor = *rig->processor;
    processor.setStateInformation (data, static_cast<int> (size));
    const auto after = save (processor);

    if (after != rig->current)
    {
        if (! readerAccepts (data, size))
        {
            std::fprintf (stderr, "the state changed although the reader refuses the input\n");
            std::abort();
        }

        processor.setStateInformation (after.getData(), static_cast<int> (after.getSize()));

        if (save (processor) != after)
        {
            std::fprintf (stderr, "the state taken from the input does not restore to itself\n");
            printDocument (after);
            printDocument (save (processor));
            std::abort();
        }

        // Back to the baseline; output buses are never removed, so the reference is what it saves now.
        processor.setStateInformation (rig->baseline.getData(), static_cast<int> (rig->baseline.getSize()));
        rig->current = save (processor);
    }

    // Restores post work to the message thread (child loads, notifications): serve what is
    // queued, up to a marker posted behind it. runDispatchLoopUntil alone sleeps a millisecond
    // whenever the queue is empty, which was half of every execution.
    bool served = false;
    juce::MessageManager::callAsync ([&served] { served = true; });
    while (! served)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (0);

    return 0;
}
