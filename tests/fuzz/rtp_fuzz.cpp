// rtp_fuzz.cpp
// Fuzz target: arbitrary packets through the network MIDI payload reader with its journal, and through the session.
//
// Input: a run of packets, each a length byte and that many bytes (the last one takes what is
// left). Every packet goes to the payload reader, which must hand back only whole MIDI messages
// within its limits, and whose messages a writer sends on and a second reader plays back alike.
// Every packet also goes to a responder and an initiator session, on both ports, and to the
// session command decoder, whose commands must read back the same once encoded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/RtpPayload.h"
#include "engine/RtpSession.h"
#include "engine/RtpSessionCommand.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// True for one whole MIDI message: a status with the data bytes it takes, or F0 data... F7.
bool WholeMessage(const RtpMidiBytes& m);
void CheckCommand(const uint8_t* data, size_t size);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

bool WholeMessage(const RtpMidiBytes& m) {
  if (m.empty() || m[0] < 0x80) return false;
  if (m[0] == 0xF0) {
    if (m.size() < 2 || m.size() > RtpPayloadReader::kMaxSysex || m.back() != 0xF7) return false;
    for (size_t i = 1; i + 1 < m.size(); ++i)
      if (m[i] >= 0x80) return false;
    return true;
  }
  size_t n;
  if (m[0] < 0xF0) n = (m[0] & 0xE0) == 0xC0 ? 2 : 3;
  else if (m[0] == 0xF1 || m[0] == 0xF3) n = 2;
  else if (m[0] == 0xF2) n = 3;
  else if (m[0] == 0xF6 || m[0] == 0xF8 || m[0] == 0xFA || m[0] == 0xFB || m[0] == 0xFC || m[0] == 0xFE ||
           m[0] == 0xFF) n = 1;
  else return false;
  if (m.size() != n) return false;
  for (size_t i = 1; i < n; ++i)
    if (m[i] >= 0x80) return false;
  return true;
}

void CheckCommand(const uint8_t* data, size_t size) {
  const auto c = DecodeSessionCommand(data, size);
  if (!c) return;
  const std::vector<uint8_t> again = EncodeSessionCommand(*c);
  const auto back = DecodeSessionCommand(again.data(), again.size());
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->kind == c->kind && back->ssrc == c->ssrc && back->token == c->token);
  FUZZ_CHECK(back->name == c->name && back->count == c->count && back->sequence == c->sequence);
  for (int i = 0; i < 3; ++i) FUZZ_CHECK(back->times[i] == c->times[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RtpPayloadReader reader;
  RtpSession responder(RtpSession::Role::Responder, "fuzz", 1, 0);
  responder.SetFilter([](const std::string& host) { return host == "a"; });
  RtpSession initiator(RtpSession::Role::Initiator, "fuzz", 1, 0);
  initiator.Start({"a", 5004}, 0);
  std::vector<RtpMidiMessage> played;
  RtpTime now = 0;
  size_t at = 0;
  while (at < size) {
    size_t length = data[at++];
    if (length > size - at) length = size - at;
    const uint8_t* packet = data + at;
    at += length;
    now += 300;

    const size_t before = played.size();
    reader.Feed(packet, length, played);
    for (size_t i = before; i < played.size(); ++i) FUZZ_CHECK(WholeMessage(played[i].bytes));

    CheckCommand(packet, length);
    for (RtpSession* s : {&responder, &initiator}) {
      for (RtpPort port : {RtpPort::Control, RtpPort::Data}) {
        const RtpSessionOutput out = s->PacketIn(port, {"a", uint16_t(port == RtpPort::Data ? 5005 : 5004)},
                                                 packet, length, now);
        for (const RtpOutgoing& o : out.send) FUZZ_CHECK(DecodeSessionCommand(o.bytes.data(), o.bytes.size()));
      }
      for (const RtpOutgoing& o : s->Tick(now).send) FUZZ_CHECK(DecodeSessionCommand(o.bytes.data(), o.bytes.size()));
    }
  }

  // What was played, sent on by a writer with a journal and no loss, plays back the same.
  RtpPayloadWriter writer(2, 0xFFFE, 64);
  RtpJournalSender journal(0xFFFE);
  const std::vector<RtpMidiBytes> packets = writer.Write(played, &journal);
  RtpPayloadReader again;
  std::vector<RtpMidiMessage> replayed;
  for (const RtpMidiBytes& p : packets) FUZZ_CHECK(again.Feed(p.data(), p.size(), replayed));
  FUZZ_CHECK(replayed.size() == played.size());
  for (size_t i = 0; i < played.size(); ++i) FUZZ_CHECK(replayed[i].bytes == played[i].bytes);
  FUZZ_CHECK(again.counts().lost == 0 && again.counts().dropped == 0);
  return 0;
}
