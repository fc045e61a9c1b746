// ovMessageLog.h
// A page's system messages: lines from any thread, shown in order in its message box, the box kept
// to a bounded size, lines written before the box exists held for it.
#pragma once
#include <memory>

#include <wx/string.h>

class wxTextCtrl;

// Owned by a page on the GUI thread. Write may be called from any thread while the log exists.
class ovMessageLog {
public:
  ovMessageLog();
  // Closes the log (Close), if not yet closed.
  ~ovMessageLog();
  ovMessageLog(const ovMessageLog&) = delete;
  ovMessageLog& operator=(const ovMessageLog&) = delete;

  // Any thread. Shows one line (without its line end) in the box, in call order across threads,
  // and returns at once; only a writer that is far ahead of the GUI thread (a flood of lines)
  // waits for it to catch up, a second at most per line. A line written before the box exists is
  // kept for it (as the box would keep it); a line still on its way when the log closes is lost.
  void Write(wxString line);
  // Any thread. How often a writer on another thread has waited for the GUI thread so far.
  unsigned long WritersHeldBack() const;
  // GUI thread, once: the box, new and empty, shows the lines held so far and every line after.
  void Attach(wxTextCtrl* box);
  // GUI thread, when the box goes: lines still on their way have nowhere to go, and a writer
  // waiting for room waits no more. Later lines are lost.
  void Close();

private:
  // Shared with the flushes queued on the application, so that a flush that comes after the log is
  // closed finds it closed.
  struct Shared;
  static void Flush(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> m_shared;
};
