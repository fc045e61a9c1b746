// ovPageCable.cpp
// A page's running cable: started with its settings, its lines, activity and end handed to the
// page as the toolkit's events, its end handled on the GUI thread.
#include "shell/ovPageCable.h"

#include "shell/ovMessageLog.h"

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

const wxEventType EVT_SIGNALTHREADEXIT = wxNewEventType();
wxDEFINE_EVENT(EVT_CABLEACTIVITY, wxThreadEvent);

CableFigures ovPageCable::Ended() {
  m_cable.Ended();
  return m_cable.Figures();
}

CableFigures ovPageCable::TakeFigures() {
  m_cable.ClearActivity();
  return m_cable.Figures();
}

void ovPageCable::WriteLine(wxString line) { m_log.Write(line); }

void ovPageCable::ActivityNoticed() { wxQueueEvent(&m_page, new wxThreadEvent(EVT_CABLEACTIVITY)); }

void ovPageCable::CableEnded() { wxQueueEvent(&m_page, new wxCommandEvent(EVT_SIGNALTHREADEXIT)); }
