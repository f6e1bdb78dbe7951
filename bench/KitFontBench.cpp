#include "ui/kit/LookAndFeel.h"

#include <benchmark/benchmark.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <utility>

// What the look and feel's fonts cost a paint: views ask makeExactFont for their fonts on every
// paint, so the kept font is measured against a font made anew from the same typeface (the
// baseline). And what one hover-help card costs: the framework asks for the card's bounds and then
// draws it, so one show lays the card out once; the baseline shows a card whose drawn text differs
// from the measured one, which lays it out twice.

namespace quenova
{
namespace
{
// The heights and tracking values one editor paint asks for.
constexpr std::array<std::pair<float, float>, 6> paintFonts { { { 13.0f, 0.0f },
                                                                { 11.0f, 0.0f },
                                                                { 12.0f, 0.0f },
                                                                { 17.0f, 0.0f },
                                                                { 19.0f, 0.05f },
                                                                { 9.0f, 0.0f } } };

const juce::String stepLabel { "STEP 16" };

void BM_ExactFontKept (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const LookAndFeel lookAndFeel;
    const auto measure = state.range (0) != 0;

    for (auto _ : state)
        for (const auto& [height, tracking] : paintFonts)
        {
            const auto font = lookAndFeel.makeExactFont (height, tracking);
            if (measure)
                benchmark::DoNotOptimize (juce::GlyphArrangement::getStringWidth (font, stepLabel));
            else
                benchmark::DoNotOptimize (font);
        }

    state.SetItemsProcessed (state.iterations() * static_cast<int64_t> (paintFonts.size()));
}
BENCHMARK (BM_ExactFontKept)->ArgName ("measureText")->Arg (0)->Arg (1);

void BM_ExactFontMadeAnew (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const LookAndFeel lookAndFeel;
    const auto typeface = lookAndFeel.makeExactFont (13.0f, 0.0f).getTypefacePtr();
    const auto measure = state.range (0) != 0;

    for (auto _ : state)
        for (const auto& [height, tracking] : paintFonts)
        {
            const juce::Font font (juce::FontOptions (typeface).withHeight (height).withKerningFactor (tracking));
            if (measure)
                benchmark::DoNotOptimize (juce::GlyphArrangement::getStringWidth (font, stepLabel));
            else
                benchmark::DoNotOptimize (font);
        }

    state.SetItemsProcessed (state.iterations() * static_cast<int64_t> (paintFonts.size()));
}
BENCHMARK (BM_ExactFontMadeAnew)->ArgName ("measureText")->Arg (0)->Arg (1);

//==============================================================================
juce::String longHelpCard (juce::juce_wchar variant)
{
    return "STEP LENGTH\n\n"
         + juce::String::repeatedString ("Sets how long each played step holds its note before the next one, in "
                                         "fractions of a step; INF holds it until the next enabled step. ",
                                         12)
         + juce::String::charToString (variant);
}

void showCard (LookAndFeel& lookAndFeel, const juce::String& measured, const juce::String& drawn, juce::Image& canvas)
{
    const auto bounds = lookAndFeel.getTooltipBounds (measured, { 200, 200 }, { 0, 0, 1280, 800 });
    juce::Graphics g (canvas);
    lookAndFeel.drawTooltip (g, drawn, bounds.getWidth(), bounds.getHeight());
}

// Each show measures and draws one card; consecutive shows alternate between two cards, as the
// pointer moves from one control to the next, so no show finds its card from the one before.
void BM_HelpCardShow (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    LookAndFeel lookAndFeel;
    juce::Image canvas (juce::Image::ARGB, 520, 800, true);
    const std::array<juce::String, 2> cards { longHelpCard ('.'), longHelpCard (';') };
    size_t show = 0;

    for (auto _ : state)
    {
        const auto& card = cards[show++ % cards.size()];
        showCard (lookAndFeel, card, card, canvas);
    }
}
BENCHMARK (BM_HelpCardShow)->Unit (benchmark::kMicrosecond);

void BM_HelpCardShowLaidOutTwice (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    LookAndFeel lookAndFeel;
    juce::Image canvas (juce::Image::ARGB, 520, 800, true);
    const std::array<juce::String, 2> measured { longHelpCard ('.'), longHelpCard (';') };
    const std::array<juce::String, 2> drawn { longHelpCard ('!'), longHelpCard ('?') };
    size_t show = 0;

    for (auto _ : state)
    {
        const auto index = show++ % measured.size();
        showCard (lookAndFeel, measured[index], drawn[index], canvas);
    }
}
BENCHMARK (BM_HelpCardShowLaidOutTwice)->Unit (benchmark::kMicrosecond);

// The same shows in an area too short for the card at its largest size: the card shrinks until it
// fits (300 px high: a middle size) or is drawn at the smallest size and overflows (100 px). The
// size search lays the card out a few times; BM_HelpCardShow, where the first size fits, is the
// cost of one layout.
void BM_HelpCardShowShrunk (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    LookAndFeel lookAndFeel;
    const auto areaHeight = static_cast<int> (state.range (0));
    juce::Image canvas (juce::Image::ARGB, 520, areaHeight, true);
    const std::array<juce::String, 2> cards { longHelpCard ('.'), longHelpCard (';') };
    size_t show = 0;

    for (auto _ : state)
    {
        const auto& card = cards[show++ % cards.size()];
        const auto bounds = lookAndFeel.getTooltipBounds (card, { 200, 20 }, { 0, 0, 1280, areaHeight });
        juce::Graphics g (canvas);
        lookAndFeel.drawTooltip (g, card, bounds.getWidth(), bounds.getHeight());
    }
}
BENCHMARK (BM_HelpCardShowShrunk)->ArgName ("areaHeight")->Arg (300)->Arg (100)->Unit (benchmark::kMicrosecond);
} // namespace
} // namespace quenova
