// MidiRetryLines.h
// What a cable that keeps trying writes about its failed tries: a run of the same failure once, then a count now and then.
#pragma once
#include <chrono>
#include <string>

#include <wx/string.h>

// Whether a failed set-up may work at a later try: false for what no wait can mend, a port outside
// 1..65535 or a host name that is no name (spaces, a slash, an empty label, a dotted number that is
// no address, ...). An empty host is the local machine, and any name that is well formed may
// come to resolve (a name server that comes back, a laptop that joins its network). Pure code.
bool RetryMayHeal(const std::string& host, int port);

// The lines of a cable that tries again and again, kept from flooding its page. Pure code, the
// cable thread's alone; it is handed the time rather than reading a clock.
//
// The first failure of a run writes its lines in full (the caller's usual set-up block and its
// reason). The same failure again writes nothing, except at most one line a minute that says how
// long it has gone on: "Still cannot connect to HOST:PORT (12 tries since 10:42); trying again in
// 5 s". A different failure starts a new run and is written in full; a success ends the run.
class MidiRetryLines {
public:
  // Held back at most this long between two lines about the same run: a page that says nothing for
  // a minute still shows that the cable is alive and trying, and 60 lines an hour bury nothing.
  static constexpr std::chrono::seconds kSummaryInterval{60};

  enum class Verdict {
    InFull,    // a new run: write the failure as it comes
    Summary,   // the same run, a minute on: write SummaryLine() instead
    Quiet,     // the same run: write nothing
  };

  // Cable thread, at each failed try. `failure` names the failure (the reason line the try would
  // write); `clockText` is the wall clock at this try as the page shows times, such as "10:42",
  // kept for the run's first try; `target` is "HOST:PORT"; `nextWait` the wait before the next try.
  Verdict Failed(const wxString& failure, std::chrono::steady_clock::time_point now,
                 const wxString& clockText, const wxString& target, std::chrono::milliseconds nextWait);
  // Cable thread: the try worked (or the cable stopped trying); the next failure starts a new run.
  void Succeeded();
  // Whether a run of failures is under way: the next failure may be the same one again.
  bool InRun() const { return m_inRun; }

  // The line of the last Summary verdict.
  const wxString& SummaryLine() const { return m_summary; }

private:
  bool m_inRun = false;
  wxString m_failure;
  wxString m_since;
  int m_tries = 0;
  std::chrono::steady_clock::time_point m_lastLine{};
  wxString m_summary;
};
