// ovMessageLog.cpp
// A page's system messages: lines from any thread, shown in order in its message box, the box kept
// to a bounded size, lines written before the box exists held for it.
#include "shell/ovMessageLog.h"

#include <deque>

#include <wx/app.h>
#include <wx/intl.h>
#include <wx/textctrl.h>
#include <wx/thread.h>

#include "engine/CableLineQueue.h"

// ---------------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------------

namespace {

// The message box keeps the most recent lines, this much text at most: a cable that runs for weeks
// writes a line per system-exclusive message, and a box that kept them all would grow without end
// and take ever longer to lay out.
constexpr size_t kBoxLimit = 1000 * 1000;
// Once over the limit, the oldest lines go until this much is left, so that lines are dropped in
// few large steps (each one edit of the box) rather than one at every line written.
constexpr size_t kBoxKeep = kBoxLimit * 3 / 4;

// GUI thread. The lengths of the lines in a message box, so that its oldest lines can be dropped
// without reading the box back. Until the box exists, its text is held here.
class BoxLines {
public:
  // Appends `text` (whole lines, each ending in "\n") to the box, or to the text held for it while
  // `box` is null, and drops the oldest lines when the box holds too much; the first drop puts a
  // note at the top of the box, which stays there.
  void Append(wxTextCtrl* box, const wxString& text);
  // Moves the text held so far into `box`, new and empty.
  void Attach(wxTextCtrl* box);

private:
  std::deque<size_t> m_lengths;  // each line's length, its line end included, oldest first
  size_t m_total = 0;            // their sum
  size_t m_noteLength = 0;       // the note's length, once lines were dropped
  wxString m_held;               // the box's text while there is no box
};

}  // namespace

struct ovMessageLog::Shared {
  BoxLines lines;                    // GUI thread only
  wxTextCtrl* box = nullptr;         // GUI thread only; null until attached
  bool open = true;                  // GUI thread only; false once the log is closed
  // Lines written from other threads wait here until the GUI thread shows them, with the
  // queue's back-pressure against a flood of lines.
  CableLineQueue queue;
};

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

namespace {

void BoxLines::Append(wxTextCtrl* box, const wxString& text) {
  if (box)
    box->AppendText(text);
  else
    m_held += text;
  size_t start = 0;
  for (size_t i = 0; i < text.length(); ++i) {
    if (text[i] != '\n') continue;
    m_lengths.push_back(i + 1 - start);
    start = i + 1;
  }
  if (start < text.length()) m_lengths.push_back(text.length() - start);
  m_total += text.length();
  // The note at the top counts too: the box as a whole stays within the limit.
  if (m_total + m_noteLength <= kBoxLimit) return;

  size_t cut = 0;
  while (m_total > kBoxKeep && m_lengths.size() > 1) {
    cut += m_lengths.front();
    m_total -= m_lengths.front();
    m_lengths.pop_front();
  }
  if (m_noteLength == 0) {
    // Said once: later drops go below the note.
    const wxString note = _("Older lines were dropped") + "\n";
    if (box)
      box->Replace(0, static_cast<long>(cut), note);
    else
      m_held.replace(0, cut, note);
    m_noteLength = note.length();
  } else if (box) {
    box->Remove(static_cast<long>(m_noteLength), static_cast<long>(m_noteLength + cut));
  } else {
    m_held.erase(m_noteLength, cut);
  }
}

void BoxLines::Attach(wxTextCtrl* box) {
  if (!m_held.empty()) box->AppendText(m_held);
  m_held.clear();
  m_held.Shrink();
}

}  // namespace

ovMessageLog::ovMessageLog() : m_shared(std::make_shared<Shared>()) {}

ovMessageLog::~ovMessageLog() { Close(); }

void ovMessageLog::Write(wxString line) {
  line += "\n";
  if (wxIsMainThread()) {
    if (!m_shared->open) return;
    // Lines other threads wrote before this one go first.
    wxString text = wxString::FromUTF8(m_shared->queue.Take());
    text += line;
    m_shared->lines.Append(m_shared->box, text);
    return;
  }
  // Held by this writer: the log may go while it waits.
  const std::shared_ptr<Shared> shared = m_shared;
  // One flush carries every line that arrives before it runs.
  if (shared->queue.Push(line.utf8_string()) && wxTheApp) wxTheApp->CallAfter([shared] { Flush(shared); });
}

unsigned long ovMessageLog::WritersHeldBack() const { return m_shared->queue.WritersHeld(); }

void ovMessageLog::Flush(const std::shared_ptr<Shared>& shared) {
  const std::string text = shared->queue.Take();
  if (shared->open && !text.empty()) shared->lines.Append(shared->box, wxString::FromUTF8(text));
}

void ovMessageLog::Attach(wxTextCtrl* box) {
  m_shared->box = box;
  m_shared->lines.Attach(box);
}

void ovMessageLog::Close() {
  m_shared->open = false;
  m_shared->box = nullptr;
  m_shared->queue.Close();
}
