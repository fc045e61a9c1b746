// MidiRtMidiBackend.cpp
// MIDI over RtMidi, for the ALSA sequencer: the port lists, an input that feeds the delivery
// thread, and an output that sends at once. RtMidi's errors and chatter stop here.
#include <RtMidi.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/MidiBackend.h"
#include "platform/MidiPortList.h"

using midi_layer::Fail;

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

// Errors RtMidi reports on an object once it has an error callback (it then stops throwing).
struct RtMidiErrors {
  bool failed = false;
  std::string message;
};
void RecordRtMidiError(RtMidiError::Type type, const std::string& text, void* errors);

// RtMidi prints to std::cerr from its constructors, before an error callback can be set.
class QuietStderr {
public:
  QuietStderr();
  ~QuietStderr();

private:
  class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
  };
  std::unique_lock<std::mutex> m_lock;
  NullBuffer m_null;
  std::streambuf* m_saved;
};

bool AlsaAnswers();

// Makes an RtMidi object for the ALSA sequencer, or null; never throws.
template <class T>
std::unique_ptr<T> MakeRtMidi(RtMidiErrors* errors, std::string* why);

// The current names of the sequencer's ports, as RtMidi lists them.
template <class T>
std::vector<std::string> ListPorts(T& midi);

// Finds a catalogued port among the ports listed now; the index, or -1 with a failure recorded.
template <class T>
int LocatePort(T& midi, const midi_layer::PortIdentity& identity, MMRESULT* failure);

class RtMidiInput : public midi_layer::MidiInBackendPort {
public:
  ~RtMidiInput() override;
  std::unique_ptr<RtMidiIn> midi;
  RtMidiErrors errors;
  midi_layer::MidiInFeed* feed = nullptr;
};

class RtMidiOutput : public midi_layer::MidiOutBackendPort {
public:
  ~RtMidiOutput() override;
  MMRESULT Send(const uint8_t* data, size_t size, const std::atomic<bool>& abandon) override;
  std::unique_ptr<RtMidiOut> midi;
  RtMidiErrors errors;
};

// RtMidi's reader thread: no lock, no allocation, no wait.
void OnRtMidiInput(double, std::vector<unsigned char>* message, void* input);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace {

void RecordRtMidiError(RtMidiError::Type type, const std::string& text, void* errors) {
  // Warnings are worth keeping as the reason of a failure that follows, not as a failure.
  if (type != RtMidiError::WARNING && type != RtMidiError::DEBUG_WARNING)
    static_cast<RtMidiErrors*>(errors)->failed = true;
  static_cast<RtMidiErrors*>(errors)->message = text;
}

std::mutex g_stderrLock;

QuietStderr::QuietStderr() : m_lock(g_stderrLock), m_saved(std::cerr.rdbuf(&m_null)) {}
QuietStderr::~QuietStderr() { std::cerr.rdbuf(m_saved); }

void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

bool AlsaAnswers() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(QuietAlsa); });
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return false;
  snd_seq_close(seq);
  return true;
}

template <class T>
std::unique_ptr<T> MakeRtMidi(RtMidiErrors* errors, std::string* why) {
  QuietStderr quiet;
  try {
    auto midi = std::make_unique<T>(RtMidi::LINUX_ALSA, kMidiClientName);
    midi->setErrorCallback(RecordRtMidiError, errors);
    return midi;
  } catch (const RtMidiError& e) {
    if (why) *why = e.getMessage();
  } catch (const std::exception& e) {
    if (why) *why = e.what();
  }
  return nullptr;
}

template <class T>
std::vector<std::string> ListPorts(T& midi) {
  std::vector<std::string> names;
  try {
    const unsigned count = midi.getPortCount();
    for (unsigned i = 0; i < count; ++i) names.push_back(midi.getPortName(i));
  } catch (const std::exception&) {
  }
  return names;
}

template <class T>
std::vector<std::string> ListOthers() {
  RtMidiErrors errors;
  std::unique_ptr<T> midi = MakeRtMidi<T>(&errors, nullptr);
  if (!midi) return {};
  std::vector<std::string> names = ListPorts(*midi);
  names.erase(std::remove_if(names.begin(), names.end(), IsOwnMidiPort), names.end());
  QuietStderr quiet;
  midi.reset();
  return names;
}

template <class T>
int LocatePort(T& midi, const midi_layer::PortIdentity& identity, MMRESULT* failure) {
  std::vector<std::string> names = ListPorts(midi);
  // The program's own ports were not catalogued, so they do not count among namesakes either.
  for (auto& name : names)
    if (IsOwnMidiPort(name)) name.clear();
  const int index = FindMidiPort(names, identity.name, identity.occurrence);
  if (index < 0) *failure = Fail(MMSYSERR_NODRIVER, "the port " + identity.name + " is gone");
  return index;
}

void OnRtMidiInput(double, std::vector<unsigned char>* message, void* data) {
  auto* input = static_cast<RtMidiInput*>(data);
  if (message == nullptr || message->empty()) return;
  // A message the feed has no room for is lost here: the delivery thread is far behind.
  if (input->feed->Offer(message->data(), message->size())) input->feed->WakeDelivery();
}

RtMidiInput::~RtMidiInput() {
  // Once RtMidi's object is gone, its thread calls us no more.
  QuietStderr quiet;
  try {
    midi.reset();
  } catch (const std::exception&) {
  }
}

RtMidiOutput::~RtMidiOutput() {
  QuietStderr quiet;
  try {
    midi.reset();
  } catch (const std::exception&) {
  }
}

MMRESULT RtMidiOutput::Send(const uint8_t* data, size_t size, const std::atomic<bool>&) {
  errors = RtMidiErrors();
  try {
    midi->sendMessage(data, size);
  } catch (const std::exception& e) {
    return Fail(MMSYSERR_ERROR, e.what());
  }
  if (errors.failed) return Fail(MMSYSERR_ERROR, errors.message);
  return MMSYSERR_NOERROR;
}

std::string PortName(const char* title, const char* direction) {
  return title ? std::string(title) + " " + direction : std::string(direction);
}

}  // namespace

namespace midi_layer {

bool RtMidiListPorts(std::vector<std::string>* outputs, std::vector<std::string>* inputs) {
  if (!AlsaAnswers()) return false;
  *outputs = ListOthers<RtMidiOut>();
  *inputs = ListOthers<RtMidiIn>();
  return true;
}

std::unique_ptr<MidiInBackendPort> RtMidiOpenInput(const PortIdentity& target, const char* title,
                                                   MidiInFeed* feed, MMRESULT* failure) {
  auto input = std::make_unique<RtMidiInput>();
  input->feed = feed;
  std::string why;
  input->midi = MakeRtMidi<RtMidiIn>(&input->errors, &why);
  if (!input->midi) return *failure = Fail(MMSYSERR_NODRIVER, why), nullptr;
  const bool own = IsOwnPortIdentity(target);
  const int index = own ? 0 : LocatePort(*input->midi, target, failure);
  if (index < 0) return nullptr;
  try {
    input->midi->ignoreTypes(false, false, false);
    input->midi->setCallback(OnRtMidiInput, input.get());
    // The cable's own port: a virtual port that other programs connect to.
    if (own)
      input->midi->openVirtualPort(PortName(title, "in"));
    else
      input->midi->openPort(static_cast<unsigned>(index), PortName(title, "in"));
  } catch (const std::exception& e) {
    input->errors.failed = true;
    input->errors.message = e.what();
  }
  // A virtual port has no connection of its own, so only the errors tell whether it opened.
  if (input->errors.failed || (!own && !input->midi->isPortOpen()))
    return *failure = Fail(MMSYSERR_ERROR, input->errors.message), nullptr;
  return input;
}

std::unique_ptr<MidiOutBackendPort> RtMidiOpenOutput(const PortIdentity& target, const char* title,
                                                     MMRESULT* failure) {
  auto output = std::make_unique<RtMidiOutput>();
  std::string why;
  output->midi = MakeRtMidi<RtMidiOut>(&output->errors, &why);
  if (!output->midi) return *failure = Fail(MMSYSERR_NODRIVER, why), nullptr;
  const bool own = IsOwnPortIdentity(target);
  const int index = own ? 0 : LocatePort(*output->midi, target, failure);
  if (index < 0) return nullptr;
  try {
    if (own)
      output->midi->openVirtualPort(PortName(title, "out"));
    else
      output->midi->openPort(static_cast<unsigned>(index), PortName(title, "out"));
  } catch (const std::exception& e) {
    output->errors.failed = true;
    output->errors.message = e.what();
  }
  if (output->errors.failed || (!own && !output->midi->isPortOpen()))
    return *failure = Fail(MMSYSERR_ERROR, output->errors.message), nullptr;
  return output;
}

}  // namespace midi_layer
