/*
 * Turns the state of one modulation route into the text, colours and dimming that its row shows.
 * refreshLiveState() is the entry point; it branches first on a running learn, then on the kind of
 * target. The hosted and track branches work out a base and a live value and hand finished strings
 * to setDestinationText(), setDestinationColours() and setValue(). Those setters compare before
 * they write, so the refresh can run again and again at little cost. The free helpers at the top
 * hold the arithmetic and the wording and touch no row state.
 */
#include "ui/modulation/ModulationRouteRow.h"

#include "ui/kit/UiHelpers.h"

#include <algorithm>
#include <cmath>

/*  Implementation notes

    The live value of a row is the combined effect of every enabled route of its track that
    reaches the same destination, from the current macro values. During a panel refresh the rows
    share one copy of the route list and one catalogue per track (ModulationMatrixPanel's live
    values pass); each hosted row also keeps where it found its parameter, keyed by the
    catalogue's load generation and revision, so an unchanged catalogue is not searched again.
*/

namespace quenova
{
namespace
{
    const juce::Colour accentColour { 0xffc39cff };
    const juce::Colour normalTextColour { 0xfff2f2f2 };
    const juce::Colour inactiveTextColour { 0xffa0a0a0 };

    constexpr auto trackSettingTooltip
        = "Inherited Track Base and current effective value; an individual Step override suppresses this modulation for that Step";
    constexpr auto hostedTooltip = "Hosted synth parameter Base and current effective modulation value";
    constexpr auto unassignedTooltip = "Choose a Destination to activate this modulation route";

    constexpr double log2Lowest = 4.321928094887363;    // log2 (20)
    constexpr double log2Highest = 14.287712379549449;  // log2 (20000)

    // Replaces NaN and infinities before they reach std::clamp, which would pass a NaN straight
    // through, or a displayed text.
    double finiteOr (double value, double fallback) { return std::isfinite (value) ? value : fallback; }

    /** Halves away from zero. */
    double roundHalfAway (double value) { return std::round (value); }

    /** Ties to even, as the integer texts want. */
    long long wholeTiesToEven (double value) { return std::llrint (value); }

    // Modulation uses up the room between the base and the end it moves towards, so m = 1 lands on
    // hi and m = -1 on lo whatever the base is. With base 100 in 1..127, m = 0.5 gives 100 + 0.5 *
    // 27 = 113.5 and m = -0.5 gives 100 - 0.5 * 99 = 50.5.
    double genericLive (double base, double m, double lo, double hi)
    {
        // The base is clamped first, because a base above hi would make hi - b negative and
        // reverse the direction of the modulation.
        const auto b = std::clamp (base, lo, hi);
        const auto live = m >= 0.0 ? b + m * (hi - b) : b + m * (b - lo);
        // An m above 1 or below -1 would otherwise overshoot the range.
        return std::clamp (live, lo, hi);
    }

    // Works like genericLive() but in octaves. From 1000 Hz, m = 0.5 goes half of the way to 20000
    // Hz on the log2 scale: 9.966 + 0.5 * 4.322 = 12.127, which is 4472 Hz. A linear scale would
    // give 10500 Hz.
    double cutoffLive (double base, double m)
    {
        const auto c = std::clamp (base, 20.0, 20000.0);

        // Without modulation the base skips the log2 round trip and the rounding to whole hertz.
        if (m == 0.0)
            return c;

        const auto octaves = std::clamp (finiteOr (std::log2 (c), log2Lowest), log2Lowest, log2Highest);
        const auto moved = m >= 0.0 ? octaves + m * (log2Highest - octaves) : octaves + m * (octaves - log2Lowest);
        // An m below -1 can fall under the lowest octave value; the constant just below 20 then
        // rounds to 20. The upper side is limited before the power is taken.
        const auto hz = moved < log2Lowest ? 19.999998 : std::pow (2.0, std::min (moved, log2Highest));
        return std::clamp (roundHalfAway (hz), 20.0, 20000.0);
    }

    // The sign becomes a letter: -30 reads "L 30" and 30 reads "R 30".
    juce::String modulationMatrixPanText (int pan)
    {
        if (pan == 0)
            return "CENTER";

        return pan < 0 ? "L " + juce::String (-pan) : "R " + juce::String (pan);
    }

    // An index outside the table shows the first or last label instead of reading past the ends.
    // The text is built from pointer and length, so it does not rely on a terminating null.
    juce::String stepSpeedLabel (int index)
    {
        const auto label = stepSpeedTable[static_cast<size_t> (std::clamp (index, 0, stepSpeedCount - 1))].label;
        return juce::String (label.data(), label.size());
    }

    /** Step speed labels, the dotted whole-bar values read as bars. */
    juce::String stepSpeedBarLabel (int index)
    {
        const auto label = stepSpeedLabel (index);

        if (label == "2/1D") return "3/1";
        if (label == "1/1D") return "3/2";
        if (label == "1/2D") return "3/4";
        return label;
    }

    // An index of -1 means a free length. From 0 the fine tokens come first; the indices after
    // them run backwards through the step speed table, so maxInstrumentLengthSyncIndex shows table
    // entry 0. Anything else gives an empty text.
    juce::String instrumentLengthSyncText (int index)
    {
        if (index == -1)
            return "FREE";

        if (index >= 0 && index < fineInstrumentLengthCount)
        {
            const auto token = fineInstrumentLengthTokens[static_cast<size_t> (index)];
            return juce::String (token.data(), token.size());
        }

        if (index >= fineInstrumentLengthCount && index <= maxInstrumentLengthSyncIndex)
            return stepSpeedBarLabel (maxInstrumentLengthSyncIndex - index);

        return {};
    }

    // Reads the step speed table backwards without fine lengths in front: index 0 shows the last
    // entry and stepSpeedCount - 1 the first. Other indices, apart from -1, are left to
    // sampleLengthSyncToken().
    juce::String sampleLengthSyncText (int index)
    {
        if (index == -1)
            return "FREE";

        if (index >= 0 && index < stepSpeedCount)
            return stepSpeedBarLabel (stepSpeedCount - 1 - index);

        return juce::String (sampleLengthSyncToken (index));
    }

    // Here 0 is a value of its own, so the table indices sit one higher than for lengths: start
    // index 1 shows the label that sampleLengthSyncText() gives for 0.
    juce::String sampleStartSyncText (int index)
    {
        if (index == 0)
            return "0";

        if (index == -1)
            return "FREE";

        if (index > 0 && index <= stepSpeedCount)
            return stepSpeedBarLabel (stepSpeedCount - index);

        // The same shift by one applies beyond the table.
        if (index > stepSpeedCount)
            return juce::String (sampleLengthSyncToken (index - 1));

        return {};
    }

    /** Quarter notes of an instrument length sync index: the fine lengths, then the step speeds
        from the shortest up; nothing above. */
    double instrumentSyncQuarterNotes (int index)
    {
        if (index >= 0 && index < fineInstrumentLengthCount)
            return fineInstrumentLengthPpq[static_cast<size_t> (index)];

        if (index >= fineInstrumentLengthCount && index <= maxInstrumentLengthSyncIndex)
            return stepSpeedTable[static_cast<size_t> (maxInstrumentLengthSyncIndex - index)].quarterNotes;

        return 0.0;
    }

    // The switch has no default, so a compiler can warn when an enumerator is added without a
    // case. A value outside the enumeration drops through to 0, which means no modulation.
    float destinationOffset (const TrackModulationValues& values, ModulationDestination destination)
    {
        switch (destination)
        {
            case ModulationDestination::note:        return values.note;
            case ModulationDestination::length:      return values.length;
            case ModulationDestination::velocity:    return values.velocity;
            case ModulationDestination::volume:      return values.volume;
            case ModulationDestination::pan:         return values.pan;
            case ModulationDestination::lowCut:      return values.lowCut;
            case ModulationDestination::highCut:     return values.highCut;
            case ModulationDestination::trackLength: return values.patternLength;
            case ModulationDestination::speed:       return values.speed;
            case ModulationDestination::start:       return values.start;
            case ModulationDestination::fadeIn:      return values.fadeIn;
            case ModulationDestination::fadeOut:     return values.fadeOut;
            case ModulationDestination::probability: return values.probability;
        }

        return 0.0f;
    }

    /** The parts of a hosted target that name one parameter of one child; names not compared. */
    bool sameHostedParameter (const HostedParameterModulationTarget& a, const HostedParameterModulationTarget& b)
    {
        return a.pluginIsInstrument == b.pluginIsInstrument && a.pluginUniqueId == b.pluginUniqueId
            && a.pluginDeprecatedUid == b.pluginDeprecatedUid && a.parameterStableId == b.parameterStableId
            && a.pluginFormat == b.pluginFormat && a.pluginIdentifier == b.pluginIdentifier;
    }

    // Both sides of the value label, already formatted, so that each destination can choose its
    // own unit and precision.
    struct BaseAndLive
    {
        juce::String base, live;
    };
} // namespace

//==============================================================================
void ModulationMatrixPanel::RouteRow::refreshLiveState()
{
    // A bypassed row is dimmed except while it is learning, so the learn prompt stays at full
    // strength.
    const auto alpha = route.bypassed && ! learnDisplay.active ? 0.52f : 1.0f;

    // An alpha of 0.52 comes back as 133 / 255, about 0.5216. An exact comparison would see a
    // difference on every refresh and set the alpha again each time, hence the tolerance.
    for (auto* child : { static_cast<juce::Component*> (&sourceButton), static_cast<juce::Component*> (&amountKnob),
                         static_cast<juce::Component*> (&destinationButton), static_cast<juce::Component*> (&valueLabel) })
        if (std::abs (child->getAlpha() - alpha) > 0.01f)   // stored in 8 bits
            child->setAlpha (alpha);

    // During a learn the destination button carries the prompt or the candidate, and the value
    // label keeps its last text. The early return keeps the switch below from overwriting the
    // prompt.
    if (learnDisplay.active)
    {
        setDestinationText (learnDisplay.hasCandidate ? "CANDIDATE // " + learnDisplay.candidateText : "MOVE A SYNTH CONTROL...");
        setDestinationColours (accentColour);
        applyLearnButton.setEnabled (learnDisplay.hasCandidate);
        return;
    }

    switch (route.targetKind)
    {
        case ModulationTargetKind::hosted:
            refreshHostedLiveState();
            return;

        case ModulationTargetKind::unassigned:
            setDestinationText ("NONE");
            setDestinationColours (inactiveTextColour);
            setValue ({}, inactiveTextColour, unassignedTooltip);
            return;

        case ModulationTargetKind::track:
            refreshTrackLiveState();
            return;
    }
}

void ModulationMatrixPanel::RouteRow::setDestinationText (const juce::String& text)
{
    if (destinationButton.getButtonText() != text)
        destinationButton.setButtonText (text);
}

// Both toggle states get the same colour, so the text does not change with the button's state.
// Either one being different is enough to write both.
void ModulationMatrixPanel::RouteRow::setDestinationColours (juce::Colour colour)
{
    if (destinationButton.findColour (juce::TextButton::textColourOffId) != colour
        || destinationButton.findColour (juce::TextButton::textColourOnId) != colour)
    {
        destinationButton.setColour (juce::TextButton::textColourOffId, colour);
        destinationButton.setColour (juce::TextButton::textColourOnId, colour);
    }
}

// The label is display only: its text is set without notification, so a refresh does not reach the
// label's listeners as if it were an edit.
void ModulationMatrixPanel::RouteRow::setValue (const juce::String& text, juce::Colour colour, const juce::String& tooltip)
{
    if (valueLabel.findColour (juce::Label::textColourId) != colour)
        valueLabel.setColour (juce::Label::textColourId, colour);

    if (valueLabel.getText() != text)
        valueLabel.setText (text, juce::dontSendNotification);

    if (valueLabel.getTooltip() != tooltip)
        valueLabel.setTooltip (tooltip);
}

//==============================================================================
int ModulationMatrixPanel::RouteRow::findHostedParameter (const HostedModulationCatalog& catalogue)
{
    // The target is part of the key because the row's route can be pointed at another parameter
    // while the catalogue stays the same. The size check protects callers that use the result as
    // an index. A remembered -1 passes it too, so a known miss also skips the search.
    if (hostedLookup.valid && hostedLookup.loadGeneration == catalogue.childLoadGeneration
        && hostedLookup.catalogueRevision == catalogue.parameterCatalogRevision
        && sameHostedParameter (hostedLookup.target, route.hostedTarget)
        && hostedLookup.parameterIndex < static_cast<int> (catalogue.parameters.size()))
        return hostedLookup.parameterIndex;

    auto found = -1;

    // The parameter id alone is not enough, since another plugin may use the same id; the loaded
    // child has to match the target first. Without a description nothing is searched and the
    // result stays -1.
    if (catalogue.description.has_value() && routeTargetsChild (route.hostedTarget, *catalogue.description))
    {
        for (size_t index = 0; index < catalogue.parameters.size(); ++index)
        {
            if (catalogue.parameters[index].parameterId == route.hostedTarget.parameterStableId)
            {
                found = static_cast<int> (index);
                break;
            }
        }
    }

    // A miss is stored as a valid entry with index -1; it is looked up again once the generation,
    // the revision or the target changes.
    hostedLookup = { true, catalogue.childLoadGeneration, catalogue.parameterCatalogRevision, route.hostedTarget, found };
    return found;
}

// If the parameter is not found, the row still names it but shows "UNAVAILABLE" in the inactive
// colour and computes no value.
void ModulationMatrixPanel::RouteRow::refreshHostedLiveState()
{
    const auto& catalogue = panel.getCatalogueForLiveValues (route.track);
    const auto parameterIndex = findHostedParameter (catalogue);
    const auto found = parameterIndex >= 0;
    juce::String valueText { "UNAVAILABLE" };

    if (found)
    {
        const auto baseValue = panel.getBaseValueForLiveValues (route.track, catalogue, static_cast<size_t> (parameterIndex));

        // Amounts are added up per macro first, so each macro is read once below. The row's own
        // route counts only through this list, like the others, so a bypassed row still shows what
        // the enabled routes do to the parameter. Sources above 7 are skipped because there are
        // eight sums.
        std::array<double, 8> amountSums {};

        for (const auto& other : panel.getRoutesForLiveValues())
            if (other.targetKind == ModulationTargetKind::hosted && ! other.bypassed && other.track == route.track
                && other.source <= 7 && sameHostedParameter (other.hostedTarget, route.hostedTarget))
                amountSums[other.source] += static_cast<double> (other.amount);

        auto m = 0.0;

        // A macro that is missing, NaN, infinite or negative counts as 0, and one above 1 counts
        // as 1. Two routes from a macro at 1.0 with amounts 0.5 and -0.2 give m = 0.3.
        for (size_t source = 0; source < amountSums.size(); ++source)
        {
            const auto* parameter = processor.getMacroSourceParameter (static_cast<int> (source));
            const auto raw = parameter != nullptr ? static_cast<double> (parameter->get()) : 0.0;
            const auto macro = std::isfinite (raw) && raw >= 0.0 ? std::min (raw, 1.0) : 0.0;
            m = std::fma (macro, finiteOr (amountSums[source], 0.0), m);
        }

        m = finiteOr (m, 0.0);
        const auto b = std::clamp (finiteOr (static_cast<double> (baseValue), 0.0), 0.0, 1.0);
        // The rule of genericLive() for the range 0..1. Base 0.4 with m = 0.3 gives 0.4 + 0.3 *
        // 0.6 = 0.58, shown as "BASE 40.0%  >  58.0%".
        const auto live = std::clamp (m >= 0.0 ? b + m * (1.0 - b) : b + m * b, 0.0, 1.0);
        valueText = "BASE " + juce::String (static_cast<double> (baseValue) * 100.0, 1) + "%  >  " + juce::String (live * 100.0, 1) + "%";
    }

    setDestinationColours (found ? normalTextColour : inactiveTextColour);
    const auto& target = route.hostedTarget;
    // A target without a stored name is shown by its stable id, so the row is not left without a
    // label.
    const auto parameterText = target.parameterName.isNotEmpty() ? target.parameterName : target.parameterStableId;
    setDestinationText ("TR " + trackNumberText (route.track) + " / SYNTH / " + parameterText + (found ? "" : " / UNAVAILABLE"));
    setValue (valueText, found ? accentColour : inactiveTextColour, hostedTooltip);
}

//==============================================================================
void ModulationMatrixPanel::RouteRow::refreshTrackLiveState()
{
    setDestinationColours (normalTextColour);
    const auto track = route.track;
    const auto destination = static_cast<int> (route.destination);

    // This has to come before the lookups below: the destination indexes the scale table and the
    // track is passed to the processor calls.
    if (destination >= modulationDestinationCount || track < 0 || track >= processor.getTrackCount())
    {
        setValue ("UNAVAILABLE", inactiveTextColour, trackSettingTooltip);
        return;
    }

    const auto state = processor.getTrackModulationState (track);
    // v is the combined offset in the destination's own units, m the same offset as a share of the
    // destination's scale. Both are needed: the sync and sample length helpers take v, while
    // genericLive() and cutoffLive() take m.
    const auto v = finiteOr (static_cast<double> (destinationOffset (state.values, route.destination)), 0.0);
    const auto m = finiteOr (v / static_cast<double> (modulationDestinationScales[static_cast<size_t> (destination)]), 0.0);
    const auto runtime = processor.getTrackRuntime (track);
    // Without an engine the cases below use fixed bases such as note 60 or velocity 100.
    // sampleTrack can only be true with an engine, so the sample branches use the pointer without
    // checking it again.
    const auto* engine = runtime != nullptr ? runtime->engine.get() : nullptr;
    const auto sampleTrack = engine != nullptr && engine->isSampleTrack();

    const auto wholeText = [] (double value) { return juce::String (wholeTiesToEven (value)); };
    // The live value is rounded half away from zero before text() sees it, because
    // wholeTiesToEven() would turn 50.5 into 50 where 51 is wanted. The base goes to text() as it
    // is, neither rounded nor clamped.
    const auto generic = [&] (double base, double lo, double hi, const std::function<juce::String (double)>& text)
    {
        return BaseAndLive { text (base), text (roundHalfAway (genericLive (base, m, lo, hi))) };
    };

    BaseAndLive shown;

    switch (route.destination)
    {
        case ModulationDestination::note:
        {
            const auto base = static_cast<double> (engine != nullptr ? engine->getTrackMidiNote() : 60);
            // A sample track shows the distance from note 60, so 67 reads "7 ST". Other tracks
            // show a note name with middle C as C4.
            shown = generic (base, 0.0, 127.0, [sampleTrack] (double note)
            {
                if (sampleTrack)
                    return juce::String (wholeTiesToEven (note) - 60) + " ST";

                return juce::MidiMessage::getMidiNoteName (std::clamp (static_cast<int> (wholeTiesToEven (note)), 0, 127), true, true, 4);
            });
            break;
        }

        case ModulationDestination::length:
        {
            // Length has four forms: synced instrument, synced sample, free sample length in
            // millionths and free instrument length in basis points. In the sync settings -1
            // stands for free.
            if (engine != nullptr && ! sampleTrack && engine->getTrackLengthSync() != -1)
            {
                const auto index = engine->getTrackLengthSync();
                const auto speed = processor.getTrackStepSpeed (track);
                const auto step = getStepSpeedDefinition (speed).quarterNotes;
                // A synced length already longer than one step keeps its index and ignores the
                // length offset. The small tolerance keeps a length equal to the step from
                // counting as longer through floating-point error.
                const auto longerThanStep = instrumentSyncQuarterNotes (index) > step + 1e-9;
                auto liveIndex = longerThanStep ? index : modulatedInstrumentLengthSync (index, static_cast<float> (v));

                if (liveIndex >= 1)
                {
                    // Speed modulation changes the step, so it also changes how long a note may
                    // be. The cap is one modulated step, or 128 of them for a length that was
                    // longer than its step: with a modulated step of 0.25 quarter notes that is
                    // 32.
                    const auto speedOffset = destinationOffset (state.values, ModulationDestination::speed);
                    const auto modulatedStep = getStepSpeedDefinition (applyStepSpeedModulation (speed, speedOffset)).quarterNotes;
                    const auto cap = (longerThanStep ? 128.0 * modulatedStep : modulatedStep) + 1e-9;
                    auto capped = 0;

                    // Walks down from the wanted index to the first length that fits under the
                    // cap. If none fits, the index becomes 0.
                    for (auto k = liveIndex; k >= 1; --k)
                        if (instrumentSyncQuarterNotes (k) <= cap)
                        {
                            capped = k;
                            break;
                        }

                    liveIndex = capped;
                }

                shown = { instrumentLengthSyncText (index), instrumentLengthSyncText (liveIndex) };
            }
            else if (sampleTrack && engine->getStepSettings().getTrackLengthSync() != -1)
            {
                const auto index = engine->getStepSettings().getTrackLengthSync();
                shown = { sampleLengthSyncText (index), sampleLengthSyncText (modulatedSampleLengthSync (index, static_cast<float> (v))) };
            }
            else if (sampleTrack)
            {
                // Millionths divided by 10000 are percent, so 500000 reads "50.0000%".
                const auto base = processor.getTrackLengthMillionths (track);
                const auto percent = [] (int millionths) { return juce::String (millionths / 10000.0, 4) + "%"; };
                shown = { percent (base), percent (applySampleLengthModulation (base, static_cast<float> (v))) };
            }
            else
            {
                const auto base = engine != nullptr ? engine->getTrackLengthBasisPoints() : 10000;
                // A base above 10000 basis points is shown unmodulated, since clamping it to the
                // range would shorten it. Within the range, 5000 with m = 0.5 gives 7500.
                const auto live = base > 10000 ? base : static_cast<int> (roundHalfAway (genericLive (base, m, 0.0, 10000.0)));
                shown = { compactLengthText (base), compactLengthText (live) };
            }
            break;
        }

        case ModulationDestination::velocity:
            shown = generic (engine != nullptr ? engine->getTrackVelocity() : 100, 1.0, 127.0, wholeText);
            break;

        case ModulationDestination::volume:
        {
            const auto read = static_cast<double> (processor.getTrackVolumeDecibels (track));
            // A volume that is not finite, such as minus infinity, is read as the bottom of the
            // range. The live value is not rounded to whole decibels here: 0 dB with m = 0.25
            // gives 6 dB.
            const auto base = finiteOr (read, -24.0);
            const auto volumeText = [] (double decibels) { return compactVolumeText (static_cast<float> (decibels)) + " dB"; };
            shown = { volumeText (base), volumeText (genericLive (base, m, -24.0, 24.0)) };
            break;
        }

        case ModulationDestination::pan:
            shown = generic (processor.getTrackPan (track), -100.0, 100.0,
                             [] (double pan) { return modulationMatrixPanText (static_cast<int> (wholeTiesToEven (pan))); });
            break;

        case ModulationDestination::lowCut:
        case ModulationDestination::highCut:
        {
            // Without an engine each filter starts from the end of the range that belongs to its
            // kind, 20 Hz for lowCut and 20000 Hz for highCut.
            const auto kind = route.destination == ModulationDestination::lowCut ? StepToneKind::lowCut : StepToneKind::highCut;
            const auto base = static_cast<double> (engine != nullptr ? engine->getTrackToneHz (kind)
                                                                     : (kind == StepToneKind::lowCut ? 20 : 20000));
            shown = { cutoffText (kind, base), cutoffText (kind, cutoffLive (base, m)) };
            break;
        }

        case ModulationDestination::trackLength:
        {
            const auto base = static_cast<double> (processor.getTrackPatternLength (track));
            // The upper end is the base rounded up to a multiple of 32, not the full 256. Base 40
            // has the limit 64, so m = 0.5 gives 40 + 0.5 * 24 = 52; a base of exactly 32 has no
            // room upwards.
            const auto upper = std::ceil (std::clamp (base, 1.0, 256.0) / 32.0) * 32.0;
            shown = generic (base, 1.0, upper, wholeText);
            break;
        }

        case ModulationDestination::speed:
        {
            auto speed = static_cast<int> (processor.getTrackStepSpeed (track));
            // An index above 24 is read as 18, for the base text as well as the live one.
            speed = speed > 24 ? 18 : speed;
            // Modulation moves through table positions, not durations, and the rounded position
            // picks the label.
            shown = generic (speed, 0.0, 24.0, [] (double index) { return stepSpeedLabel (static_cast<int> (wholeTiesToEven (index))); });
            break;
        }

        case ModulationDestination::start:
        {
            // Only sample tracks can have a synced start; an instrument track takes the free
            // branch, where 250000 millionths read "25.0000%".
            const auto startSync = sampleTrack ? engine->getStepSettings().getTrackStartSync() : -1;

            if (startSync != -1)
            {
                shown = { sampleStartSyncText (startSync), sampleStartSyncText (modulatedSampleStartSync (startSync, static_cast<float> (v))) };
            }
            else
            {
                const auto base = engine != nullptr ? engine->getTrackStartMillionths() : 0;
                shown = generic (base, 0.0, 1000000.0, [] (double millionths) { return juce::String (millionths / 10000.0, 4) + "%"; });
            }
            break;
        }

        case ModulationDestination::fadeIn:
        case ModulationDestination::fadeOut:
        {
            const auto kind = route.destination == ModulationDestination::fadeIn ? StepParameterKind::fadeIn : StepParameterKind::fadeOut;
            // Basis points divided by 100 are percent, so 2500 reads "25.0%".
            shown = generic (engine != nullptr ? engine->getTrackFadeBasisPoints (kind) : 0, 0.0, 10000.0,
                             [] (double basisPoints) { return juce::String (basisPoints / 100.0, 1) + "%"; });
            break;
        }

        case ModulationDestination::probability:
            shown = generic (engine != nullptr ? engine->getTrackProbability() : 100, 0.0, 100.0,
                             [] (double percent) { return juce::String (wholeTiesToEven (percent)) + "%"; });
            break;
    }

    setValue ("BASE " + shown.base + "  >  " + shown.live, accentColour, trackSettingTooltip);
}
} // namespace quenova
