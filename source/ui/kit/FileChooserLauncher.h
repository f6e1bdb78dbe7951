#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace quenova
{
/** What a file chooser shows and accepts. The framework's FileChooser keeps these private, so
    the request is what tests read to see which chooser was opened. */
struct FileChooserRequest
{
    juce::String title;
    juce::File startLocation;
    juce::String filePatterns;
    int flags = 0;
};

/** Called once on the message thread with the chosen file or folder, or with an empty
    juce::File when the user cancelled. Never called once its chooser was destroyed. */
using FileChooserResultHandler = std::function<void (const juce::File&)>;

/** Opens file choosers. The normal launcher runs the system's own dialog through
    juce::FileChooser::launchAsync; native dialogs cannot be driven in tests, which install a
    ScopedFileChooserLauncher to capture the request and answer it. The caller owns the returned
    chooser: destroying it closes the dialog and drops its result. */
class FileChooserLauncher
{
public:
    virtual ~FileChooserLauncher() = default;
    virtual std::unique_ptr<juce::FileChooser> launch (const FileChooserRequest&, FileChooserResultHandler) = 0;
};

/** Replaces the file chooser launcher for its lifetime (message thread; tests only). */
class ScopedFileChooserLauncher
{
public:
    explicit ScopedFileChooserLauncher (FileChooserLauncher&);
    ~ScopedFileChooserLauncher();

private:
    FileChooserLauncher* previous;
    JUCE_DECLARE_NON_COPYABLE (ScopedFileChooserLauncher)
};

/** Opens a chooser through the installed launcher. Message thread only. */
std::unique_ptr<juce::FileChooser> launchFileChooser (const FileChooserRequest&, FileChooserResultHandler);
} // namespace quenova
