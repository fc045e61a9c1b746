// ConnectionPageTest.cpp
// The cable page and "New Connection": defaults, numbering, the leash, the port check, directions,
// MIDI lists, and system messages written from other threads.
#include "GuiTest.h"

#include <atomic>
#include <thread>

#include <wx/tokenzr.h>
#include <wx/tooltip.h>
#include <wx/weakref.h>

#include "shell/ovConnectionPage.h"

namespace {

using Page = ovConnectionPage;

// What the user's typing sends: the box's new text, then its change event.
void TypeInto(wxComboBox* box, const wxString& text) {
  box->ChangeValue(text);
  wxCommandEvent event(wxEVT_TEXT, box->GetId());
  event.SetEventObject(box);
  event.SetString(text);
  box->HandleWindowEvent(event);
}

// What picking an item of a list sends.
void Pick(wxComboBox* list, int index) {
  list->SetSelection(index);
  wxCommandEvent event(wxEVT_COMBOBOX, list->GetId());
  event.SetEventObject(list);
  event.SetInt(index);
  event.SetString(list->GetString(index));
  list->HandleWindowEvent(event);
}

// What clicking a radio button that is not yet selected sends.
void Choose(wxRadioButton* button) {
  button->SetValue(true);
  wxCommandEvent event(wxEVT_RADIOBUTTON, button->GetId());
  event.SetEventObject(button);
  event.SetInt(1);
  button->HandleWindowEvent(event);
}

template <typename T>
T* Control(wxWindow* page, int id) {
  T* control = dynamic_cast<T*>(page->FindWindow(id));
  EXPECT_NE(nullptr, control) << "control " << id;
  return control;
}

std::vector<std::string> Items(wxComboBox* list) {
  std::vector<std::string> items;
  for (const wxString& item : list->GetStrings()) items.push_back(item.utf8_string());
  return items;
}

// A main window and a catalogue of three outputs and two inputs.
class PageTest : public FrameTest {
protected:
  // "New Connection"; the page it made, which it selects.
  Page* NewCable() {
    SendCommand(m_frame, ovTopFrame::ID_MENUITEM_NEW);
    wxNotebook* notebook = m_frame->GetNotebook();
    return dynamic_cast<Page*>(notebook->GetPage(notebook->GetSelection()));
  }
  size_t Pages() const { return m_frame->GetNotebook()->GetPageCount(); }

  FakeCatalogue m_catalogue{{"Synth A", "Synth B", "Maple Out"}, {"Keys In", "Pads In"}};
};

TEST_F(PageTest, ControlsAreMadeInTabOrder) {
  Page* page = NewCable();
  ASSERT_NE(nullptr, page);
  EXPECT_EQ(10010, page->GetId());
  const struct {
    const char* kind;
    int id;
    const char* label;
  } kChildren[] = {
      {"wxStaticBox", wxID_ANY, "Connection Parameters"},
      {"wxStaticBox", wxID_ANY, "Remote Host"},
      {"wxComboBox", 10000, nullptr},
      {"wxStaticBox", wxID_ANY, "Port"},
      {"wxComboBox", 10002, nullptr},
      {"wxStaticBox", wxID_ANY, "Protocol"},
      {"wxChoice", 10013, nullptr},
      {"wxStaticBox", wxID_ANY, ""},
      {"wxRadioButton", 10001, "Receive to Midi Out"},
      {"wxComboBox", 10005, nullptr},
      {"wxStaticBox", wxID_ANY, ""},
      {"wxRadioButton", 10003, "Forward from Midi In"},
      {"wxComboBox", 10004, nullptr},
      {"wxButton", 10011, "Connect"},
      {"wxStaticText", 10012, nullptr},
      {"wxStaticBox", wxID_ANY, "System messages"},
      {"wxTextCtrl", 10006, nullptr},
  };
  const wxWindowList& children = page->GetChildren();
  ASSERT_EQ(std::size(kChildren), children.size());
  size_t i = 0;
  for (wxWindow* child : children) {
    const auto& want = kChildren[i++];
    SCOPED_TRACE(i);
    EXPECT_EQ(want.kind, wxString(child->GetClassInfo()->GetClassName()).utf8_string());
    if (want.id != wxID_ANY) {
      EXPECT_EQ(want.id, child->GetId());
    }
    if (want.label) {
      EXPECT_EQ(want.label, child->GetLabel().utf8_string());
    }
  }
  // The two lists are pick-only; the two boxes take typing; the messages are read-only.
  for (int id : {Page::ID_CBMIDIIN, Page::ID_CBMIDIOUT}) EXPECT_TRUE(page->FindWindow(id)->HasFlag(wxCB_READONLY));
  for (int id : {Page::ID_CBREMOTEHOST, Page::ID_CBNETPORT}) EXPECT_FALSE(page->FindWindow(id)->HasFlag(wxCB_READONLY));
  wxTextCtrl* messages = Control<wxTextCtrl>(page, Page::ID_TXTSYSMESSAGES);
  EXPECT_TRUE(messages->IsMultiLine());
  EXPECT_FALSE(messages->IsEditable());
}

TEST_F(PageTest, NewPageTakesItsDirectionFromTheMode) {
  const struct {
    const char* what;
    bool serverMode;
  } kCases[] = {{"client mode receives", false}, {"server mode forwards", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    wxGetApp().SetServerMode(c.serverMode);
    Page* page = NewCable();
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(!c.serverMode, Control<wxRadioButton>(page, Page::ID_RBMIDIRECEIVE)->GetValue());
    EXPECT_EQ(c.serverMode, Control<wxRadioButton>(page, Page::ID_RBMIDIFORWARD)->GetValue());
    EXPECT_EQ(!c.serverMode, page->FindWindow(Page::ID_CBMIDIOUT)->IsEnabled());
    EXPECT_EQ(c.serverMode, page->FindWindow(Page::ID_CBMIDIIN)->IsEnabled());
    EXPECT_EQ(!c.serverMode, page->FindWindow(Page::ID_CBREMOTEHOST)->IsEnabled());
    // Idle: every other control may be used.
    for (int id : {Page::ID_CBNETPORT, Page::ID_RBMIDIRECEIVE, Page::ID_RBMIDIFORWARD, Page::ID_BTNCONNECT})
      EXPECT_TRUE(page->FindWindow(id)->IsEnabled()) << id;
    EXPECT_EQ("Connect", page->FindWindow(Page::ID_BTNCONNECT)->GetLabel().utf8_string());
    EXPECT_EQ("localhost", Control<wxComboBox>(page, Page::ID_CBREMOTEHOST)->GetValue().utf8_string());
    EXPECT_EQ("localhost", page->GetRemoteHost().utf8_string());
    EXPECT_FALSE(page->IsConnected());
    EXPECT_EQ(nullptr, page->GetThread());
    EXPECT_EQ(0, page->GetMidiIn());
    EXPECT_EQ(0, page->GetMidiOut());
  }
}

TEST_F(PageTest, CablesAreNumberedAndTakeConsecutivePorts) {
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    Page* page = NewCable();
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(static_cast<size_t>(n), m_frame->GetNotebook()->GetSelection());
    EXPECT_EQ("Cable " + std::to_string(n), m_frame->GetNotebook()->GetPageText(n).utf8_string());
    EXPECT_EQ(13948 + n, page->GetNPort());
    EXPECT_EQ(std::to_string(13948 + n), page->GetPort().utf8_string());
    EXPECT_EQ(std::to_string(13948 + n), Control<wxComboBox>(page, Page::ID_CBNETPORT)->GetValue().utf8_string());
    // The window is fitted to the new page, and shows all of it.
    EXPECT_EQ(m_frame->GetSizer()->ComputeFittingWindowSize(m_frame), m_frame->GetSize());
    EXPECT_GE(page->GetSize().x, page->GetBestSize().x);
    EXPECT_GE(page->GetSize().y, page->GetBestSize().y);
  }
  // Titles and ports are never handed out twice.
  m_frame->GetNotebook()->DeletePage(2);
  Page* page = NewCable();
  EXPECT_EQ("Cable 4", m_frame->GetNotebook()->GetPageText(3).utf8_string());
  EXPECT_EQ(13952, page->GetNPort());
  EXPECT_EQ(4, m_frame->GetConnectCount());
}

TEST_F(PageTest, NewConnectionStopsAtEightCablesWhileLeashed) {
  const int id = ovTopFrame::ID_MENUITEM_NEW;
  for (int n = 0; n < 7; ++n) NewCable();
  EXPECT_TRUE(UpdateAndIsEnabled(m_frame, id)) << "with 7 cables";
  NewCable();
  EXPECT_FALSE(UpdateAndIsEnabled(m_frame, id)) << "with 8 cables";
  m_frame->GetNotebook()->DeletePage(3);
  EXPECT_TRUE(UpdateAndIsEnabled(m_frame, id)) << "after closing one of 8";

  wxGetApp().SetLeashed(false);
  for (int n = 0; n < 3; ++n) NewCable();
  EXPECT_EQ(11u, Pages());
  EXPECT_TRUE(UpdateAndIsEnabled(m_frame, id)) << "with 10 cables, unleashed";
}

TEST_F(PageTest, PortEntryKeepsTheLastNumberThatConverts) {
  Page* page = NewCable();
  wxComboBox* port = Control<wxComboBox>(page, Page::ID_CBNETPORT);
  const struct {
    const char* typed;
    const char* message;  // null: no box
    int port;             // the port number afterwards
  } kCases[] = {
      {"12a", "Port is not an integer: 12a", 13949},
      {"", "Can't convert  to an integer", 13949},
      {"+", "Can't convert + to an integer", 13949},
      {"-", "Can't convert - to an integer", 13949},
      {"1 2", "Port is not an integer: 1 2", 13949},
      {"4294967296", "Can't convert 4294967296 to an integer", 13949},
      {"-2147483649", "Can't convert -2147483649 to an integer", 13949},
      {"0", nullptr, 0},
      {"-5", nullptr, -5},
      {"70000", nullptr, 70000},
      {"+13950", nullptr, 13950},
      {"2147483647", nullptr, 2147483647},
      {"x", "Port is not an integer: x", 2147483647},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typed);
    if (c.message) {
      wxTEST_DIALOG(TypeInto(port, c.typed), ExpectMessage(c.message));
    } else {
      TypeInto(port, c.typed);
    }
    EXPECT_EQ(c.port, page->GetNPort());
    EXPECT_EQ(c.typed, page->GetPort().utf8_string());
    EXPECT_EQ(c.typed, port->GetValue().utf8_string());
  }
  // Settings the program sets itself are shown without a check.
  page->SetPort("13x49");
  page->SetRemoteHost("studio");
  page->TransferDataToUI();
  EXPECT_EQ("13x49", port->GetValue().utf8_string());
  EXPECT_EQ("studio", Control<wxComboBox>(page, Page::ID_CBREMOTEHOST)->GetValue().utf8_string());
}

TEST_F(PageTest, RemoteHostStoresAnyText) {
  Page* page = NewCable();
  wxComboBox* host = Control<wxComboBox>(page, Page::ID_CBREMOTEHOST);
  for (const char* text : {"", "192.168.0.9", "no such host!"}) {
    TypeInto(host, text);
    EXPECT_EQ(text, page->GetRemoteHost().utf8_string());
  }
}

TEST_F(PageTest, MidiListsShowTheCatalogueAndNamesComeOnlyFromPicking) {
  Page* page = NewCable();
  wxComboBox* outs = Control<wxComboBox>(page, Page::ID_CBMIDIOUT);
  wxComboBox* ins = Control<wxComboBox>(page, Page::ID_CBMIDIIN);
  // The cable's own port comes last, so that item i is device id i for the catalogue's ports.
  EXPECT_EQ((std::vector<std::string>{"Synth A", "Synth B", "Maple Out", "This cable's own port (out)"}), Items(outs));
  EXPECT_EQ((std::vector<std::string>{"Keys In", "Pads In", "This cable's own port (in)"}), Items(ins));
  EXPECT_EQ(0, outs->GetSelection());
  EXPECT_EQ(0, ins->GetSelection());
  EXPECT_EQ("", page->GetMidiOutName().utf8_string());
  EXPECT_EQ("", page->GetMidiInName().utf8_string());

  // Set by the program: shown, but no name.
  page->SetMidiOut(2);
  page->SetMidiIn(7);  // beyond the list: nothing is selected
  page->TransferDataToUI();
  EXPECT_EQ(2, outs->GetSelection());
  EXPECT_EQ(wxNOT_FOUND, ins->GetSelection());
  EXPECT_EQ("", page->GetMidiOutName().utf8_string());
  EXPECT_EQ(7, page->GetMidiIn());

  Pick(outs, 1);
  EXPECT_EQ(1, page->GetMidiOut());
  EXPECT_EQ("Synth B", page->GetMidiOutName().utf8_string());
  Choose(Control<wxRadioButton>(page, Page::ID_RBMIDIFORWARD));
  Pick(ins, 1);
  EXPECT_EQ(1, page->GetMidiIn());
  EXPECT_EQ("Pads In", page->GetMidiInName().utf8_string());

  // The own port is device id -1 both ways.
  Pick(ins, 2);
  EXPECT_EQ(-1, page->GetMidiIn());
  page->SetMidiOut(-1);
  page->TransferDataToUI();
  EXPECT_EQ(3, outs->GetSelection());
  page->SetMidiOut(3);  // one past the catalogue is no port, not the own one
  page->TransferDataToUI();
  EXPECT_EQ(wxNOT_FOUND, outs->GetSelection());
}

TEST_F(PageTest, LongPortNamesShowWholeInTheListAndItsTooltip) {
  const std::string kLong = "a2j:Midi Through [14] (capture): Midi Through Port-0";  // 52 characters
  FakeCatalogue jack({"synth:in", kLong}, {kLong});
  Page* page = NewCable();
  for (int id : {Page::ID_CBMIDIOUT, Page::ID_CBMIDIIN}) {
    wxComboBox* list = Control<wxComboBox>(page, id);
    SCOPED_TRACE(id);
    EXPECT_GE(list->GetSize().x, list->GetTextExtent(kLong).x);
    Pick(list, static_cast<int>(list->GetCount()) - 2);  // the last before the own port
    ASSERT_NE(nullptr, list->GetToolTip());
    EXPECT_EQ(kLong, list->GetToolTip()->GetTip().utf8_string());
  }
}

TEST_F(PageTest, ChangingDirectionKeepsBothPorts) {
  Page* page = NewCable();
  wxComboBox* outs = Control<wxComboBox>(page, Page::ID_CBMIDIOUT);
  wxComboBox* ins = Control<wxComboBox>(page, Page::ID_CBMIDIIN);
  Pick(outs, 2);
  Choose(Control<wxRadioButton>(page, Page::ID_RBMIDIFORWARD));
  EXPECT_FALSE(outs->IsEnabled());
  EXPECT_TRUE(ins->IsEnabled());
  Pick(ins, 1);
  Choose(Control<wxRadioButton>(page, Page::ID_RBMIDIRECEIVE));
  EXPECT_TRUE(outs->IsEnabled());
  EXPECT_FALSE(ins->IsEnabled());
  EXPECT_EQ(2, page->GetMidiOut());
  EXPECT_EQ("Maple Out", page->GetMidiOutName().utf8_string());
  EXPECT_EQ(1, page->GetMidiIn());
  EXPECT_EQ("Pads In", page->GetMidiInName().utf8_string());
  EXPECT_EQ(2, outs->GetSelection());
  EXPECT_EQ(1, ins->GetSelection());
  // The direction shows again after the page was locked and unlocked.
  page->SetConnected(true);
  page->UpdatePageUI();
  page->SetConnected(false);
  page->UpdatePageUI();
  EXPECT_TRUE(Control<wxRadioButton>(page, Page::ID_RBMIDIRECEIVE)->GetValue());
  EXPECT_TRUE(outs->IsEnabled());
  EXPECT_FALSE(ins->IsEnabled());
}

TEST_F(PageTest, WithoutPortsBothListsAreEmpty) {
  FakeCatalogue none({}, {});
  Page* page = NewCable();
  for (int id : {Page::ID_CBMIDIOUT, Page::ID_CBMIDIIN}) {
    wxComboBox* list = Control<wxComboBox>(page, id);
    // Only the cable's own port, and nothing selected.
    EXPECT_EQ(1u, list->GetCount());
    EXPECT_EQ(wxNOT_FOUND, list->GetSelection());
  }
  EXPECT_EQ(0, page->GetMidiOut());
  EXPECT_EQ(0, page->GetMidiIn());
}

TEST_F(PageTest, ConnectedPageLocksEverySetting) {
  const int kSettings[] = {Page::ID_CBREMOTEHOST, Page::ID_CBNETPORT, Page::ID_RBMIDIRECEIVE,
                           Page::ID_RBMIDIFORWARD, Page::ID_CBMIDIOUT, Page::ID_CBMIDIIN};
  const struct {
    const char* what;
    bool serverMode, connected;
    const char* label;
    std::vector<bool> enabled;  // in the order of kSettings
  } kCases[] = {
      {"client, running", false, true, "Disconnect", {false, false, false, false, false, false}},
      {"client, idle", false, false, "Connect", {true, true, true, true, true, false}},
      {"server, idle", true, false, "Connect", {false, true, true, true, true, false}},
  };
  Page* page = NewCable();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    wxGetApp().SetServerMode(c.serverMode);
    page->SetConnected(c.connected);
    page->UpdatePageUI();
    EXPECT_EQ(c.label, page->FindWindow(Page::ID_BTNCONNECT)->GetLabel().utf8_string());
    for (size_t i = 0; i < std::size(kSettings); ++i)
      EXPECT_EQ(c.enabled[i], page->FindWindow(kSettings[i])->IsEnabled()) << kSettings[i];
  }
}

TEST_F(PageTest, MessagesFromTwoThreadsAllArriveInTheirOrder) {
  Page* page = NewCable();
  wxTextCtrl* box = Control<wxTextCtrl>(page, Page::ID_TXTSYSMESSAGES);
  const int kEach = 1000;
  auto writer = [page](char who) {
    for (int i = 0; i < kEach; ++i) page->WriteSystemMessage(wxString::Format("%c %d", who, i));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  const bool arrived = PumpUntil([&] { return box->GetNumberOfLines() > 2 * kEach; });
  a.join();
  b.join();
  ASSERT_TRUE(arrived) << box->GetNumberOfLines() << " lines";

  int next[2] = {0, 0};
  for (const std::string& line : PageLines(page)) {
    ASSERT_TRUE(line.size() > 2 && (line[0] == 'a' || line[0] == 'b')) << line;
    int& expected = next[line[0] - 'a'];
    ASSERT_EQ(expected, std::stoi(line.substr(2))) << "thread " << line[0];
    ++expected;
  }
  EXPECT_EQ(kEach, next[0]);
  EXPECT_EQ(kEach, next[1]);
}

TEST_F(PageTest, MessagesKeepTheirOrderAcrossThreads) {
  Page* page = NewCable();
  page->WriteSystemMessage("first, from the GUI");
  std::thread([page] { page->WriteSystemMessage("second, from a cable thread"); }).join();
  // The cable thread's line has not been shown yet, but comes before this one all the same.
  page->WriteSystemMessage("\nthird, from the GUI\n");
  EXPECT_EQ((std::vector<std::string>{"first, from the GUI", "second, from a cable thread", "",
                                      "third, from the GUI", ""}),
            PageLines(page));
  wxTheApp->ProcessPendingEvents();
  EXPECT_EQ(5u, PageLines(page).size());
}

TEST_F(PageTest, AWriterFarAheadOfTheWindowIsHeldBackAndNoLineIsLost) {
  Page* page = NewCable();
  wxTextCtrl* box = Control<wxTextCtrl>(page, Page::ID_TXTSYSMESSAGES);
  const int before = box->GetNumberOfLines() - 1;
  // A flood of some 800 kB, written as fast as a thread can: several times what a writer may be
  // ahead of the window, and less than the box keeps, so that every line can be checked.
  const int kLines = 8000;
  const wxString filler(' ', 100);
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      page->WriteSystemMessage(wxString::Format("%d", i) + filler);
      ++written;
    }
  });
  // The window takes nothing for now: the writer soon has to wait for it, and does not run on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (page->WritersHeldBack() == 0 && written < kLines && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(page->WritersHeldBack(), 0u);
  EXPECT_LT(written.load(), kLines);
  // The window catches up: every line arrives, in order.
  const bool arrived = PumpUntil([&] { return box->GetNumberOfLines() - 1 >= before + kLines; }, std::chrono::seconds(60));
  writer.join();
  ASSERT_TRUE(arrived) << box->GetNumberOfLines() << " lines";
  const std::vector<std::string> lines = PageLines(page);
  ASSERT_EQ(lines.size(), static_cast<size_t>(before + kLines));
  int wrong = 0;
  for (int i = 0; i < kLines; ++i) wrong += lines[before + i] != std::to_string(i) + std::string(100, ' ');
  EXPECT_EQ(wrong, 0);
}

TEST_F(PageTest, TheBoxKeepsTheMostRecentLinesAndSaysOnceThatOlderOnesWereDropped) {
  Page* page = NewCable();
  // Lines of 1000 characters, numbered: some 1.3 MB, then as much again, from the window and
  // from a cable thread.
  const int kLines = 1300;
  auto line = [](int i) { return std::to_string(i) + std::string(1000 - std::to_string(i).size(), '.'); };
  for (int i = 0; i < kLines; ++i) page->WriteSystemMessage(line(i));
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (int i = kLines; i < 2 * kLines; ++i) page->WriteSystemMessage(line(i));
    written = true;
  });
  // The window takes the lines as they come: the writer is held back while it is far ahead.
  const bool done = PumpUntil([&] { return written.load(); }, std::chrono::seconds(60));
  writer.join();
  ASSERT_TRUE(done);
  // The last flush, queued by the last line.
  wxTheApp->ProcessPendingEvents();

  const std::vector<std::string> lines = PageLines(page);
  ASSERT_GT(lines.size(), 500u);
  EXPECT_EQ("Older lines were dropped", lines[0]);
  // What follows the note is the most recent lines, none missing, up to the last one written.
  const int first = 2 * kLines - static_cast<int>(lines.size() - 1);
  for (size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(line(first + static_cast<int>(i) - 1), lines[i]) << i;
  size_t characters = 0;
  for (const std::string& l : lines) characters += l.size() + 1;
  EXPECT_LE(characters, 1000u * 1000u);
}

TEST_F(PageTest, MessageOnItsWayWhenThePageGoesIsDropped) {
  Page* page = NewCable();
  std::thread([page] {
    for (int i = 0; i < 100; ++i) page->WriteSystemMessage("late");
  }).join();
  m_frame->GetNotebook()->DeletePage(1);
  // The queued flush finds no page.
  wxTheApp->ProcessPendingEvents();
  EXPECT_EQ(1u, Pages());
}

}  // namespace
