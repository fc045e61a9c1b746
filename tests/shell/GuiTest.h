// GuiTest.h
// What the GUI tests share: the modal hook that turns message boxes into test results, expected boxes
// with their text, a stand-in port catalogue, and ways to drive windows as the toolkit would.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class GTestModalHook;  // before <wx/testing.h>
#define wxTEST_DIALOG_HOOK_CLASS GTestModalHook
#include <wx/testing.h>
#include <wx/weakref.h>
#include <wx/wx.h>

#include "engine/MidiPorts.h"
#include "shell/ovConnectionPage.h"
#include "shell/ovTopFrame.h"
#include "shell/wirrow.h"

// An unexpected box is a failed test and is dismissed at once, so it never hangs the run.
class GTestModalHook : public wxTestingModalHook {
public:
  using wxTestingModalHook::wxTestingModalHook;

protected:
  void ReportFailure(const wxString& message) override { ADD_FAILURE() << message.utf8_string(); }
  int Enter(wxDialog* dialog) override {
    const int rc = wxTestingModalHook::Enter(dialog);
    return rc == wxID_NONE ? wxID_CANCEL : rc;
  }
};

// A message box with this text, the caption "Message" and an OK button; answered with OK.
class ExpectMessage : public wxExpectModalBase<wxMessageDialog, ExpectMessage> {
public:
  explicit ExpectMessage(std::string text) : m_text(std::move(text)) {}

protected:
  int OnInvoked(wxMessageDialog* dialog) const override {
    EXPECT_EQ(m_text, dialog->GetMessage().utf8_string());
    EXPECT_EQ("Message", dialog->GetCaption().utf8_string());
    EXPECT_TRUE(dialog->GetMessageDialogStyle() & wxOK);
    return wxID_OK;
  }
  wxString GetDefaultDescription() const override { return "the message box \"" + m_text + "\""; }

private:
  std::string m_text;
};

// Puts these port names in the application's catalogue for as long as it lives.
class FakeCatalogue {
public:
  FakeCatalogue(const std::vector<std::string>& outs, const std::vector<std::string>& ins)
      : m_saved(wxGetApp().SwapMidiPortsForTests(MidiPorts(outs, ins))) {}
  ~FakeCatalogue() { wxGetApp().SwapMidiPortsForTests(std::move(m_saved)); }
  FakeCatalogue(const FakeCatalogue&) = delete;
  FakeCatalogue& operator=(const FakeCatalogue&) = delete;

private:
  MidiPorts m_saved;
};

// The application's shared settings as start-up leaves them with no arguments.
inline void ResetAppSettings() {
  WirrowApp& app = wxGetApp();
  app.SetServerMode(false);
  app.SetLoadFile(wxString());
  app.SetConnectOnLoad(false);
  app.SetLeashed(true);
  app.SetNextPort(13949);
  app.SetBindAddress(wxString());
  app.SetAllowedPeers(wxString());
  app.SetAllowedPeersFromCommandLine(false);
  app.SetReconnect(false);
  app.SetCarryClock(false);
  app.SetAnnounce(false);
}

// A main window made as start-up makes it.
inline ovTopFrame* MakeTopFrame() {
  return new ovTopFrame(wxGetApp(), nullptr, ovTopFrame::ID_OVTOPFRAME, "Orvale", wxDefaultPosition, wxDefaultSize,
                        wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX);
}

// A menu command, as choosing the item sends it.
inline void SendCommand(wxWindow* window, int id) {
  wxCommandEvent event(wxEVT_MENU, id);
  event.SetEventObject(window);
  window->ProcessWindowEvent(event);
}

// The item's update rule, as the toolkit runs it before a menu opens; answers whether it is enabled.
inline bool UpdateAndIsEnabled(wxFrame* frame, int id) {
  wxUpdateUIEvent event(id);
  event.SetEventObject(frame);
  frame->ProcessWindowEvent(event);
  return frame->GetMenuBar()->IsEnabled(id);
}

// Runs the event loop's pending work until `done` holds or the deadline passes; answers `done`.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    wxTheApp->ProcessPendingEvents();
    wxYield();
  }
  return true;
}

// The lines of a cable page's message box, exactly as it holds them: every line the page writes
// ends in "\n", so the text is cut at each "\n" and nothing else is dropped (a blank line stays a
// blank line). Text after the last line end is a framing fault and fails the test.
inline std::vector<std::string> PageLines(wxWindow* page) {
  // A page of a preset makes its box when first shown; the lines written before are kept for it.
  if (auto* cable = wxDynamicCast(page, ovConnectionPage)) cable->BuildControls();
  auto* box = wxDynamicCast(page->FindWindow(ovConnectionPage::ID_TXTSYSMESSAGES), wxTextCtrl);
  EXPECT_NE(nullptr, box) << "the page has no message box";
  if (!box) return {};
  const std::string text = box->GetValue().utf8_string();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "text after the last line end: " << text.substr(start);
  return lines;
}

// The windows scheduled for deletion are gone once idle time has run.
inline void DeletePendingWindows() {
  wxTheApp->ProcessPendingEvents();
  wxTheApp->ProcessIdle();
}

// A fresh main window per test, shown, with the settings start-up leaves; gone after the test.
class FrameTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAppSettings();
    m_frame = MakeTopFrame();
    m_frame->Show();
  }
  void TearDown() override {
    if (m_frame) m_frame->Destroy();
    DeletePendingWindows();
    ResetAppSettings();
  }
  wxWeakRef<ovTopFrame> m_frame;
};

// What start-up left in the application, recorded by the test program's main right after it.
struct StartUpState {
  int nextPort;
  bool serverMode, leashed, connectOnLoad;
  std::string loadFile;
  std::string bindAddress, allowedPeers;
  bool allowFromCommandLine;
};
extern StartUpState g_startUp;
