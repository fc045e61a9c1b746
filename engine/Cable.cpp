// Cable.cpp
// One running cable: start, stop, the end.
#include "engine/Cable.h"

#include <wx/intl.h>

#include "engine/MidiThread.h"

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

Cable::~Cable() {
  if (!m_thread) return;
  // The thread still writes to its host until it ends.
  m_thread->Disconnect(true);
  m_thread->Wait();
  delete m_thread;
  m_thread = nullptr;
}

bool Cable::Start(const CableSettings& settings, CableHost& host) {
  if (settings.forward) return Start(std::make_unique<MidiThreadForward>(settings.server), settings, host);
  return Start(std::make_unique<MidiThreadReceive>(settings.server), settings, host);
}

bool Cable::Start(std::unique_ptr<MidiThread> made, const CableSettings& settings, CableHost& host) {
  if (m_thread) return false;
  MidiThread* thread = made.release();
  if (thread->Create() != wxTHREAD_NO_ERROR) {
    // No system thread exists: the object is ours to delete.
    delete thread;
    host.WriteLine(_("Could not create connection thread"));
    return false;
  }
  thread->SetConnectionParameters(settings, host);
  if (thread->Run() != wxTHREAD_NO_ERROR) {
    // The system thread exists but never ran: Delete() lets it end, and it disposes of the object
    // itself without running Entry or OnExit.
    thread->Delete();
    host.WriteLine(_("Could not create connection thread"));
    return false;
  }
  m_final = CableFigures();
  m_thread = thread;
  return true;
}

void Cable::Stop(bool graceful) {
  if (MidiThread* thread = m_thread) thread->Disconnect(graceful);
}

void Cable::Ended() {
  MidiThread* thread = m_thread;
  if (!thread) return;
  m_thread = nullptr;
  // Its end is among the thread's last acts: this returns at once.
  thread->Wait();
  // The thread is done: its figures are final.
  m_final = thread->Figures();
  delete thread;
}

CableFigures Cable::Figures() const { return m_thread ? m_thread->Figures() : m_final; }

void Cable::ClearActivity() {
  if (m_thread) m_thread->ClearActivity();
}

CableProgress Cable::Progress() const { return m_thread ? m_thread->Progress() : CableProgress::Settled; }
