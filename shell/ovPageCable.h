// ovPageCable.h
// A page's running cable: started with its settings, its lines, activity and end handed to the
// page as the toolkit's events, its end handled on the GUI thread.
#pragma once
#include <wx/event.h>

#include "engine/Cable.h"

class ovMessageLog;
class MidiThread;

// Queued to a page when its cable has ended: a wxCommandEvent; the page then handles the end on
// the GUI thread (ovPageCable::Ended).
extern const wxEventType EVT_SIGNALTHREADEXIT;
// Queued to a page when its cable's figures changed after the page last read them.
wxDECLARE_EVENT(EVT_CABLEACTIVITY, wxThreadEvent);

// Owned by a page; GUI thread, all but the CableHost calls, which come from the cable's threads.
class ovPageCable : public CableHost {
public:
  // `page` gets the events, `log` the lines; both outlive this object.
  ovPageCable(wxEvtHandler& page, ovMessageLog& log) : m_page(page), m_log(log) {}

  // Starts a cable for `settings`. False after writing "Could not create connection thread" when
  // no thread could be made or started. Only while not running.
  bool Start(const CableSettings& settings) { return m_cable.Start(settings, *this); }
  // Asks the running cable, if any, to end after draining; any number of times.
  void Stop() { m_cable.Stop(true); }
  // On the page's exit event: joins and deletes the ended thread (at once: telling of its end is
  // among its last acts) and returns its final figures. Only while running.
  CableFigures Ended();
  bool Running() const { return m_cable.Running(); }
  // The figures as they are now, the activity flag cleared first, so that whatever moves after the
  // read tells the page again.
  CableFigures TakeFigures();
  CableProgress Progress() const { return m_cable.Progress(); }
  MidiThread* Thread() const { return m_cable.Thread(); }

  // Any thread: the cable's host. Lines go to the log; a change of the figures queues one
  // EVT_CABLEACTIVITY; the end queues EVT_SIGNALTHREADEXIT.
  void WriteLine(wxString line) override;
  void ActivityNoticed() override;
  void CableEnded() override;

private:
  wxEvtHandler& m_page;
  ovMessageLog& m_log;
  // Last, so that it goes first: a cable still running when its owner goes is stopped and
  // awaited while the log can still take its lines.
  Cable m_cable;
};
