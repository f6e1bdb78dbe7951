/*
 * Times ModulationMatrixPanel::refresh when no route has changed since the refresh before it. The
 * bench state builds a processor, gives each track a pair of stub instruments, and adds routes
 * aimed at parameters picked from the track's hosted catalogue. It then sizes the panel and
 * refreshes it once, so the first build of the rows falls outside the timing. The benchmark checks
 * the row count before its loop, because a partly filled list would give a flattering time.
 */
#include "processor/PluginProcessorTestAccess.h"
#include "support/StubPluginInstance.h"
#include "ui/kit/LookAndFeel.h"
#include "ui/kit/UiHelpers.h"
#include "ui/modulation/ModulationMatrixPanel.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

// The matrix view's tick with the route list full: 128 hosted routes spread over sixteen tracks
// whose instruments list 2,000 parameters each. Target: a refresh that changes no route (the
// editor's tick while the view shows) under 2 ms.

namespace
{
using namespace quenova;

constexpr int matrixBenchTrackCount = 16;
constexpr int matrixBenchParameterCount = 2000;
constexpr int matrixBenchRoutesPerTrack = 8;

/** An instrument with many automatable parameters, each with its own stable ID. */
class ManyParameterInstrument final : public test::StubPluginInstance
{
public:
    // The ID and name are built once from the index, so index 7 gives "p7" and "Parameter 7", and
    // no two parameters of an instrument share an ID. The value is atomic because a host may read
    // and write parameters from different threads.
    class Parameter final : public juce::HostedAudioProcessorParameter
    {
    public:
        explicit Parameter (int index) : id ("p" + juce::String (index)), name ("Parameter " + juce::String (index)) {}

        juce::String getParameterID() const override { return id; }
        float getValue() const override { return value.load(); }
        void setValue (float newValue) override { value.store (newValue); }
        float getDefaultValue() const override { return 0.5f; }
        juce::String getName (int maximumLength) const override { return name.substring (0, maximumLength); }
        juce::String getLabel() const override { return {}; }
        float getValueForText (const juce::String& text) const override { return text.getFloatValue(); }

    private:
        const juce::String id, name;
        std::atomic<float> value { 0.5f };
    };

    ManyParameterInstrument() : StubPluginInstance (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
        for (int index = 0; index < matrixBenchParameterCount; ++index)
            addHostedParameter (std::make_unique<Parameter> (index));
    }

    // Static, so the setup can hand over the description without an instance;
    // fillInPluginDescription returns the same one, which keeps the two in agreement.
    static juce::PluginDescription describe()
    {
        juce::PluginDescription description;
        description.name = "Many Parameters";
        description.pluginFormatName = "Test";
        description.fileOrIdentifier = "many-parameters";
        description.uniqueId = 2000;
        description.isInstrument = true;
        description.numOutputChannels = 2;
        return description;
    }

    void fillInPluginDescription (juce::PluginDescription& description) const override { description = describe(); }
    const juce::String getName() const override { return "Many Parameters"; }
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.clear(); }
};

struct ModulationMatrixBenchState
{
    ModulationMatrixBenchState()
    {
        // Starts at 1 because the processor is expected to hold one track already; each new track
        // goes after the last.
        for (int track = 1; track < matrixBenchTrackCount; ++track)
            processor.insertTrackAfter (track - 1, false);

        // Runs on across tracks, so route IDs stay unique over the whole list: 1 to 8 on the first
        // track, 9 to 16 on the second.
        std::int32_t id = 1;

        for (int track = 0; track < processor.getTrackCount(); ++track)
        {
            auto& runtime = processor.getTrackRuntime (track)->engine->getHostedRuntime();
            runtime.installChildPairForTesting (std::make_unique<ManyParameterInstrument>(), std::make_unique<ManyParameterInstrument>(),
                                                ManyParameterInstrument::describe());
            const auto catalogue = processor.getHostedModulationCatalog (track);

            // A catalogue without a description adds no routes for its track, which the
            // benchmark's row check then reports.
            for (int n = 0; n < matrixBenchRoutesPerTrack && catalogue.description.has_value(); ++n)
            {
                // Spread over the list, so that a lookup by ID walks far.
                const auto& parameter = catalogue.parameters[catalogue.parameters.size() - 1 - static_cast<size_t> (n) * 200];
                ModulationRoute route;
                route.id = id++;
                route.source = static_cast<std::uint8_t> (n);
                route.track = track;
                route.amount = 0.5f;
                route.targetKind = ModulationTargetKind::hosted;
                route.hostedTarget = makeHostedParameterModulationTarget (*catalogue.description, parameter);
                PluginProcessorTestAccess::addRoute (processor, route);
            }
        }

        panel.setBounds (0, 0, 1600, 900);
        panel.refresh();
    }

    // Members are built in this order and destroyed in reverse: JUCE must be up before the
    // processor and panel exist and stay up until they are gone, and the panel refers to both the
    // processor and the look and feel.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    LookAndFeel lookAndFeel;
    PluginProcessor processor;
    ModulationMatrixPanel panel { processor, lookAndFeel };
};

void BM_ModulationMatrixRefreshFullHostedRoutes (benchmark::State& state)
{
    ModulationMatrixBenchState bench;

    // Expects 16 * 8 = 128 rows.
    if (bench.panel.getRows().size() != static_cast<size_t> (matrixBenchTrackCount * matrixBenchRoutesPerTrack))
    {
        state.SkipWithError ("the route list is not full");
        return;
    }

    for (auto _ : state)
    {
        // Nothing touches the routes between iterations, so each pass takes the unchanged path.
        bench.panel.refresh();
        benchmark::ClobberMemory();
    }

    state.counters["routes"] = static_cast<double> (bench.panel.getRows().size());
}
BENCHMARK (BM_ModulationMatrixRefreshFullHostedRoutes)->Unit (benchmark::kMicrosecond);
} // namespace
