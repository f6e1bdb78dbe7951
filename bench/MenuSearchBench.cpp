#include "ui/kit/LookAndFeel.h"
#include "ui/kit/Menu.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

// One keystroke in the search field of a menu as large as a hosted synth's parameter list: the
// field's text changes and the panel rebuilds its rows from it. The goal is under 2 ms a keystroke.

namespace quenova
{
namespace
{
constexpr int commandCount = 10000;

/** Four submenus of parameters under a header every 50 entries, 10,000 commands in all, each
    with a unit as its detail and two keywords, the way a parameter picker describes them. */
MenuModel parameterMenu()
{
    const char* const sections[] = { "Oscillators", "Filters", "Envelopes", "Effects" };
    const char* const names[] = { "Cutoff", "Resonance", "Detune", "Attack", "Decay", "Sustain", "Release", "Mix" };
    const char* const units[] = { "Hz", "%", "ct", "ms" };

    MenuModel model;
    model.title = "Parameters";
    model.showSearch = true;
    int id = 1;

    for (const auto* section : sections)
    {
        MenuItem submenu;
        submenu.kind = MenuItem::Kind::submenu;
        submenu.label = section;

        for (int i = 0; i < commandCount / 4; ++i, ++id)
        {
            if (i % 50 == 0)
            {
                MenuItem header;
                header.kind = MenuItem::Kind::header;
                header.label = juce::String (section) + " group " + juce::String (i / 50 + 1);
                submenu.children.push_back (header);
            }

            MenuItem item;
            item.id = id;
            item.label = juce::String (names[id % 8]) + " " + juce::String (id);
            item.detail = units[id % 4];
            item.keywords = { "param" + juce::String (id), "automation" };
            submenu.children.push_back (item);
        }

        model.items.push_back (std::move (submenu));
    }

    return model;
}

/** Alternates between two queries one keystroke apart, so every iteration changes the rows. */
void runKeystrokes (benchmark::State& state, std::array<const char*, 2> queries)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    LookAndFeel lookAndFeel;
    auto panel = std::make_unique<MenuPanel> (lookAndFeel, parameterMenu(), nullptr, nullptr);
    auto& field = panel->getSearchField();
    size_t next = 0;

    for (auto _ : state)
    {
        // What one keystroke does: the text changes, then the field's posted change action runs.
        field.setText (queries[next], false);
        field.onTextChange();
        next ^= 1u;
        benchmark::DoNotOptimize (panel->getNumRows());
    }

    state.counters["rows"] = panel->getNumRows();
    panel.reset();
}

void BM_MenuSearchKeystrokeMatchingAlmostAll (benchmark::State& state) { runKeystrokes (state, { "a", "at" }); }
void BM_MenuSearchKeystrokeMatchingAFew (benchmark::State& state) { runKeystrokes (state, { "cutoff 12", "cutoff 123" }); }
void BM_MenuSearchKeystrokeMatchingNone (benchmark::State& state) { runKeystrokes (state, { "zq", "zqx" }); }
void BM_MenuSearchKeystrokeAcrossSubmenuAndHeader (benchmark::State& state) { runKeystrokes (state, { "filters group 3", "filters group 31" }); }
} // namespace

BENCHMARK (BM_MenuSearchKeystrokeMatchingAlmostAll)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_MenuSearchKeystrokeMatchingAFew)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_MenuSearchKeystrokeMatchingNone)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_MenuSearchKeystrokeAcrossSubmenuAndHeader)->Unit (benchmark::kMicrosecond);
} // namespace quenova
