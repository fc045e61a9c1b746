// ovCableCommands.h
// Starting, stopping and closing the cables of a notebook's pages, each command waiting for its
// cables through one wait that lets the toolkit run.
#pragma once
#include <chrono>
#include <functional>

class ovConnectionPage;
class wxNotebook;
class wxWindow;

// GUI thread, all of it. The window's commands call these while marked busy (ovTopFrame::IsBusy):
// every wait lets the toolkit run, so the user's commands arrive inside them.
//
// An index names a cable page of the notebook: 1 up to the page count less one (page 0 is the logo
// page); any other index does nothing.
class ovCableCommands {
public:
  // How long a wait lasts at most, and how long it pauses between two turns of the toolkit when
  // nothing is pending.
  struct Bound {
    std::chrono::milliseconds limit;
    std::chrono::milliseconds pause;
  };
  // A start waits this long per cable at most for the cable's first lines. A new thread comes to
  // its first wait in well under a millisecond and a turn of the toolkit costs about a third of
  // one, so the limit is only reached by a thread the system is slow to schedule, whose lines then
  // show a little later. No pause: the lines are due within a few turns.
  static constexpr Bound kStartBound{std::chrono::milliseconds(150), std::chrono::milliseconds(0)};
  // A stop waits for its cables' ends, which come within a drain's bound (about two seconds)
  // whatever the peer does; the limit, far past that, only keeps the window from waiting for ever
  // on a cable that cannot end (its page then awaits it when it goes). Between turns it pauses a
  // frame of the screen, so that the wait does not spin.
  static constexpr Bound kStopBound{std::chrono::milliseconds(30000), std::chrono::milliseconds(10)};

  // `window` is the one the toolkit runs for while a command waits (wxSafeYield's window).
  explicit ovCableCommands(wxWindow& window) : m_window(window) {}
  // The notebook whose pages the commands act on; null when it is gone.
  void SetNotebook(wxNotebook* book) { m_book = book; }

  // The one wait: lets the toolkit run until `done` holds or the bound has passed; true when
  // `done` held.
  bool WaitFor(const std::function<bool()>& done, Bound bound);

  // Starts the cable if its page is idle, then waits until the cable's set-up has come to its
  // first wait (or its end) and its lines and events are handled, so that the start's first lines
  // show before it returns; a running cable is left alone.
  void Start(int index);
  // Asks the cable to stop and waits until its thread has ended and the page has handled the exit
  // event. Returns at once when idle.
  void Stop(int index);
  // Stops the cable, then deletes its page.
  void Close(int index);
  // Each reads the page count once, at its start. Stop all and close all ask every cable to stop
  // before waiting for the first, so that the cables drain side by side and the whole takes one
  // drain's bound at most. Start all starts each cable once the one before has set up its
  // connection (or its listener), then lets them all open their MIDI ports side by side.
  void StartAll();
  void StopAll();
  // Last page first, so that the pages still to close keep their indices. The logo page stays.
  void CloseAll();

  // The cable page at that index, or null when there is none.
  ovConnectionPage* Page(int index) const;
  // The number of pages, the logo page included; 0 without a notebook.
  int PageCount() const;

private:
  // Asks every running cable to stop, without waiting.
  void AskAllToStop();

  wxWindow& m_window;
  wxNotebook* m_book = nullptr;
};
