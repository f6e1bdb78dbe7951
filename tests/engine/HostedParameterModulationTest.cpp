/*
 * Checks how macro sources move the parameters of a hosted plug-in, from the arithmetic to the
 * publication. Routes are validated as a whole list, then gathered into one array of amounts per
 * parameter for the child that is loaded, and such amounts together with the macro values shift a
 * base value. The engine tests follow a route list or a parameter lock into published slots, where
 * a slot held by a reader cannot be reused and a change that finds none free stays pending until a
 * later call.
 */
#include "engine/HostedParameterModulation.h"

#include "engine/TrackEngine.h"
#include "engine/TrackEngineTestAccess.h"
#include "engine/TrackProcessorDouble.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quenova
{
namespace
{
// Children made with different IDs share the file, name and deprecated ID, so the tests that tell
// child 7 from child 8 or 9 depend on uniqueId alone.
juce::PluginDescription childDescription (int uniqueId = 7)
{
    juce::PluginDescription description;
    description.pluginFormatName = "VST3";
    description.fileOrIdentifier = "/plugins/Synth.vst3";
    description.uniqueId = uniqueId;
    description.deprecatedUid = 3;
    description.isInstrument = true;
    description.name = "Synth";
    return description;
}

HostedParameterModulationRouteDefinition route (int source, float amount, juce::String parameterId = "cutoff",
                                                const juce::PluginDescription& child = childDescription())
{
    HostedParameterModulationRouteDefinition definition;
    definition.source = static_cast<std::uint8_t> (source);
    definition.amount = amount;
    definition.target.pluginFormat = child.pluginFormatName;
    definition.target.pluginName = child.name;
    definition.target.pluginIdentifier = child.fileOrIdentifier;
    definition.target.pluginUniqueId = child.uniqueId;
    definition.target.pluginDeprecatedUid = child.deprecatedUid;
    definition.target.pluginIsInstrument = child.isInstrument;
    definition.target.parameterStableId = parameterId;
    definition.target.parameterName = parameterId.toUpperCase();
    return definition;
}

TEST (HostedParameterModulation, MacrosMoveTheValueByTheirShareOfTheDistance)
{
    constexpr auto nan = std::numeric_limits<float>::quiet_NaN();
    constexpr auto inf = std::numeric_limits<float>::infinity();

    // A positive amount covers its share of the way to 1, a negative one its share of the way to
    // 0, each scaled by the macro. From 0.5, an amount of 0.5 gives 0.5 + 0.5 * 0.5 = 0.75; from
    // 0.2, an amount of -1 at half a macro gives 0.2 - 0.5 * 0.2 = 0.1. A NaN macro or an infinite
    // amount counts as 0, so it does not spoil what the other sources add.
    const struct
    {
        const char* why;
        float base;
        // Entries left out of a row's list are initialised to 0, so the sources not listed
        // contribute nothing.
        std::array<float, 8> amounts;
        std::array<float, 8> macros;
        bool locked;
        float result;
    } rows[] = {
        { "up by half the remaining distance", 0.5f, { 0.5f }, { 1.0f }, false, 0.75f },
        { "down by half the value", 0.5f, { -0.5f }, { 1.0f }, false, 0.25f },
        { "two full sources reach the top", 0.5f, { 1.0f, 1.0f }, { 1.0f, 1.0f }, false, 1.0f },
        { "half a macro, full negative depth", 0.2f, { -1.0f }, { 0.5f }, false, 0.1f },
        { "a macro above 1 acts as 1", 0.5f, { 0.5f }, { 1.7f }, false, 0.75f },
        { "a negative macro acts as 0", 0.5f, { 0.5f }, { -0.3f }, false, 0.5f },
        { "a NaN macro acts as 0", 0.5f, { 0.5f }, { nan }, false, 0.5f },
        { "an infinite amount contributes nothing", 0.5f, { inf, 0.5f }, { 1.0f, 1.0f }, false, 0.75f },
        { "a locked value is not modulated", 0.9f, { -1.0f }, { 1.0f }, true, 0.9f },
        { "a locked value is still held to 0..1", 1.4f, { -1.0f }, { 1.0f }, true, 1.0f },
        { "a NaN base reads as 0", nan, { 0.5f }, { 1.0f }, false, 0.5f },
    };

    for (const auto& row : rows)
        EXPECT_FLOAT_EQ (applyHostedParameterModulation (row.base, row.amounts, row.macros, row.locked), row.result) << row.why;
}

TEST (HostedParameterModulation, OneBadRouteRefusesTheWholeList)
{
    auto noIdentity = route (0, 0.5f);
    noIdentity.target.pluginUniqueId = 0;
    noIdentity.target.pluginDeprecatedUid = 0;
    noIdentity.target.pluginIdentifier = {};
    // Copied while all three identifying fields are empty, so the file restored below is the only
    // one of them that is set.
    auto identifiedByFileOnly = noIdentity;
    identifiedByFileOnly.target.pluginIdentifier = "/plugins/Synth.vst3";
    auto noFormat = route (0, 0.5f);
    noFormat.target.pluginFormat = {};

    // Two routes clash when source, parameter and child all agree; the amount does not count, so
    // -0.25 beside 0.5 is refused. Another source or another child makes the pair valid.
    const struct { const char* why; HostedParameterModulationRouteDefinition bad; bool valid; } rows[] = {
        { "source 8", route (8, 0.5f), false },
        { "amount 1.5", route (1, 1.5f), false },
        { "amount NaN", route (1, std::numeric_limits<float>::quiet_NaN()), false },
        { "no parameter ID", route (1, 0.5f, {}), false },
        { "no format", noFormat, false },
        { "nothing identifies the child", noIdentity, false },
        { "the file alone identifies it", identifiedByFileOnly, true },
        { "same source to the same parameter of the same child", route (2, -0.25f), false },
        { "another source to the same parameter", route (3, 0.5f), true },
        { "the same source to another child", route (2, 0.5f, "cutoff", childDescription (8)), true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.why);
        EXPECT_EQ (areHostedParameterModulationRoutesValid ({ route (2, 0.5f), row.bad }), row.valid);
    }
}

TEST (HostedParameterModulation, AmountsAddUpPerParameterAndSourceForTheLoadedChildOnly)
{
    const auto child = childDescription();
    // Child 7 is loaded first, so the 0.75 route for child 9 is left out until that child is
    // passed in below. notRealtime is missing from the list of parameter IDs and gets no entry,
    // which leaves two.
    const std::vector routes {
        route (0, 0.25f), route (1, 0.5f), route (1, 0.5f, "drive"), route (0, 0.75f, "cutoff", childDescription (9)),
        route (2, 0.5f, "notRealtime"),
    };

    // Both outputs are carried from call to call: builtFor records the child the map was built
    // for, and a call for the same child keeps the keys while another child starts over.
    ParameterLockModel::ModulationAmountsById amounts;
    std::optional<juce::PluginDescription> builtFor;
    rebuildHostedModulationAmounts (routes, child, { "cutoff", "drive" }, amounts, builtFor);

    ASSERT_EQ (amounts.size(), 2u);
    EXPECT_EQ (amounts["cutoff"], (ParameterModulationAmounts { 0.25f, 0.5f }));
    EXPECT_EQ (amounts["drive"], (ParameterModulationAmounts { 0.0f, 0.5f }));
    ASSERT_TRUE (builtFor.has_value());

    // The same child again: the keys stay, every amount is rebuilt from zero.
    rebuildHostedModulationAmounts ({ route (3, 1.0f) }, child, { "cutoff", "drive" }, amounts, builtFor);
    EXPECT_EQ (amounts["cutoff"], (ParameterModulationAmounts { 0.0f, 0.0f, 0.0f, 1.0f }));
    // drive keeps its entry although no route names it now; its amounts from the first call must
    // not linger.
    EXPECT_EQ (amounts["drive"], ParameterModulationAmounts {});

    // Another plug-in: the map starts empty.
    rebuildHostedModulationAmounts (routes, childDescription (9), { "cutoff" }, amounts, builtFor);
    ASSERT_EQ (amounts.size(), 1u);
    EXPECT_EQ (amounts["cutoff"], (ParameterModulationAmounts { 0.75f }));

    // No child: nothing to modulate.
    rebuildHostedModulationAmounts (routes, std::nullopt, {}, amounts, builtFor);
    EXPECT_TRUE (amounts.empty());
    EXPECT_FALSE (builtFor.has_value());
}

TEST (HostedParameterModulation, DescriptionsMatchOnFormatInstrumentAndIdentity)
{
    const auto child = childDescription();
    auto renamed = child;
    renamed.name = "Other name";
    auto effect = child;
    effect.isInstrument = false;
    auto otherFormat = child;
    otherFormat.pluginFormatName = "AudioUnit";

    EXPECT_TRUE (pluginDescriptionsMatch (child, renamed));
    EXPECT_FALSE (pluginDescriptionsMatch (child, effect));
    EXPECT_FALSE (pluginDescriptionsMatch (child, otherFormat));
    EXPECT_FALSE (pluginDescriptionsMatch (child, childDescription (8)));
}

//==============================================================================
TEST (TrackEngineHostedModulation, AnInvalidListChangesNothingAndTheSameListPublishesOnce)
{
    test::TrackProcessorDouble processor (false);
    auto& engine = processor.getEngine();
    const auto before = TrackEngineTestAccess::parameterLockPublicationCounter (engine);

    // Source 9 is out of range, and the valid route beside it must not be taken over either, so
    // the counter stays where it was.
    EXPECT_FALSE (engine.setHostedParameterModulationRoutes ({ route (0, 0.5f), route (9, 0.5f) }));
    EXPECT_EQ (TrackEngineTestAccess::parameterLockPublicationCounter (engine), before);

    EXPECT_TRUE (engine.setHostedParameterModulationRoutes ({ route (0, 0.5f) }));
    const auto once = TrackEngineTestAccess::parameterLockPublicationCounter (engine);
    EXPECT_NE (once, before);

    EXPECT_TRUE (engine.setHostedParameterModulationRoutes ({ route (0, 0.5f) }));
    EXPECT_EQ (TrackEngineTestAccess::parameterLockPublicationCounter (engine), once);

    // 0.5000001f is a different float from 0.5f, since neighbours just above 0.5 lie about
    // 0.00000006 apart; a tolerant comparison could drop this change.
    EXPECT_TRUE (engine.setHostedParameterModulationRoutes ({ route (0, 0.5000001f) }));
    EXPECT_NE (TrackEngineTestAccess::parameterLockPublicationCounter (engine), once) << "amounts compare bit for bit";
}

TEST (TrackEngineHostedModulation, ARouteChangeThatFindsNoFreeSlotIsPublishedAtTheNextChance)
{
    test::TrackProcessorDouble processor (false);
    auto& engine = processor.getEngine();

    // Two readers pin both slots that are not current: nothing can be prepared.
    const auto first = TrackEngineTestAccess::acquireParameterLocks (engine);
    // Publishing between the two acquires makes another slot current, so the second reader pins a
    // different one; two acquires in a row would hold the same slot. The second publish then moves
    // on to the remaining slot, and both pinned ones are out of use.
    TrackEngineTestAccess::publishParameterLocks (engine);
    const auto second = TrackEngineTestAccess::acquireParameterLocks (engine);
    TrackEngineTestAccess::publishParameterLocks (engine);
    const auto blocked = TrackEngineTestAccess::parameterLockPublicationCounter (engine);

    // True means the list was accepted, not that it has been published; the unchanged counter and
    // the pending flag show the difference.
    EXPECT_TRUE (engine.setHostedParameterModulationRoutes ({ route (0, 0.5f) }));
    EXPECT_EQ (TrackEngineTestAccess::parameterLockPublicationCounter (engine), blocked);
    EXPECT_TRUE (engine.isParameterLockPublicationPending());

    // The identical list again is not a no-op while the change is still owed.
    TrackEngineTestAccess::releaseParameterLocks (engine, first);
    TrackEngineTestAccess::releaseParameterLocks (engine, second);
    EXPECT_TRUE (engine.setHostedParameterModulationRoutes ({ route (0, 0.5f) }));
    EXPECT_NE (TrackEngineTestAccess::parameterLockPublicationCounter (engine), blocked);
    EXPECT_FALSE (engine.isParameterLockPublicationPending());
}

TEST (TrackEngineHostedModulation, APendingPublicationGoesOutWithTheNextFlush)
{
    test::TrackProcessorDouble processor (false);
    auto& engine = processor.getEngine();

    const auto first = TrackEngineTestAccess::acquireParameterLocks (engine);
    TrackEngineTestAccess::publishParameterLocks (engine);
    const auto second = TrackEngineTestAccess::acquireParameterLocks (engine);
    TrackEngineTestAccess::publishParameterLocks (engine);
    // The change owed here is a step lock, not a route, and it goes out through the service call
    // instead of another setter.
    TrackEngineTestAccess::lockParameterOnSteps (engine, { 3 });
    ASSERT_TRUE (engine.isParameterLockPublicationPending());
    EXPECT_FALSE (TrackEngineTestAccess::publishedLockedSteps (engine).test (3));

    // A slot has to be released before the service call, which would otherwise again find none to
    // prepare and leave the step lock pending.
    TrackEngineTestAccess::releaseParameterLocks (engine, first);
    TrackEngineTestAccess::releaseParameterLocks (engine, second);
    engine.servicePendingParameterLockPublication();
    EXPECT_FALSE (engine.isParameterLockPublicationPending());
    EXPECT_TRUE (TrackEngineTestAccess::publishedLockedSteps (engine).test (3));
}
} // namespace
} // namespace quenova
