// ovCableCommands.cpp
// Starting, stopping and closing the cables of a notebook's pages, each command waiting for its
// cables through one wait that lets the toolkit run.
#include "shell/ovCableCommands.h"

#include <algorithm>
#include <vector>

#include <wx/app.h>
#include <wx/notebook.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include "shell/ovConnectionPage.h"

// ---------------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------------

namespace {

using Pages = std::vector<wxWeakRef<ovConnectionPage>>;

// Whether the cable of each page (a page that is gone, or has no cable, counts as there) has come
// as far as `reached`.
bool AllReached(const Pages& pages, CableProgress reached) {
  for (const wxWeakRef<ovConnectionPage>& page : pages)
    if (page && page->GetCableProgress() < reached) return false;
  return true;
}

// Whether every page that is still there has let go of its cable.
bool AllEnded(const Pages& pages) {
  for (const wxWeakRef<ovConnectionPage>& page : pages)
    if (page && page->GetThread()) return false;
  return true;
}

// A start's bound for `cables` cables started together.
ovCableCommands::Bound StartBound(size_t cables) {
  ovCableCommands::Bound bound = ovCableCommands::kStartBound;
  bound.limit *= static_cast<int>(std::max<size_t>(1, cables));
  return bound;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

bool ovCableCommands::WaitFor(const std::function<bool()>& done, Bound bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound.limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    wxSafeYield(&m_window);
    if (bound.pause.count() > 0 && !done() && !(wxTheApp && wxTheApp->HasPendingEvents()))
      wxMilliSleep(static_cast<unsigned long>(bound.pause.count()));
  }
}

ovConnectionPage* ovCableCommands::Page(int index) const {
  if (!m_book || index < 1 || index >= static_cast<int>(m_book->GetPageCount())) return nullptr;
  return wxDynamicCast(m_book->GetPage(index), ovConnectionPage);
}

int ovCableCommands::PageCount() const { return m_book ? static_cast<int>(m_book->GetPageCount()) : 0; }

void ovCableCommands::AskAllToStop() {
  for (int i = 1; i < PageCount(); ++i)
    if (ovConnectionPage* page = Page(i)) page->Disconnect();
}

void ovCableCommands::Start(int index) {
  ovConnectionPage* page = Page(index);
  if (!page || page->GetThread()) return;
  page->MakeConnection();
  // Whether or not it started, the cable's first lines and events are shown before returning: the
  // toolkit runs until the thread has written what its set-up writes at once and every line and
  // event it queued has been handled.
  const Pages pages{page};
  WaitFor([&] { return AllReached(pages, CableProgress::Settled) && !wxTheApp->HasPendingEvents(); },
          StartBound(1));
}

void ovCableCommands::Stop(int index) {
  const Pages pages{Page(index)};
  if (!pages[0] || !pages[0]->GetThread()) return;
  pages[0]->Disconnect();
  // The page lets go of its thread when it handles the exit event, which the toolkit delivers here.
  WaitFor([&] { return AllEnded(pages); }, kStopBound);
}

void ovCableCommands::Close(int index) {
  wxWeakRef<ovConnectionPage> page = Page(index);
  if (!page) return;
  Stop(index);
  if (!page || !m_book) return;
  // Looked up again: the page is deleted wherever it now stands.
  const int at = m_book->FindPage(page);
  if (at >= 1) m_book->DeletePage(at);
}

void ovCableCommands::StartAll() {
  const int count = PageCount();
  Pages started;
  for (int i = 1; i < count; ++i) {
    ovConnectionPage* page = Page(i);
    if (!page || page->GetThread()) continue;
    page->MakeConnection();
    started.emplace_back(page);
    // The cables take their addresses and ports in the order of the tabs, as one start after
    // another would; the opening of their MIDI ports, which waits for the MIDI system's cycles,
    // then goes on side by side instead of adding up.
    const Pages last{started.back()};
    WaitFor([&] { return AllReached(last, CableProgress::PortsTaken); }, StartBound(1));
  }
  WaitFor([&] { return AllReached(started, CableProgress::Settled) && !wxTheApp->HasPendingEvents(); },
          StartBound(started.size()));
}

void ovCableCommands::StopAll() {
  const int count = PageCount();
  AskAllToStop();
  for (int i = 1; i < count; ++i) Stop(i);
}

void ovCableCommands::CloseAll() {
  const int count = PageCount();
  AskAllToStop();
  for (int i = count - 1; i >= 1; --i) Close(i);
}
