#pragma once

#include "processor/PluginProcessor.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace quenova
{
/** What the matrix shows of a running parameter learn: the route, whether a learn runs, and the
    control the user touched last. Idle: route 0, inactive, no candidate, empty text. */
struct ModulationLearnDisplayState
{
    int routeId = 0;
    bool active = false;
    bool hasCandidate = false;
    juce::String candidateText;
};

/** Binds a modulation route to a parameter of a track's hosted instrument by letting the user
    move that control in the instrument's own editor window.

    begin() clears the track's parameter edit target, and the editor's tick calls service(),
    which opens the engine's learn session, opens the hosted editor and then polls which
    parameter was touched. apply() writes it into the route; cancel, Escape, hiding the matrix or
    any change of the track, its instrument or the route end the learn without writing.
    Everything the controller needs of the editor comes through Host. Message thread only.
*/
class ParameterLearnController
{
public:
    struct Host
    {
        std::function<bool()> isTopologyCurrent;
        std::function<std::uint64_t()> getTopologyGeneration;
        std::function<bool (int trackIndex)> isTrackAvailable;
        std::function<bool()> isMatrixVisible;
        std::function<void (ModulationLearnDisplayState)> showLearnDisplay;
        std::function<void()> onRouteLearned;
        std::function<bool (int trackIndex)> isHostedEditorMountActive;
        std::function<bool (int trackIndex)> dismountHostedEditor;
        std::function<bool (int trackIndex)> openHostedEditor;
    };

    struct Session
    {
        int phase = 0; // 0 idle, 1 arming, 2 listening
        std::int32_t routeId = 0;
        int trackIndex = -1;
        int previousEditTarget = -1;
        std::uint64_t topologyGeneration = 0;
        std::uint64_t hostedPluginRevision = 0;
        std::uint64_t catalogRevision = 0;
        std::uint64_t catalogLoadGeneration = 0;   // the catalogue's own child load counter
        std::uint64_t learnSessionId = 0;
        std::uint32_t lastCandidateSerial = 0;
        bool routeWasUnassigned = false;
        ModulationRoute routeAtStart;
        std::optional<HostedParameterModulationTarget> candidate;
    };

    ParameterLearnController (PluginProcessor&, Host);

    void begin (std::int32_t routeId, int trackIndex);
    void apply (std::int32_t routeId);
    void cancel (std::int32_t routeId);
    /** One step of the learn; the editor calls it at the start of every tick. */
    void service();
    void finish (bool restoreEditTarget, bool applied);
    void publishDisplay();
    bool sessionIsCurrent() const;

    const Session& getSession() const noexcept { return session; }

private:
    void serviceArming();
    void serviceListening();
    void removeRouteIfStillUnassigned (std::int32_t routeId);
    void restoreEditTarget (const Session& ended);

    PluginProcessor& processor;
    Host host;
    Session session;
};
} // namespace quenova
