#include "ui/modulation/ParameterLearnController.h"

namespace quenova
{
ParameterLearnController::ParameterLearnController (PluginProcessor& processorToUse, Host hostToUse)
    : processor (processorToUse), host (std::move (hostToUse))
{
}

void ParameterLearnController::begin (std::int32_t, int) {}
void ParameterLearnController::apply (std::int32_t) {}
void ParameterLearnController::cancel (std::int32_t) {}
void ParameterLearnController::service() { juce::ignoreUnused (processor); }
void ParameterLearnController::finish (bool, bool) {}
void ParameterLearnController::publishDisplay() {}
bool ParameterLearnController::sessionIsCurrent() const { return false; }
} // namespace quenova
