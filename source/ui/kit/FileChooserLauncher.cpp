/*
 * Opens file choosers through one replaceable launcher. launchFileChooser() hands the request to
 * the launcher a ScopedFileChooserLauncher has installed, or to the system one when none is
 * installed. The caller must keep the returned chooser alive until its result arrives.
 */
#include "ui/kit/FileChooserLauncher.h"

namespace quenova
{
namespace
{
class SystemFileChooserLauncher final : public FileChooserLauncher
{
public:
    std::unique_ptr<juce::FileChooser> launch (const FileChooserRequest& request, FileChooserResultHandler onResult) override
    {
        auto chooser = std::make_unique<juce::FileChooser> (request.title, request.startLocation, request.filePatterns);

        // The framework clears this callback when the chooser is destroyed, so a closed chooser
        // reports nothing.
        chooser->launchAsync (request.flags, [handler = std::move (onResult)] (const juce::FileChooser& finished)
        {
            if (handler)
                handler (finished.getResult());
        });

        return chooser;
    }
};

// Not owned: an installed launcher has to outlive the scope object that installed it.
FileChooserLauncher* installedLauncher = nullptr;

FileChooserLauncher& currentLauncher()
{
    static SystemFileChooserLauncher systemLauncher;
    return installedLauncher != nullptr ? *installedLauncher : systemLauncher;
}
} // namespace

ScopedFileChooserLauncher::ScopedFileChooserLauncher (FileChooserLauncher& launcher)
    : previous (installedLauncher)
{
    JUCE_ASSERT_MESSAGE_THREAD
    installedLauncher = &launcher;
}

ScopedFileChooserLauncher::~ScopedFileChooserLauncher()
{
    // Puts back whatever was installed at construction, so nested scopes must end in reverse order
    // of their creation.
    installedLauncher = previous;
}

std::unique_ptr<juce::FileChooser> launchFileChooser (const FileChooserRequest& request, FileChooserResultHandler onResult)
{
    JUCE_ASSERT_MESSAGE_THREAD
    return currentLauncher().launch (request, std::move (onResult));
}
} // namespace quenova
