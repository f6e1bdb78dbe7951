/*
 * Plays the host for one VST3 plug-in, along two paths that share a single transport. The ordinary
 * path goes through JUCE's plug-in instance; the direct path talks to the component's own VST3
 * interfaces, so that every output bus can be rendered. reloadOutputBuses() opens the direct path
 * and must come before processAllBuses(), while prepare(), release() and recreate() close it
 * again. After each block the transport moves on by the block's length, so the plug-in sees the
 * position of the block's first sample.
 */
#include "support/Vst3HostHarness.h"

#include "support/MessagePump.h"

#include <gtest/gtest.h>
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

namespace quenova::test
{
double HostTransport::lastBarStartPpq() const noexcept
{
    // Floor rounds towards the earlier bar on both sides of zero: with four quarter notes to the
    // bar, 9.5 gives 8 and -1 gives -4. A bar length of zero gives 0 instead of a division by
    // zero.
    const auto bar = barLengthQuarterNotes();
    return bar > 0.0 ? bar * std::floor (ppqPosition / bar) : 0.0;
}

//==============================================================================
class Vst3HostHarness::PlayHead final : public juce::AudioPlayHead
{
public:
    // Keeps only a reference and reads the transport afresh on each query, so a change a test
    // makes counts from the plug-in's next query.
    explicit PlayHead (const Vst3HostHarness& ownerToRead) : owner (ownerToRead) {}

    juce::Optional<PositionInfo> getPosition() const override
    {
        const auto& t = owner.hostTransport;
        PositionInfo info;
        info.setBpm (t.bpm);
        info.setTimeSignature (TimeSignature { t.numerator, t.denominator });
        info.setPpqPosition (t.ppqPosition);
        info.setTimeInSamples (t.timeInSamples);
        info.setTimeInSeconds (static_cast<double> (t.timeInSamples) / owner.sampleRate);
        info.setIsPlaying (t.playing);
        info.setIsLooping (t.looping);

        // Left unset, the bar start reaches the plug-in as an empty Optional, which stands for a
        // host that does not report it. The loop points below work in the same way.
        if (t.reportsBarStart)
            info.setPpqPositionOfLastBarStart (t.lastBarStartPpq());

        if (t.looping)
            info.setLoopPoints (LoopPoints { t.loopStartPpq, t.loopEndPpq });

        return info;
    }

private:
    const Vst3HostHarness& owner;
};

//==============================================================================
// VST3 interfaces are destroyed through release(), never through a base pointer.
JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wnon-virtual-dtor")

/** The note events of one block for IAudioProcessor::process; fixed capacity, no allocation. */
class Vst3HostHarness::EventList final : public Steinberg::Vst::IEventList
{
public:
    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID queriedIid, void** object) override
    {
        // Answers to its own interface and to the base one; for others the pointer is cleared, so
        // that a caller never reads a stale one. No reference is counted, because the harness
        // alone owns the list.
        if (Steinberg::FUnknownPrivate::iidEqual (queriedIid, Steinberg::Vst::IEventList_iid)
            || Steinberg::FUnknownPrivate::iidEqual (queriedIid, Steinberg::FUnknown_iid))
        {
            *object = static_cast<Steinberg::Vst::IEventList*> (this);
            return Steinberg::kResultOk;
        }

        *object = nullptr;
        return Steinberg::kNoInterface;
    }

    // Lives on the harness's stack of members; the host never hands it out for keeps.
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    Steinberg::int32 PLUGIN_API getEventCount() override { return count; }

    Steinberg::tresult PLUGIN_API getEvent (Steinberg::int32 index, Steinberg::Vst::Event& event) override
    {
        if (index < 0 || index >= count)
            return Steinberg::kInvalidArgument;

        event = events[static_cast<std::size_t> (index)];
        return Steinberg::kResultOk;
    }

    Steinberg::tresult PLUGIN_API addEvent (Steinberg::Vst::Event& event) override
    {
        // fill() does not look at this result, so notes after the 1024th of a block are left out
        // rather than making the array grow.
        if (count >= capacity)
            return Steinberg::kOutOfMemory;

        events[static_cast<std::size_t> (count++)] = event;
        return Steinberg::kResultOk;
    }

    void fill (const juce::MidiBuffer& midi)
    {
        // Resetting the count is enough to empty the list: entries of the block before stay in the
        // array, but getEvent() refuses an index at or beyond the count.
        count = 0;

        for (const auto metadata : midi)
        {
            const auto message = metadata.getMessage();
            Steinberg::Vst::Event event {};
            event.busIndex = 0;
            // Offsets count from the start of the block, in the MidiBuffer as in VST3, so they
            // carry over unchanged.
            event.sampleOffset = metadata.samplePosition;

            // By JUCE's defaults a note-on with velocity 0 is not a note-on here but answers to
            // isNoteOff(), so it goes out as a note-off event.
            if (message.isNoteOn())
            {
                event.type = Steinberg::Vst::Event::kNoteOnEvent;
                // JUCE counts MIDI channels from 1 and VST3 from 0: channel 10 becomes 9.
                event.noteOn.channel = static_cast<Steinberg::int16> (message.getChannel() - 1);
                event.noteOn.pitch = static_cast<Steinberg::int16> (message.getNoteNumber());
                event.noteOn.velocity = message.getFloatVelocity();
                // -1 means that the host gives no note ID, so the plug-in has to pair on and off
                // by channel and pitch.
                event.noteOn.noteId = -1;
            }
            else if (message.isNoteOff())
            {
                event.type = Steinberg::Vst::Event::kNoteOffEvent;
                event.noteOff.channel = static_cast<Steinberg::int16> (message.getChannel() - 1);
                event.noteOff.pitch = static_cast<Steinberg::int16> (message.getNoteNumber());
                event.noteOff.velocity = message.getFloatVelocity();
                event.noteOff.noteId = -1;
            }
            else
            {
                // Only notes pass on the direct path: controllers, pitch bend and the rest of the
                // MIDI are dropped.
                continue;
            }

            addEvent (event);
        }
    }

private:
    static constexpr Steinberg::int32 capacity = 1024;
    std::array<Steinberg::Vst::Event, capacity> events {};
    Steinberg::int32 count = 0;
};

namespace
{
    /** A plain binary IBStream over memory, as a host such as Ardour hands a plug-in its state.
        It offers no ISizeableStream, so JUCE's wrapper reads it in its small steps, as from any
        host's stream it cannot size. Lives on the caller's stack: the plug-in only borrows it. */
    class BinaryStateStream final : public Steinberg::IBStream
    {
    public:
        /** A stream the plug-in writes its state into. */
        BinaryStateStream() = default;

        /** A stream that reads `contentToRead` in place: the caller keeps it alive. */
        explicit BinaryStateStream (const juce::MemoryBlock& contentToRead)
            : readOnly (static_cast<const char*> (contentToRead.getData())), readOnlySize (contentToRead.getSize())
        {
        }

        /** What the plug-in wrote, handed over without a copy. */
        juce::MemoryBlock takeWritten() noexcept { return std::move (written); }

        Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID queriedIid, void** object) override
        {
            if (Steinberg::FUnknownPrivate::iidEqual (queriedIid, Steinberg::IBStream_iid)
                || Steinberg::FUnknownPrivate::iidEqual (queriedIid, Steinberg::FUnknown_iid))
            {
                *object = static_cast<Steinberg::IBStream*> (this);
                return Steinberg::kResultOk;
            }

            *object = nullptr;
            return Steinberg::kNoInterface;
        }

        // The count is fixed and never reaches zero, so a plug-in that releases the stream cannot
        // destroy an object on the stack. It also means that a reference kept after the call would
        // not keep the stream alive.
        Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
        Steinberg::uint32 PLUGIN_API release() override { return 1; }

        Steinberg::tresult PLUGIN_API read (void* buffer, Steinberg::int32 numBytes, Steinberg::int32* numBytesRead) override
        {
            if (numBytes < 0 || (buffer == nullptr && numBytes > 0))
                return Steinberg::kInvalidArgument;

            // The position never passes the end, because seek() refuses to go there and write()
            // grows the block first, so the subtraction cannot wrap round. With 10 bytes and the
            // position at 8, a request for 4 gives 2.
            const auto count = std::min (static_cast<std::size_t> (numBytes), size() - position);

            if (count > 0)
                std::memcpy (buffer, data() + position, count);

            position += count;

            if (numBytesRead != nullptr)
                *numBytesRead = static_cast<Steinberg::int32> (count);

            // A short read, even of no bytes at the end, still succeeds; the reader learns of the
            // end from numBytesRead alone.
            return Steinberg::kResultOk;
        }

        Steinberg::tresult PLUGIN_API write (void* buffer, Steinberg::int32 numBytes, Steinberg::int32* numBytesWritten) override
        {
            // A stream made to read existing content refuses writes, since that content belongs to
            // the caller.
            if (readOnly != nullptr || numBytes < 0 || (buffer == nullptr && numBytes > 0))
                return Steinberg::kInvalidArgument;

            const auto count = static_cast<std::size_t> (numBytes);

            // Grows only when the write runs past the end; after a seek back, bytes are
            // overwritten in place. Writing 4 bytes at position 8 of 10 makes the block 12 long.
            if (position + count > written.getSize())
                written.setSize (position + count);

            if (count > 0)
                std::memcpy (static_cast<char*> (written.getData()) + position, buffer, count);

            position += count;

            if (numBytesWritten != nullptr)
                *numBytesWritten = numBytes;

            return Steinberg::kResultOk;
        }

        Steinberg::tresult PLUGIN_API seek (Steinberg::int64 offset, Steinberg::int32 mode, Steinberg::int64* result) override
        {
            // -1 marks an unknown mode. It is tested apart from the target below, because an
            // offset of 5 would turn it into 4, which looks like a valid position.
            const auto base = mode == kIBSeekSet ? Steinberg::int64 { 0 }
                            : mode == kIBSeekCur ? static_cast<Steinberg::int64> (position)
                            : mode == kIBSeekEnd ? static_cast<Steinberg::int64> (size())
                                                 : Steinberg::int64 { -1 };
            const auto target = base + offset;

            // The end itself is a valid position, beyond it is not: with 10 bytes, -3 from the end
            // goes to 7 and +1 is refused. A refused seek leaves the position as it was.
            if (base < 0 || target < 0 || target > static_cast<Steinberg::int64> (size()))
                return Steinberg::kInvalidArgument;

            position = static_cast<std::size_t> (target);

            if (result != nullptr)
                *result = target;

            return Steinberg::kResultTrue;
        }

        Steinberg::tresult PLUGIN_API tell (Steinberg::int64* result) override
        {
            if (result == nullptr)
                return Steinberg::kInvalidArgument;

            *result = static_cast<Steinberg::int64> (position);
            return Steinberg::kResultOk;
        }

    private:
        // The pointer given at construction decides which storage is used, so read(), seek() and
        // tell() work alike on borrowed and on written content.
        const char* data() const noexcept { return readOnly != nullptr ? readOnly : static_cast<const char*> (written.getData()); }
        std::size_t size() const noexcept { return readOnly != nullptr ? readOnlySize : written.getSize(); }

        const char* readOnly = nullptr;
        std::size_t readOnlySize = 0;
        juce::MemoryBlock written;
        std::size_t position = 0;
    };
} // namespace

JUCE_END_IGNORE_WARNINGS_GCC_LIKE

//==============================================================================
Vst3HostHarness::Vst3HostHarness (const juce::String& bundlePath, double sampleRateHz, int maximumBlockSamples)
    : sampleRate (sampleRateHz),
      maximumBlockSize (maximumBlockSamples),
      playHead (std::make_unique<PlayHead> (*this)),
      directEvents (std::make_unique<EventList>())
{
    formatManager.addFormat (new juce::VST3PluginFormat()); // the manager owns it
    juce::OwnedArray<juce::PluginDescription> descriptions;
    formatManager.getFormat (0)->findAllTypesForFile (descriptions, bundlePath);

    // The instance stays null after this failure. Rendering and preparing use it without a check,
    // so a test must not go on to them.
    if (descriptions.isEmpty())
    {
        ADD_FAILURE() << "no VST3 plug-in found in " << bundlePath;
        return;
    }

    // Copied, because the array deletes its descriptions when the constructor ends, and recreate()
    // needs this one later.
    description = *descriptions.getFirst();
    createInstance();
}

Vst3HostHarness::~Vst3HostHarness()
{
    // The editor goes first, since it refers to its processor, then the direct interface, then the
    // instance. Resetting the instance here, in the destructor's body, ends it while the play head
    // it points to still exists.
    closeEditor();
    deactivateDirectProcessing();

    if (instance != nullptr)
        instance->releaseResources();

    instance.reset();
}

void Vst3HostHarness::createInstance()
{
    juce::String error;
    instance = formatManager.createPluginInstance (description, sampleRate, maximumBlockSize, error);

    if (instance == nullptr)
    {
        ADD_FAILURE() << "cannot create " << description.name << ": " << error;
        return;
    }

    // Buses and play head are set before prepareToPlay(), so that the plug-in prepares for the
    // layout it will process and can already ask for the transport.
    instance->enableAllBuses();
    instance->setPlayHead (playHead.get());
    instance->prepareToPlay (sampleRate, maximumBlockSize);
}

bool Vst3HostHarness::recreate()
{
    // Tears down in the destructor's order, then builds a new instance with the current sample
    // rate and block size. The transport carries on, but the plug-in's state does not: a test that
    // wants it back takes it before and sets it afterwards.
    closeEditor();
    deactivateDirectProcessing();

    if (instance != nullptr)
        instance->releaseResources();

    instance.reset();
    createInstance();
    return instance != nullptr;
}

void Vst3HostHarness::prepare (double sampleRateHz, int maximumBlockSamples)
{
    // Stored as well as passed on, because the play head, the transport's advance, recreate() and
    // the direct path all read these members.
    sampleRate = sampleRateHz;
    maximumBlockSize = maximumBlockSamples;
    // Closes the direct path for good: processAllBuses() fails after this until
    // reloadOutputBuses() has run again with the new settings.
    deactivateDirectProcessing();
    instance->releaseResources();
    instance->prepareToPlay (sampleRate, maximumBlockSize);
}

void Vst3HostHarness::release()
{
    deactivateDirectProcessing();
    instance->releaseResources();
}

void Vst3HostHarness::removePlayHead()
{
    // The flag also stops advanceTransport(), so the position stands still until the play head is
    // restored.
    playHeadRemoved = true;
    instance->setPlayHead (nullptr);
}

void Vst3HostHarness::restorePlayHead()
{
    playHeadRemoved = false;
    instance->setPlayHead (playHead.get());
}

void Vst3HostHarness::advanceTransport (int numSamples) noexcept
{
    auto& t = hostTransport;

    if (! t.playing || playHeadRemoved)
        return;

    t.timeInSamples += numSamples;
    // Samples to quarter notes: at 48000 Hz and 120 bpm, 24000 samples give 24000 * 120 / (60 *
    // 48000) = 1.
    t.ppqPosition += numSamples * t.bpm / (60.0 * sampleRate);

    // Keeps the overshoot: with a loop from 4 to 8, position 8.25 becomes 4.25. The jump falls
    // between blocks and is made once per call, so a block should be shorter than the loop. An
    // empty or reversed loop is ignored.
    if (t.looping && t.loopEndPpq > t.loopStartPpq && t.ppqPosition >= t.loopEndPpq)
        t.ppqPosition = t.loopStartPpq + (t.ppqPosition - t.loopEndPpq);
}

//==============================================================================
juce::AudioBuffer<float> Vst3HostHarness::processBlock (int numSamples, const juce::MidiBuffer& midi)
{
    // JUCE passes input and output in the same buffer, so it must hold the larger of the two
    // channel counts.
    const auto channels = std::max (instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer (channels, numSamples);
    buffer.clear();
    // A copy, because processBlock() may replace the events with the plug-in's own MIDI output. A
    // test that wants that output calls processInto() with its own buffer.
    juce::MidiBuffer events (midi);
    processInto (buffer, events);
    return buffer;
}

void Vst3HostHarness::processInto (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    instance->processBlock (buffer, midi);
    advanceTransport (buffer.getNumSamples());
}

juce::AudioBuffer<float> Vst3HostHarness::render (int totalSamples, int blockSamples, const juce::MidiBuffer& midi)
{
    const auto channels = std::max (instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels());
    juce::AudioBuffer<float> result (channels, totalSamples);
    result.clear();

    // The block length must be above zero, or the loop would not end, and no more than the
    // prepared maximum.
    for (int start = 0; start < totalSamples; start += blockSamples)
    {
        // The last block takes what is left: 1000 samples in blocks of 512 are rendered as 512 and
        // 488.
        const auto length = std::min (blockSamples, totalSamples - start);
        juce::MidiBuffer blockEvents;
        // Event positions count from the start of the whole render and are shifted to the block:
        // an event at 700 lands at 188 in the block that starts at 512.
        blockEvents.addEvents (midi, start, length, -start);

        const auto block = processBlock (length, blockEvents);

        for (int channel = 0; channel < channels; ++channel)
            result.copyFrom (channel, start, block, channel, 0, length);
    }

    return result;
}

//==============================================================================
juce::MemoryBlock Vst3HostHarness::getState()
{
    // The block is in the form JUCE's hosting side packs it, so it belongs with setState();
    // getComponentState() gives the bytes the component itself wrote.
    juce::MemoryBlock state;
    instance->getStateInformation (state);
    return state;
}

void Vst3HostHarness::setState (const juce::MemoryBlock& state)
{
    instance->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
}

juce::MemoryBlock Vst3HostHarness::getComponentState()
{
    auto* component = getComponent();
    BinaryStateStream stream;

    if (component == nullptr || component->getState (&stream) != Steinberg::kResultOk)
    {
        ADD_FAILURE() << "the plug-in gave no component state";
        return {};
    }

    return stream.takeWritten();
}

bool Vst3HostHarness::setComponentState (const juce::MemoryBlock& componentState)
{
    auto* component = getComponent();

    if (component == nullptr)
        return false;

    // The stream reads the caller's block in place, which is enough because the block outlives
    // this call. Only the component is given the state; the edit controller is not called here.
    BinaryStateStream stream (componentState);

    return component->setState (&stream) == Steinberg::kResultTrue;
}

juce::AudioProcessorParameter* Vst3HostHarness::findParameter (const juce::String& name) const
{
    // Names must match exactly, and the first match wins where several parameters share one. The
    // large length limit keeps long names from being cut before the comparison.
    for (auto* parameter : instance->getParameters())
        if (parameter->getName (1024) == name)
            return parameter;

    return nullptr;
}

bool Vst3HostHarness::openEditor()
{
    if (editor != nullptr)
        return true;

    editor.reset (instance->createEditorIfNeeded());

    if (editor == nullptr)
        return false;

    editor->setVisible (true);
    // Gives the messages that opening the editor posts some time to be delivered before the test
    // goes on.
    pumpMessagesFor (20);
    return true;
}

void Vst3HostHarness::closeEditor()
{
    if (editor == nullptr)
        return;

    // Hidden first, with the message loop run, so that the plug-in can react to this while its
    // view still exists.
    editor->setVisible (false);
    pumpMessagesFor (10);

    // Deleted straight away, as a host does: the calls JUCE's X11 embedding may still have posted
    // for the view's last configure events must find it gone and do nothing.
    editor.reset();
    // Lets those late calls run now, before the caller goes on to destroy the instance.
    pumpMessagesFor (10);
}

//==============================================================================
Steinberg::Vst::IComponent* Vst3HostHarness::getComponent() const
{
    // JUCE hands the component out through a visitor. The pointer is borrowed, with no reference
    // taken here, so it must not be kept beyond the instance; it stays null if the visitor is not
    // called for a VST3 client.
    struct Visitor final : public juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
        Steinberg::Vst::IComponent* component = nullptr;
    };

    Visitor visitor;
    instance->getExtensions (visitor);
    return visitor.component;
}

int Vst3HostHarness::getComponentOutputBusCount() const
{
    // Asks the component itself rather than JUCE's instance, so the count is the plug-in's present
    // one.
    auto* component = getComponent();
    return component != nullptr ? component->getBusCount (Steinberg::Vst::kAudio, Steinberg::Vst::kOutput) : 0;
}

juce::String Vst3HostHarness::getComponentOutputBusName (int bus) const
{
    Steinberg::Vst::BusInfo info {};

    if (auto* component = getComponent();
        component == nullptr || component->getBusInfo (Steinberg::Vst::kAudio, Steinberg::Vst::kOutput, bus, info) != Steinberg::kResultOk)
        return {};

    // VST3 names are null-terminated UTF-16; the cast only bridges the two libraries' different
    // 16-bit character types.
    return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (info.name)));
}

int Vst3HostHarness::reloadOutputBuses()
{
    auto* component = getComponent();

    if (component == nullptr)
        return 0;

    // Both paths drive the same component, and VST3 allows a new bus arrangement only while it is
    // inactive, so each is stopped before the buses are touched.
    deactivateDirectProcessing();
    instance->releaseResources();

    void* queried = nullptr;

    if (component->queryInterface (Steinberg::Vst::IAudioProcessor_iid, &queried) != Steinberg::kResultOk || queried == nullptr)
        return 0;

    // queryInterface() has added a reference, which this member now holds until
    // deactivateDirectProcessing() releases it.
    directProcessor = static_cast<Steinberg::Vst::IAudioProcessor*> (queried);

    const auto busCount = component->getBusCount (Steinberg::Vst::kAudio, Steinberg::Vst::kOutput);
    std::vector<Steinberg::Vst::SpeakerArrangement> arrangements (static_cast<std::size_t> (busCount),
                                                                  Steinberg::Vst::SpeakerArr::kStereo);
    // Gives the call a valid address although the input count is zero.
    Steinberg::Vst::SpeakerArrangement noInput = 0;

    if (directProcessor->setBusArrangements (&noInput, 0, arrangements.data(), busCount) != Steinberg::kResultTrue)
    {
        ADD_FAILURE() << "the plug-in refused " << busCount << " stereo output buses";
        // Drops the reference taken above and clears the pointer, so that processAllBuses()
        // reports a failure instead of using a half-opened path.
        deactivateDirectProcessing();
        return 0;
    }

    for (Steinberg::int32 bus = 0; bus < busCount; ++bus)
        component->activateBus (Steinberg::Vst::kAudio, Steinberg::Vst::kOutput, bus, true);

    if (component->getBusCount (Steinberg::Vst::kEvent, Steinberg::Vst::kInput) > 0)
        component->activateBus (Steinberg::Vst::kEvent, Steinberg::Vst::kInput, 0, true);

    Steinberg::Vst::ProcessSetup setup {};
    setup.processMode = Steinberg::Vst::kRealtime;
    setup.symbolicSampleSize = Steinberg::Vst::kSample32;
    setup.maxSamplesPerBlock = maximumBlockSize;
    setup.sampleRate = sampleRate;
    // VST3 fixes this order: the setup while the component is inactive, then activation, then
    // processing.
    directProcessor->setupProcessing (setup);
    component->setActive (true);
    directProcessor->setProcessing (true);

    directOutputBusCount = busCount;
    directOutputs.assign (static_cast<std::size_t> (busCount), juce::AudioBuffer<float> (2, maximumBlockSize));
    return busCount;
}

void Vst3HostHarness::deactivateDirectProcessing()
{
    if (directProcessor == nullptr)
        return;

    // Undoes the start in reverse: processing stops before the component is made inactive, and
    // only then do the extra buses go. The component is left inactive, so ordinary rendering needs
    // prepare() first.
    directProcessor->setProcessing (false);

    // Hands the plug-in back to JUCE's own processing, which knows only the first output bus.
    if (auto* component = getComponent())
    {
        component->setActive (false);

        for (Steinberg::int32 bus = 1; bus < directOutputBusCount; ++bus)
            component->activateBus (Steinberg::Vst::kAudio, Steinberg::Vst::kOutput, bus, false);
    }

    directProcessor->release();
    directProcessor = nullptr;
    directOutputBusCount = 0;
}

std::vector<juce::AudioBuffer<float>> Vst3HostHarness::processAllBuses (int numSamples, const juce::MidiBuffer& midi,
                                                                        bool withPlayHead)
{
    if (directProcessor == nullptr)
    {
        ADD_FAILURE() << "processAllBuses needs reloadOutputBuses first";
        return {};
    }

    std::vector<Steinberg::Vst::AudioBusBuffers> buses (static_cast<std::size_t> (directOutputBusCount));
    // Sized once and not changed afterwards, because each bus below keeps the address of its entry
    // here; growing the vector later would leave those pointers dangling.
    std::vector<std::array<float*, 2>> channelPointers (buses.size());

    for (std::size_t bus = 0; bus < buses.size(); ++bus)
    {
        auto& output = directOutputs[bus];
        // Shortens the buffer to this block without giving up its memory, so blocks up to the
        // prepared maximum need no new allocation.
        output.setSize (2, numSamples, false, false, true);
        output.clear();
        channelPointers[bus] = { output.getWritePointer (0), output.getWritePointer (1) };
        buses[bus].numChannels = 2;
        buses[bus].silenceFlags = 0;
        buses[bus].channelBuffers32 = channelPointers[bus].data();
    }

    directEvents->fill (midi);

    const auto& t = hostTransport;
    Steinberg::Vst::ProcessContext context {};
    context.sampleRate = sampleRate;
    context.projectTimeSamples = t.timeInSamples;
    context.tempo = t.bpm;
    context.timeSigNumerator = t.numerator;
    context.timeSigDenominator = t.denominator;
    context.projectTimeMusic = t.ppqPosition;
    // Filled in whether or not the transport reports bars; the flag below tells the plug-in if it
    // may use the value.
    context.barPositionMusic = t.lastBarStartPpq();
    context.cycleStartMusic = t.loopStartPpq;
    context.cycleEndMusic = t.loopEndPpq;
    using Flags = Steinberg::Vst::ProcessContext;
    const auto flagIf = [] (bool condition, Steinberg::uint32 flag) { return condition ? flag : 0u; };
    // Tempo, time signature and musical position are always marked valid. A transport that plays
    // without looping adds kPlaying but neither cycle flag, so the loop points above do not count.
    context.state = Flags::kTempoValid | Flags::kTimeSigValid | Flags::kProjectTimeMusicValid
                    | flagIf (t.reportsBarStart, Flags::kBarPositionValid)
                    | flagIf (t.playing, Flags::kPlaying)
                    | flagIf (t.looping, Flags::kCycleActive | Flags::kCycleValid);

    Steinberg::Vst::ProcessData data;
    data.processMode = Steinberg::Vst::kRealtime;
    data.symbolicSampleSize = Steinberg::Vst::kSample32;
    data.numSamples = numSamples;
    data.numOutputs = directOutputBusCount;
    data.outputs = buses.data();
    data.inputEvents = directEvents.get();
    // VST3 lets the context be null, which is how the direct path stands for a host without a play
    // head.
    data.processContext = withPlayHead ? &context : nullptr;

    EXPECT_EQ (directProcessor->process (data), Steinberg::kResultOk);

    // Moves on only after the block, and not at all for a block rendered without a play head.
    if (withPlayHead)
        advanceTransport (numSamples);

    // Returned as a copy, so a test can keep the result while the next call clears and refills the
    // members.
    return directOutputs;
}
} // namespace quenova::test
