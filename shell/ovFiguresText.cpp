// ovFiguresText.cpp
// A cable's figures as the user reads them: its page's two lines and the summary at its end.
#include "shell/ovFiguresText.h"

#include <string>

#include <wx/datetime.h>
#include <wx/intl.h>

#include "engine/MidiClockMeter.h"

// ---------------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------------

namespace {

// A count with its thousands grouped by commas, whatever the locale: "1,234".
wxString Grouped(uint64_t value) {
  wxString digits = wxString::Format("%llu", static_cast<unsigned long long>(value));
  for (int at = static_cast<int>(digits.length()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

// A time of day, local time, from ms since the epoch.
wxString TimeOfDay(int64_t ms) {
  return wxDateTime(wxLongLong(ms)).Format("%H:%M:%S");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

wxString CableSummaryLine(const CableFigures& f) {
  if (f.forwarding)
    return wxString::Format(_("Forwarded %s messages (%s bytes), dropped %s"), Grouped(f.messages), Grouped(f.bytes),
                            Grouped(f.dropped));
  wxString line = wxString::Format(_("Received %s messages (%s bytes)"), Grouped(f.messages), Grouped(f.bytes));
  // Only a session over datagrams loses packets: a TCP cable's line is as it always was.
  if (f.lostPackets > 0) {
    line += wxString::Format(_(", lost %s packets"), Grouped(f.lostPackets));
    if (f.recoveredPackets == f.lostPackets) line += _(", recovered from the journal");
    else if (f.recoveredPackets > 0) line += wxString::Format(_(", %s recovered from the journal"), Grouped(f.recoveredPackets));
  }
  return line;
}

wxString CableFiguresText(const CableFigures& f) {
  using State = CableState;
  wxString state;
  switch (f.state) {
    case State::Idle: state = _("Idle"); break;
    case State::Resolving: state = _("Resolving"); break;
    case State::Connecting: state = _("Connecting"); break;
    case State::Listening: state = _("Listening"); break;
    case State::WaitingToReconnect: state = _("Waiting to reconnect"); break;
    case State::Connected: {
      // "127.0.0.1:13949", "[2001:db8::5]:13949".
      const std::string address =
          f.peer.Text().empty() ? "?:" + std::to_string(f.peer.Port()) : f.peer.TextWithPort();
      state = wxString::Format(_("Connected to %s since %s"), wxString::FromUTF8(address),
                               TimeOfDay(f.connectedSinceMs));
      break;
    }
  }
  wxString counts = CableSummaryLine(f);
  counts += f.lastMessageMs ? wxString::Format(_(", last %s"), TimeOfDay(f.lastMessageMs)) : wxString();
  // A third line while a clock is played: its tempo and how steady it is.
  const wxString clock = MidiClockText(f.clock);
  return state + "\n" + counts + (clock.empty() ? wxString() : "\n" + clock);
}
