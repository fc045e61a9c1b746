// PresetTest.cpp
// Preset files through the main window: loading every kind of file, saving and loading back in
// both modes, and saving over a file that exists, whole or not at all.
#include "GuiTest.h"

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <memory>
#include <sstream>

#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/weakref.h>

#include "NetNamespace.h"
#include "engine/Loopback.h"
#include "shell/ovConnectionPage.h"

namespace {

// For as long as it lives, the calling thread reads files by their permissions even as root: the
// thread's effective capabilities lose the two that let root read any file, and get them back after.
class WithoutReadOverride {
public:
  // Uses the raw system calls, which act on the calling thread alone. Only the effective set is
  // lowered; the permitted set stays as it was, and that is what lets the destructor raise the two
  // capabilities again. The object must therefore be destroyed on the thread that made it.
  WithoutReadOverride() {
    if (syscall(SYS_capget, &m_header, m_saved) != 0) return;
    // Version 3 of the interface splits the 64 capability bits over two structs. Both capabilities
    // cleared here have numbers below 32, so only the first struct changes, but both have to be
    // handed to the kernel.
    __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    // Stays false when either call fails. The destructor then restores nothing, and the thread
    // goes on reading with the rights it had.
    m_ok = syscall(SYS_capset, &m_header, reduced) == 0;
  }
  ~WithoutReadOverride() {
    if (m_ok) syscall(SYS_capset, &m_header, m_saved);
  }
  // A copy would put the saved capabilities back a second time, possibly while the first object
  // should still hold them down.
  WithoutReadOverride(const WithoutReadOverride&) = delete;
  WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;
  // To be checked before relying on the object: the constructor reports a failure in no other way.
  bool Ok() const { return m_ok; }

private:
  // The 0 is the thread id, which the kernel takes as the calling thread.
  __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct m_saved[2] = {};
  bool m_ok = false;
};

using Page = ovConnectionPage;

// What one cable page shows and holds.
struct CableRow {
  // The port is held twice, as the text in the field and as the number read from it, because the
  // two can differ: a preset's "+13949" keeps its sign in portText while port is 13949.
  std::string title, host, portText;
  int port, midiIn, midiOut;
  // Lets whole vectors of rows be compared in one EXPECT_EQ, so a wrong order or a surplus cable
  // fails as well as a wrong field.
  bool operator==(const CableRow& o) const {
    return title == o.title && host == o.host && portText == o.portText && port == o.port &&
           midiIn == o.midiIn && midiOut == o.midiOut;
  }
};

// GoogleTest finds this operator and prints the rows with it when a comparison fails.
std::ostream& operator<<(std::ostream& os, const CableRow& r) {
  return os << "{" << r.title << ", host \"" << r.host << "\", port \"" << r.portText << "\" " << r.port
            << ", in " << r.midiIn << ", out " << r.midiOut << "}";
}

// A file that cannot be opened gives an empty string, the same as an empty file. The save test
// relies on this for a target that was never written, and tells the two apart with FilesIn().
std::string ReadBytes(const wxString& path) {
  std::ifstream in(path.fn_str(), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The stream is closed on return, so the bytes are in the file before the caller loads it. A
// failed open is not reported: the file then keeps what it had.
void WriteBytes(const wxString& path, const std::string& bytes) {
  std::ofstream out(path.fn_str(), std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Lists the folder itself, not folders below it. Hidden files are included so that a leftover
// working file with a leading dot would show too, and the names are sorted because a directory has
// no fixed order.
std::vector<std::string> FilesIn(const wxString& dir) {
  wxArrayString names;
  wxDir::GetAllFiles(dir, &names, wxEmptyString, wxDIR_FILES | wxDIR_HIDDEN);
  std::vector<std::string> files;
  for (const wxString& name : names) files.push_back(wxFileName(name).GetFullName().utf8_string());
  std::sort(files.begin(), files.end());
  return files;
}

// What the file chooser was asked, and the answer it gave.
struct ChooserCall {
  std::string message, wildcard;
  long style;
};

// A main window with its file chooser answered by the test, and a folder of its own for files.
class PresetTest : public ::testing::Test {
protected:
  // An ASSERT that fails here returns before the frame is made; GoogleTest still runs TearDown(),
  // which is why that tests m_frame first.
  void SetUp() override {
    ResetAppSettings();
    // The call creates a file to reserve a unique name. The file has to go before a folder can
    // take the same name.
    m_dir = wxFileName::CreateTempFileName("wirrow-preset-");
    wxRemoveFile(m_dir);
    ASSERT_TRUE(wxMkdir(m_dir));
    // The lambda holds a pointer to this fixture and reads m_answer when the chooser is asked, so
    // a test sets the answer before it sends the command. An empty answer stands for a cancelled
    // dialog.
    ovTopFrame::SetFileChooser([this](wxWindow*, const wxString& message, const wxString& wildcard, long style) {
      m_calls.push_back({message.utf8_string(), wildcard.utf8_string(), style});
      return m_answer;
    });
    m_frame = MakeTopFrame();
    m_frame->Show();
  }
  void TearDown() override {
    // Comes first, since the chooser set in SetUp() points into this fixture, which is about to
    // go.
    ovTopFrame::SetFileChooser(nullptr);
    if (m_frame) m_frame->Destroy();
    // Destroy() on a top-level window only schedules its deletion; this carries it out, so that
    // the next test starts without the old frame.
    DeletePendingWindows();
    // The settings live in the one application object, which outlasts the fixture, so whatever a
    // test changed is put back for the next one.
    ResetAppSettings();
    wxFileName::Rmdir(m_dir, wxPATH_RMDIR_RECURSIVE);
  }

  wxString PathOf(const char* name) const { return m_dir + wxFILE_SEP_PATH + name; }

  // A cable as "New Connection" makes it, with these settings (the host in UTF-8).
  void NewCable(const char* host, int port, int midiIn, int midiOut) {
    // Goes through the menu command, as a user would, and then takes the last page, which is where
    // the new cable is put. The values the command chose itself are overwritten below.
    SendCommand(m_frame, ovTopFrame::ID_MENUITEM_NEW);
    Page* page = PageAt(m_frame->GetNotebook()->GetPageCount() - 1);
    page->SetRemoteHost(wxString::FromUTF8(host));
    // Number and text are set separately, in step with each other; TransferDataToUI() then brings
    // the values into the page's controls.
    page->SetNPort(port);
    page->SetPort(wxString::Format("%i", port));
    page->SetMidiIn(midiIn);
    page->SetMidiOut(midiOut);
    page->TransferDataToUI();
  }

  // The cast is unchecked and holds for index 1 and up: page 0 is the logo page, not a cable.
  Page* PageAt(size_t index) const { return static_cast<Page*>(m_frame->GetNotebook()->GetPage(index)); }

  std::vector<CableRow> Cables() const {
    std::vector<CableRow> rows;
    wxNotebook* notebook = m_frame->GetNotebook();
    // Starts at 1 to leave out the logo page, so row 0 is notebook page 1. Rows come in tab order.
    for (size_t i = 1; i < notebook->GetPageCount(); ++i) {
      const Page* page = PageAt(i);
      rows.push_back({notebook->GetPageText(i).utf8_string(), page->GetRemoteHost().utf8_string(),
                      page->GetPort().utf8_string(), page->GetNPort(), page->GetMidiIn(), page->GetMidiOut()});
    }
    return rows;
  }

  // The mode, as the program holds it and as the "Server" item shows it.
  void ExpectMode(bool serverMode) const {
    // Checks the program's value and the menu mark separately, because a load could change one and
    // leave the other behind.
    EXPECT_EQ(serverMode, wxGetApp().GetServerMode());
    EXPECT_EQ(serverMode, m_frame->GetMenuBar()->IsChecked(ovTopFrame::ID_MENUITEM_MODE));
  }

  // Every cable page shows the mode's own direction, and the last one is selected.
  void ExpectPagesFollowTheMode(bool serverMode) const {
    wxNotebook* notebook = m_frame->GetNotebook();
    for (size_t i = 1; i < notebook->GetPageCount(); ++i) {
      // Comes before the lookup, which needs the radio button to exist on the page. The forward
      // button is the one set in server mode; in client mode it must be off.
      PageAt(i)->BuildControls();
      auto* forward = dynamic_cast<wxRadioButton*>(PageAt(i)->FindWindow(Page::ID_RBMIDIFORWARD));
      ASSERT_NE(nullptr, forward);
      EXPECT_EQ(serverMode, forward->GetValue()) << "page " << i;
    }
    // With the logo page alone there is no cable to be selected, and nothing is checked.
    if (notebook->GetPageCount() > 1) {
      EXPECT_EQ(int(notebook->GetPageCount()) - 1, notebook->GetSelection());
    }
  }

  wxString m_dir;
  // A weak reference turns null if the frame is destroyed during a test, so TearDown() does not
  // destroy it twice.
  wxWeakRef<ovTopFrame> m_frame;
  wxString m_answer;
  std::vector<ChooserCall> m_calls;
};

// Before each load: client mode, these two cables, next port 13951.
const std::vector<CableRow> kOldCables = {{"Cable 1", "old-a", "13949", 13949, 1, 2},
                                          {"Cable 2", "old-b", "13950", 13950, 3, 4}};

// One row of the load test: the file to make, and what the window and the program must hold once
// the load has returned.
struct LoadCase {
  const char* what;
  // A file of that name holding `bytes`; or nullptr: nothing at that path; "/": a folder;
  // "-": a file without read permission; "|": a FIFO; or an absolute path to a file of the system.
  const char* file;
  std::string bytes;
  const char* message;     // nullptr: no message box; "PATH" in it stands for the path loaded
  bool serverMode;
  // One more than the port of the last cable loaded; 13951, the value from before, when no cable
  // was loaded.
  int nextPort;
  std::vector<CableRow> cables;
};

const char kNotAPreset[] = "File does not appear to be a Wirrow preset";

// What a load leaves depends on where it stops. Without a valid mode line nothing changes. After
// one, the old cables are gone and those read before a bad line stay: with "a 13949" and then "b
// 12a", cable a remains and the next port is 13950. In the two size rows the text before the
// filler is 21 bytes, so 1048576 - 20 more makes one byte over 1 MiB, and 1048576 - 21 exactly 1
// MiB. The picture's length is given because its bytes include zeros.
const LoadCase kLoadCases[] = {
    {"a server preset", "f", "Server\r\nlocalhost 13949 IN 0\r\n", nullptr, true, 13950,
     {{"Cable 1", "localhost", "13949", 13949, 0, 0}}},
    {"the mode word in capitals", "f", "CLIENT\r\nh 20000 OUT 5\r\n", nullptr, false, 20001,
     {{"Cable 1", "h", "20000", 20000, 0, 5}}},
    {"the mode word in lower case, with blanks and tabs round it", "f", " \t server\t \r\n", nullptr, true, 13951,
     {}},
    {"a mode word with more letters is not a preset", "f", "Servers\r\nh 1 IN 0\r\n", kNotAPreset, false, 13951,
     kOldCables},
    {"a mode word followed by another word is not a preset", "f", "Server mode\r\nh 1 IN 0\r\n", kNotAPreset,
     false, 13951, kOldCables},
    {"a byte-order mark before the mode word is not a preset", "f", "\xEF\xBB\xBFServer\r\nh 1 IN 0\r\n",
     kNotAPreset, false, 13951, kOldCables},
    {"an empty file is not a preset", "f", "", kNotAPreset, false, 13951, kOldCables},
    {"a file that does not exist changes nothing and says why", nullptr, "",
     "Cannot open preset file PATH: No such file or directory", false, 13951, kOldCables},
    {"a folder changes nothing and says why", "/", "", "Cannot open preset file PATH: Is a directory", false,
     13951, kOldCables},
    {"a file without read permission changes nothing and says why", "-", "Client\r\nh 1 OUT 0\r\n",
     "Cannot open preset file PATH: Permission denied", false, 13951, kOldCables},
    {"a FIFO is not read, so that the load cannot block on it", "|", "", kNotAPreset, false, 13951,
     kOldCables},
    {"a device is not read, so that a load cannot grow without end", "/dev/zero", "", kNotAPreset, false,
     13951, kOldCables},
    {"a file beyond 1 MiB is not a preset, however it begins", "f",
     "Client\r\nh 1 OUT 0\r\n\r\n" + std::string(1024 * 1024 - 20, 'x'), kNotAPreset, false, 13951,
     kOldCables},
    {"a preset of 1 MiB is read", "f", "Client\r\nh 1 OUT 0\r\n\r\n" + std::string(1024 * 1024 - 21, 'x'),
     nullptr, false, 2, {{"Cable 1", "h", "1", 1, 0, 0}}},
    {"a picture is not a preset", "f", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), kNotAPreset, false,
     13951, kOldCables},
    {"fields apart by runs of blanks and tabs, a fifth field, lower-case in", "f",
     "Server\r\n \t host-a\t\t14000   in\t 3 extra words\r\nhost-b 14001 IN 4\r\n", nullptr, true, 14002,
     {{"Cable 1", "host-a", "14000", 14000, 3, 0}, {"Cable 2", "host-b", "14001", 14001, 4, 0}}},
    {"any direction but IN picks the output index", "f",
     "Server\r\na 1 out 1\r\nb 2 OUT 2\r\nc 3 Output 3\r\nd 4\r\ne 5 iN 5\r\n", nullptr, true, 6,
     {{"Cable 1", "a", "1", 1, 0, 1},
      {"Cable 2", "b", "2", 2, 0, 2},
      {"Cable 3", "c", "3", 3, 0, 3},
      {"Cable 4", "d", "4", 4, 0, 0},
      {"Cable 5", "e", "5", 5, 5, 0}}},
    {"a line of blanks is a cable with empty fields", "f", "Client\r\n   \r\n", nullptr, false, 1,
     {{"Cable 1", "", "", 0, 0, 0}}},
    {"a plus sign stays in the port text", "f", "Client\r\nh +13949 OUT 1\r\n", nullptr, false, 13950,
     {{"Cable 1", "h", "+13949", 13949, 0, 1}}},
    {"numbers beyond an int read as its ends, and the next port wraps round", "f",
     "Client\r\nh 99999999999 OUT -99999999999\r\n", nullptr, false, INT_MIN,
     {{"Cable 1", "h", "99999999999", INT_MAX, 0, INT_MIN}}},
    {"a port with a letter stops the load with its text", "f", "Client\r\na 13949 OUT 0\r\nb 12a OUT 1\r\nc 3 OUT 0\r\n",
     "Invalid service port parameter: 12a", false, 13950, {{"Cable 1", "a", "13949", 13949, 0, 0}}},
    {"an empty host shifts the direction into the port field", "f", "Server\r\n 13949 IN 0\r\n",
     "Invalid service port parameter: IN", true, 13951, {}},
    {"a MIDI index with a letter stops the load", "f", "Server\r\na 13949 IN 0\r\nb 13950 IN x\r\n",
     "Invalid midi port parameter", true, 13950, {{"Cable 1", "a", "13949", 13949, 0, 0}}},
    {"an empty line ends the cables without a word", "f",
     "Client\r\na 100 OUT 1\r\nb 200 OUT 2\r\n\r\nc 300 OUT 3\r\n", nullptr, false, 201,
     {{"Cable 1", "a", "100", 100, 0, 1}, {"Cable 2", "b", "200", 200, 0, 2}}},
    {"LF line ends", "f", "Client\na 100 OUT 1\nb 200 OUT 2\n", nullptr, false, 201,
     {{"Cable 1", "a", "100", 100, 0, 1}, {"Cable 2", "b", "200", 200, 0, 2}}},
    {"lone CR line ends and no end after the last line", "f", "Client\ra 100 OUT 1\rb 200 OUT 2", nullptr, false,
     201, {{"Cable 1", "a", "100", 100, 0, 1}, {"Cable 2", "b", "200", 200, 0, 2}}},
    {"MIDI index -1 is the cable's own port", "f", "Server\r\nh 13949 IN -1\r\n", nullptr, true, 13950,
     {{"Cable 1", "h", "13949", 13949, -1, 0}}},
    {"a MIDI index beyond the catalogue is kept", "f", "Server\r\nh 13949 IN 250\r\n", nullptr, true, 13950,
     {{"Cable 1", "h", "13949", 13949, 250, 0}}},
    {"bytes beyond ASCII are taken one for one", "f", "Client\r\nh\xE9te 13949 OUT 0\r\n", nullptr, false, 13950,
     {{"Cable 1", "h\xC3\xA9te", "13949", 13949, 0, 0}}},
};

// The rows share one window and one folder, so the mode, the cables and their count are set up
// anew for each. The folder is not emptied: "f" is simply overwritten, but a second "|" row would
// fail in mkfifo() because the FIFO is still there.
TEST_F(PresetTest, LoadingReplacesTheCablesAsTheFileSays) {
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.what);
    ResetAppSettings();
    m_frame->CloseAllConnections();
    // Numbering has to start over, as the titles "Cable 1" and "Cable 2" are part of the
    // comparison below.
    m_frame->SetConnectCount(0);
    NewCable("old-a", 13949, 1, 2);
    NewCable("old-b", 13950, 3, 4);
    ASSERT_EQ(kOldCables, Cables());
    UpdateAndIsEnabled(m_frame, ovTopFrame::ID_MENUITEM_MODE);  // the mark of the mode before

    // A null name becomes an empty string, for which kind[0] is a zero character, so no branch
    // below is taken and the path stays that of a file never made.
    const std::string kind = c.file ? c.file : "";
    wxString path = PathOf("missing");
    std::unique_ptr<WithoutReadOverride> asAnyUser;
    // Must be tested before the branch for absolute paths, which also looks for a leading slash.
    if (kind == "/") {
      path = PathOf("folder");
      wxMkdir(path);
    } else if (kind == "-") {
      path = PathOf("unreadable");
      // Written first, while the file still has its ordinary permissions; chmod then takes them
      // away.
      WriteBytes(path, c.bytes);
      ASSERT_EQ(0, chmod(path.fn_str(), 0));
      // Root reads any file: while the preset loads, this thread reads as any user does.
      if (geteuid() == 0) {
        // Held by a pointer declared outside this block, so that it lasts until the load is done.
        // If the assertion below ends the test, its destructor still restores the capabilities.
        asAnyUser = std::make_unique<WithoutReadOverride>();
        ASSERT_TRUE(asAnyUser->Ok()) << "cannot set this thread's capabilities aside";
      }
    } else if (kind == "|") {
      path = PathOf("fifo");
      ASSERT_EQ(0, mkfifo(path.fn_str(), 0600));
    } else if (kind[0] == '/') {
      path = kind;
    } else if (c.file) {
      path = PathOf(c.file);
      WriteBytes(path, c.bytes);
    }
    if (c.message) {
      std::string message = c.message;
      // Only the first "PATH" is replaced, and 4 is its length. The path cannot stand in the table
      // because the folder's name is new in each run.
      const size_t at = message.find("PATH");
      if (at != std::string::npos) message.replace(at, 4, path.utf8_string());
      wxTEST_DIALOG(m_frame->LoadPreset(path), ExpectMessage(message));
    } else {
      // That no box appears is checked too: the hook in main() of GuiTestMain.cpp fails the run on
      // a box shown outside a wxTEST_DIALOG.
      m_frame->LoadPreset(path);
    }
    // Ends the reduced rights right after the load, so that the checks and the next row's files
    // are handled as before.
    asAnyUser.reset();

    EXPECT_EQ(c.cables, Cables());
    EXPECT_EQ(int(c.cables.size()), m_frame->GetConnectCount());
    ExpectMode(c.serverMode);
    EXPECT_EQ(c.nextPort, wxGetApp().GetNextPort());
    // When the old cables stayed, the load made no pages to look at.
    if (c.cables != kOldCables) ExpectPagesFollowTheMode(c.serverMode);
  }
}

TEST_F(PresetTest, LoadingStopsARunningCableBeforeItsPageGoes) {
  // In server mode the cable listens on its port, which is what the connection attempt at the end
  // tests.
  wxGetApp().SetServerMode(true);
  const int port = loopback::FreePort();
  NewCable("localhost", port, 0, 0);
  m_frame->StartAllConnections();
  // Turns null when the page is destroyed, which a plain pointer could not tell.
  wxWeakRef<wxWindow> running = PageAt(1);
  // Shows that the cable really runs before the load; otherwise the checks below would pass
  // without having tested a stop.
  ASSERT_NE(nullptr, PageAt(1)->GetThread());

  const wxString path = PathOf("preset");
  WriteBytes(path, "Client\r\nh 14000 OUT 0\r\n");
  m_frame->LoadPreset(path);

  // No pending deletions are carried out in between, so the page must be gone by the time
  // LoadPreset() returns.
  EXPECT_FALSE(running);
  const std::vector<CableRow> loaded = {{"Cable 1", "h", "14000", 14000, 0, 0}};
  EXPECT_EQ(loaded, Cables());
  // Nothing listens on the old cable's port any more.
  loopback::Socket peer = loopback::Connect(port);
  // A refused connection leaves the socket without a descriptor, that is, with a negative one.
  EXPECT_LT(peer.fd(), 0);
}

TEST_F(PresetTest, APresetWithNoCablesShrinksTheWindowBackToTheLogoPage) {
  const wxSize start = m_frame->GetSize();
  NewCable("a", 14000, 0, 0);
  NewCable("b", 15000, 0, 0);
  // If the two cables did not change the size, the comparison at the end would prove nothing.
  ASSERT_NE(start, m_frame->GetSize());
  const wxString path = PathOf("mode-only");
  WriteBytes(path, "Server\r\n");
  m_frame->LoadPreset(path);
  EXPECT_EQ(1u, m_frame->GetNotebook()->GetPageCount());
  // Not held at the size of the cables that were closed.
  EXPECT_EQ(start, m_frame->GetSize());
}

TEST_F(PresetTest, NewConnectionGoesOnFromALoadedPreset) {
  const wxString path = PathOf("two");
  // The last port is 15000 and there are two cables, so the next one must be number 3 on port
  // 15001.
  WriteBytes(path, "Client\r\na 14000 OUT 0\r\nb 15000 OUT 0\r\n");
  m_frame->LoadPreset(path);
  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_NEW);
  const std::vector<CableRow> cables = Cables();
  ASSERT_EQ(3u, cables.size());
  EXPECT_EQ("Cable 3", cables[2].title);
  EXPECT_EQ(15001, cables[2].port);
}

// Each mode writes its own index and drops the other. The first cable has input 1 and output 5:
// server mode saves "IN 1" and loads back 1 and 0, client mode saves "OUT 5" and loads back 0 and
// 5. The accented letters are one byte each in the file and two in the UTF-8 rows.
TEST_F(PresetTest, SavedCablesLoadBackInBothModes) {
  const struct {
    bool serverMode;
    std::string file;
    std::vector<CableRow> loaded;
  } kModes[] = {
      {true, "Server\r\nstudio 14000 IN 1\r\nlocalhost 14001 IN -1\r\n\xE9t\xE9 -5 IN 3\r\n",
       {{"Cable 1", "studio", "14000", 14000, 1, 0},
        {"Cable 2", "localhost", "14001", 14001, -1, 0},
        {"Cable 3", "\xC3\xA9t\xC3\xA9", "-5", -5, 3, 0}}},
      {false, "Client\r\nstudio 14000 OUT 5\r\nlocalhost 14001 OUT -1\r\n\xE9t\xE9 -5 OUT 7\r\n",
       {{"Cable 1", "studio", "14000", 14000, 0, 5},
        {"Cable 2", "localhost", "14001", 14001, 0, -1},
        {"Cable 3", "\xC3\xA9t\xC3\xA9", "-5", -5, 0, 7}}},
  };
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.serverMode ? "server mode" : "client mode");
    ResetAppSettings();
    m_frame->CloseAllConnections();
    m_frame->SetConnectCount(0);
    wxGetApp().SetServerMode(m.serverMode);
    NewCable("studio", 14000, 1, 5);
    // The cable's own port in both directions: MIDI index -1.
    NewCable("localhost", 14001, -1, -1);
    NewCable("\xC3\xA9t\xC3\xA9", -5, 3, 7);
    // A page turned to the other direction is saved with the mode's own index all the same.
    Page* turned = PageAt(2);
    // Picks the button that is not set in this mode: receive in server mode, forward in client
    // mode.
    wxRadioButton* other = dynamic_cast<wxRadioButton*>(
        turned->FindWindow(m.serverMode ? Page::ID_RBMIDIRECEIVE : Page::ID_RBMIDIFORWARD));
    ASSERT_NE(nullptr, other);
    // SetValue() sends no event, so the page would not learn of the change; the event a click
    // causes is sent by hand.
    other->SetValue(true);
    wxCommandEvent click(wxEVT_RADIOBUTTON, other->GetId());
    click.SetEventObject(other);
    other->HandleWindowEvent(click);

    const wxString path = PathOf(m.serverMode ? "server-preset" : "client-preset");
    // Drops the calls of the round before, so that entry 0 is this round's save and entry 1 its
    // load.
    m_calls.clear();
    m_answer = path;
    SendCommand(m_frame, ovTopFrame::ID_MENUITEM_SAVE);
    EXPECT_EQ(m.file, ReadBytes(path));

    // Something else in between: other cables, the other mode, another next port.
    m_frame->CloseAllConnections();
    // The opposite mode makes sure that the mode checked below came from the file.
    wxGetApp().SetServerMode(!m.serverMode);
    NewCable("other", 1, 0, 0);
    SendCommand(m_frame, ovTopFrame::ID_MENUITEM_LOAD);
    EXPECT_EQ(m.loaded, Cables());
    ExpectMode(m.serverMode);
    ExpectPagesFollowTheMode(m.serverMode);
    // The last cable's port is -5, and the next port is one more.
    EXPECT_EQ(-4, wxGetApp().GetNextPort());

    // Stops the test before the entries below are read if the chooser was not asked exactly twice.
    ASSERT_EQ(2u, m_calls.size());
    EXPECT_EQ("Select a file", m_calls[0].message);
    EXPECT_EQ(wxFileSelectorDefaultWildcardStr, m_calls[0].wildcard);
    EXPECT_EQ(wxFD_SAVE, m_calls[0].style);
    EXPECT_EQ("Select a file", m_calls[1].message);
    EXPECT_EQ(wxFileSelectorDefaultWildcardStr, m_calls[1].wildcard);
    EXPECT_EQ(wxFD_OPEN, m_calls[1].style);
  }
}

TEST_F(PresetTest, RtpMidiCablesKeepTheirProtocolAndOtherLinesStayAsTheyWere) {
  // A fifth field "RTP", in any case, makes an RTP-MIDI cable; any other fifth field is ignored as
  // it always was. Saved, only the RTP-MIDI cables get the field.
  const wxString path = PathOf("rtp-preset");
  // The three lines try the field in lower case, another word in its place, and the field after a
  // tab with a further word behind it.
  WriteBytes(path, "Client\r\na 100 OUT 1 rtp\r\nb 200 OUT 2 extra words\r\nc 300 OUT 3\tRTP more\r\n");
  m_frame->LoadPreset(path);
  ASSERT_EQ(4u, m_frame->GetNotebook()->GetPageCount());
  const bool expected[] = {true, false, true};
  for (size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i - 1], PageAt(i)->GetRtp());
    PageAt(i)->BuildControls();
    auto* protocol = dynamic_cast<wxChoice*>(PageAt(i)->FindWindow(Page::ID_CHPROTOCOL));
    ASSERT_NE(nullptr, protocol);
    // Entry 1 of the choice is RTP-MIDI and entry 0 is TCP.
    EXPECT_EQ(expected[i - 1] ? 1 : 0, protocol->GetSelection());
  }
  // The user turns the second to RTP-MIDI and the first back to TCP on their pages.
  for (size_t i : {1u, 2u}) {
    auto* protocol = dynamic_cast<wxChoice*>(PageAt(i)->FindWindow(Page::ID_CHPROTOCOL));
    ASSERT_NE(nullptr, protocol);
    protocol->SetSelection(i == 1 ? 0 : 1);
    // As with the radio button above, SetSelection() sends no event, so the page is told by hand.
    wxCommandEvent pick(wxEVT_CHOICE, protocol->GetId());
    pick.SetEventObject(protocol);
    protocol->HandleWindowEvent(pick);
  }
  const wxString saved = PathOf("rtp-saved");
  m_answer = saved;
  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_SAVE);
  // The third cable was not touched and keeps the field; the extra words of the second and third
  // lines are not written back.
  EXPECT_EQ("Client\r\na 100 OUT 1\r\nb 200 OUT 2 RTP\r\nc 300 OUT 3 RTP\r\n", ReadBytes(saved));
}

TEST_F(PresetTest, CancelledDialogsChangeNothing) {
  // The cable and the file name different hosts, so a load or a save that went ahead in spite of
  // the empty answer could be seen.
  NewCable("kept", 14000, 0, 0);
  const wxString path = PathOf("kept");
  WriteBytes(path, "Client\r\nfrom-file 1 OUT 0\r\n");
  m_answer = wxString();
  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_SAVE);
  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_LOAD);
  // Both commands did ask, so nothing changed because of the answer and not because the command
  // did nothing.
  EXPECT_EQ(2u, m_calls.size());
  EXPECT_EQ("Client\r\nfrom-file 1 OUT 0\r\n", ReadBytes(path));
  const std::vector<CableRow> kept = {{"Cable 1", "kept", "14000", 14000, 0, 0}};
  EXPECT_EQ(kept, Cables());
}

// One row of the save test. The file's bytes and the folder's contents are both checked, so a
// working file left beside the target fails the row.
struct SaveCase {
  const char* what;
  bool serverMode;
  std::vector<CableRow> cables;   // made with "New Connection" (title and port text unused)
  const char* target;             // the path chosen, in the test's folder
  const char* old;                // the file there before, or nullptr
  rlim_t sizeLimit;               // the largest file the process may write (RLIM_INFINITY: any)
  std::string expect;             // the file at `target` afterwards ("" when there is none)
  std::vector<std::string> files; // the folder's files afterwards
};

TEST_F(PresetTest, SavingWritesTheModeAndCablesOrLeavesTheOldFileWhole) {
  // At 72 bytes it is longer than the 31 of the preset that replaces it, so a tail of the old text
  // left behind would show.
  const char kOld[] = "Client\nan old and much longer preset 1 OUT 0\nwith a second line 2 OUT 0\n";
  const CableRow longHost = {"", "a-host-name-long-enough", "", 14000, 0, 0};
  const SaveCase kCases[] = {
      {"without cables the mode line stands alone", true, {}, "empty", nullptr, RLIM_INFINITY, "Server\r\n",
       {"empty"}},
      {"saving over a file replaces it whole and keeps its permissions", false,
       {{"", "localhost", "", 13949, 0, 3}}, "preset", kOld, RLIM_INFINITY, "Client\r\nlocalhost 13949 OUT 3\r\n",
       {"preset"}},
      {"a save that cannot be written whole leaves the old file and nothing beside it", false,
       {longHost, longHost, longHost, longHost}, "preset", kOld, 16, kOld, {"preset"}},
      {"a save into a missing folder writes nothing", false, {{"", "localhost", "", 13949, 0, 0}},
       "no-such-folder/preset", nullptr, RLIM_INFINITY, "", {}},
      {"an empty host is written as nothing before the port's blank", true, {{"", "", "", 14000, 2, 0}},
       "preset", nullptr, RLIM_INFINITY, "Server\r\n 14000 IN 2\r\n", {"preset"}},
      {"a host outside Latin-1 is written with a question mark for each such character", false,
       {{"", "\xE6\x9D\xB1\xE4\xBA\xAC-\xC3\xA9", "", 14000, 0, 1}}, "preset", nullptr, RLIM_INFINITY,
       "Client\r\n?" "?-\xE9 14000 OUT 1\r\n", {"preset"}},
  };
  for (const SaveCase& c : kCases) {
    SCOPED_TRACE(c.what);
    ResetAppSettings();
    m_frame->CloseAllConnections();
    // Starts each row with an empty folder, since FilesIn() is compared with the full list of
    // names.
    wxFileName::Rmdir(m_dir, wxPATH_RMDIR_RECURSIVE);
    ASSERT_TRUE(wxMkdir(m_dir));
    wxGetApp().SetServerMode(c.serverMode);
    for (const CableRow& cable : c.cables) NewCable(cable.host.c_str(), cable.port, cable.midiIn, cable.midiOut);
    const wxString path = PathOf(c.target);
    if (c.old) {
      WriteBytes(path, c.old);
      // Set by hand, so that the permissions checked afterwards do not depend on the umask.
      ASSERT_EQ(0, chmod(path.fn_str(), 0640));
    }
    m_answer = path;

    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit limit = saved;
    // Only the soft limit is changed. The hard limit stays, so an ordinary user can put the old
    // soft limit back; setrlimit() refuses a soft limit above the hard one.
    limit.rlim_cur = c.sizeLimit;
    // Beyond the limit a write fails instead of ending the process.
    void (*savedSignal)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    // The limit holds for the whole process, so it surrounds this command alone. No box is
    // expected here, not even in the rows where the save fails.
    SendCommand(m_frame, ovTopFrame::ID_MENUITEM_SAVE);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedSignal);

    // Where no file was written, ReadBytes() gives the empty string that the row expects.
    EXPECT_EQ(c.expect, ReadBytes(path));
    EXPECT_EQ(c.files, FilesIn(m_dir));
    struct stat st;
    if (c.old) {
      ASSERT_EQ(0, stat(path.fn_str(), &st));
      // The mask removes the file type and keeps the permission bits. They must be the same after
      // a save that failed as after one that replaced the file.
      EXPECT_EQ(0640u, st.st_mode & 07777);
    }
  }
}

TEST_F(PresetTest, ACableWhoseHostResolvesToNothingSaysSoAndGoesBackToIdle) {
  // The cable looks the name up in a network namespace of the test's own with nothing but its
  // loopback: no file knows the name, and a question to a name server cannot leave.
  NetNamespace ns;
  // Where no such namespace can be made, the test is skipped instead of failing.
  WIRROW_SKIP_WITHOUT_NAMESPACE(ns);
  const wxString path = PathOf("nowhere.preset");
  WriteBytes(path, "Client\r\nnowhere.invalid 13949 OUT 0\r\n");
  m_frame->LoadPreset(path);
  ASSERT_EQ(2u, m_frame->GetNotebook()->GetPageCount());
  Page* page = PageAt(1);
  {
    // A new thread inherits the network namespace of the thread that starts it, so the GUI thread
    // need stay inside only for the start.
    NetNamespace::Inside inside(ns);
    ASSERT_TRUE(inside.Ok());
    m_frame->StartAllConnections();   // as -connect does; the cable's thread starts in the namespace
  }
  // Waits for both conditions while handling events, as the cable's thread may end before the page
  // has taken note of it.
  ASSERT_TRUE(PumpUntil([&] { return !page->GetThread() && !page->IsConnected(); }));
  page->BuildControls();
  auto* box = dynamic_cast<wxTextCtrl*>(page->FindWindow(Page::ID_TXTSYSMESSAGES));
  ASSERT_NE(nullptr, box);
  const std::string text = box->GetValue().utf8_string();
  // The line end is part of the search, so the message must stop after the name. On failure the
  // whole text of the box is printed.
  EXPECT_NE(std::string::npos, text.find("Cannot resolve hostname nowhere.invalid\n")) << text;
  EXPECT_NE(std::string::npos, text.find("Virtual MIDI cable now disconnected")) << text;
}

}  // namespace
