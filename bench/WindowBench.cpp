// WindowBench.cpp
// The window's event loop while a peer floods a receiving cable page with small system-exclusive
// messages: how late an event posted to it is handled. Prints its rows for wirrow_bench.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/wx.h>

#include "BenchTable.h"
#include "shell/ovConnectionPage.h"
#include "shell/ovTopFrame.h"
#include "shell/wirrow.h"

// Runs the application inside the benchmark against a TCP peer on the loopback interface and
// measures how long events posted to the main thread wait. The main function starts the toolkit by
// hand, has a page connect to a local listener, then pumps events while one thread sends the flood
// and another posts timestamped probes. Both threads watch one stop flag and are joined before
// their results are read. The probes' handlers run on the main thread, and their waits become the
// printed row; the exit status is 0 only if at least one was handled.
wxIMPLEMENT_APP_NO_MAIN(WirrowApp);

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

// The peer: 1 MB/s of messages of `size` bytes (0xF0, data, 0xF7), sent every 10 ms.
constexpr double kBytesPerSecond = 1e6;
// Also the interval between probes, so changing it alters both the size of each burst and the
// number of samples.
constexpr int kTickMs = 10;

void PrintRow(const bench::Row& row) { std::printf("%s\n", bench::Serialise(row).c_str()); }

// Runs the toolkit's events for `ms` milliseconds.
void Pump(int ms);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace {

void Pump(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    // Runs the handlers queued by CallAfter, the probes among them; wxYield then deals with the
    // window system's own events.
    wxTheApp->ProcessPendingEvents();
    wxYield();
    // Keeps the loop from spinning, at the price of up to about a millisecond added to a probe's
    // wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  size_t size = 32;
  // Stopping one short of the end means an option always has a value after it; an option given
  // last is ignored. A size of at least 2 leaves room for 0xF0 and 0xF7.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(std::atof(argv[++i]), 1.0);
    else if (std::strcmp(argv[i], "--size") == 0) size = std::max<size_t>(std::atoi(argv[++i]), 2);
  }
  bench::Row row;
  row.name = "window under 1 MB/s of " + std::to_string(size) + " B sysex";
  // A window that never gets through the flood fails the row rather than hold up the run.
  const std::string name = row.name;
  // The name and duration are copied because a detached thread may outlive them. The deadline
  // counts from here, start-up included: 5 seconds gives 65. _Exit flushes no streams, hence the
  // explicit fflush.
  std::thread([name, seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 60));
    bench::Row failed;
    failed.name = name;
    failed.note = std::string(bench::kFailed) + "the window did not get through the run within a minute of its end";
    PrintRow(failed);
    std::fflush(stdout);
    std::_Exit(1);
  }).detach();
  char* appArgv[] = {argv[0], nullptr};
  int appArgc = 1;
  if (!wxEntryStart(appArgc, appArgv)) {
    row.note = std::string(bench::kFailed) + "no display (DISPLAY)";
    PrintRow(row);
    return 1;
  }
  // The program's settings go to a file of the run's own, never to the user's.
  char settingsDir[] = "/tmp/wirrow-bench-XXXXXX";
  const bool haveDir = mkdtemp(settingsDir) != nullptr;
  const wxString settingsFile = wxString(settingsDir) + "/wirrow.ini";
  // Set returns the previous configuration object, which is then the caller's to delete. This
  // comes before CallOnInit so that start-up code asking for the global configuration gets this
  // one.
  if (haveDir)
    delete wxConfigBase::Set(new wxFileConfig(wxString(), wxString(), settingsFile, wxString(), wxCONFIG_USE_LOCAL_FILE));
  int status = 1;
  if (wxTheApp->CallOnInit()) {
    ovTopFrame* frame = wxDynamicCast(wxTheApp->GetTopWindow(), ovTopFrame);
    // The peer listens; the page is a receiving client cable.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one; getsockname reads it back for the page.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    wxGetApp().SetServerMode(false);
    ovConnectionPage* page = frame ? frame->AddCablePage() : nullptr;
    if (page) {
      page->SetRemoteHost("127.0.0.1");
      page->SetNPort(ntohs(address.sin_port));
      page->SetPort(wxString::Format("%i", ntohs(address.sin_port)));
      page->SetMidiOut(0);
      page->TransferDataToUI();
      page->MakeConnection();
    }
    // Blocks until the cable connects, so it is skipped when there is no page and nothing would
    // ever arrive.
    const int peer = page ? accept(listener, nullptr, nullptr) : -1;
    if (peer >= 0) {
      Pump(300);
      std::atomic<bool> stop{false};
      std::atomic<uint64_t> sent{0};
      std::thread sender([&] {
        std::vector<unsigned char> message(size, 0x11);
        message.front() = 0xF0;
        message.back() = 0xF7;
        std::vector<unsigned char> tick;
        // Whole messages only: at 32 bytes, 1e6 * 10 / 1000 / 32 = 312.5 becomes 312, so each tick
        // sends 9984 bytes.
        const size_t perTick = static_cast<size_t>(kBytesPerSecond * kTickMs / 1000 / size);
        for (size_t i = 0; i < perTick; ++i) tick.insert(tick.end(), message.begin(), message.end());
        auto due = std::chrono::steady_clock::now();
        while (!stop) {
          // Advancing the due time by a fixed step, not from the present, lets the sender catch up
          // after a send that blocked.
          due += std::chrono::milliseconds(kTickMs);
          std::this_thread::sleep_until(due);
          if (send(peer, tick.data(), tick.size(), MSG_NOSIGNAL) <= 0) break;
          sent += perTick;
        }
      });
      // The probe: every 10 ms an event posted from another thread, its wait until handled.
      bench::Latencies waits;
      std::thread probe([&] {
        while (!stop) {
          const int64_t posted = bench::NowNs();
          // The time is captured by value, as the loop moves on before the handler runs. Only
          // handlers touch waits.ns, on the main thread, so the vector needs no lock.
          wxTheApp->CallAfter([&waits, posted] { waits.ns.push_back(bench::NowNs() - posted); });
          ++waits.sent;
          std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
        }
      });
      const int64_t start = bench::NowNs();
      Pump(static_cast<int>(seconds * 1000));
      stop = true;
      probe.join();
      sender.join();
      // Taken after the joins, so the rate covers the time of the last sends too.
      const double wall = static_cast<double>(bench::NowNs() - start) / 1e9;
      // Gives probes still queued at the stop a chance to be handled; those left after it count as
      // lost.
      Pump(200);
      waits.lost = waits.sent - waits.ns.size();
      row = bench::LatencyRow(row.name, waits);
      row.count = std::to_string(waits.ns.size()) + " probes";
      row.rate = static_cast<double>(sent) * static_cast<double>(size) / wall;
      row.rateUnit = "B/s";
      row.ratio = bench::Ratio(row.p99Us, 100000) + " of 100 ms (p99)";
      row.note = std::to_string(sent) + " messages sent; " + std::to_string(page->WritersHeldBack()) +
                 " hold-backs of the cable's lines";
      // The page lets go first, then the peer's socket closes, and the pump handles the events
      // that follow while the window still exists.
      page->Disconnect();
      close(peer);
      Pump(500);
      status = waits.ns.empty() ? 1 : 0;
    } else {
      row.note = std::string(bench::kFailed) + "the page's cable did not connect";
    }
    close(listener);
    PrintRow(row);
    if (wxWindow* top = wxTheApp->GetTopWindow()) top->Close(true);
    Pump(200);
    wxTheApp->OnExit();
  } else {
    row.note = std::string(bench::kFailed) + "the application did not start";
    PrintRow(row);
  }
  // Deleting the file configuration writes out unsaved changes, so it must precede the removal, or
  // the file could reappear. The directory goes last because rmdir needs it empty.
  delete wxConfigBase::Set(nullptr);
  if (haveDir) {
    std::remove(settingsFile.utf8_string().c_str());
    rmdir(settingsDir);
  }
  wxEntryCleanup();
  return status;
}
