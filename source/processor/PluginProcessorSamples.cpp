#include "processor/PluginProcessor.h"

namespace quenova
{
// Nothing is queued until sample loading and the sample browser exist.
void PluginProcessor::serviceSampleFolderScans() {}

void PluginProcessor::serviceSampleLoads() {}

bool PluginProcessor::hasQueuedSampleWork() const
{
    return false;
}
} // namespace quenova
