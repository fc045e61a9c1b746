// TrayAboutTest.cpp
// The tray icon (its menu, the way back to a minimised window, Exit) and the About box.
#include "GuiTest.h"

#include <wx/fontenum.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/tokenzr.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include <memory>

#include "FakeTrayHost.h"
#include "engine/Loopback.h"
#include "shell/ovConnectionPage.h"
#include "shell/ovAbout.h"
#include "shell/ovTaskBarIcon.h"

namespace {

// ---------------------------------------------------------------------------------------------
// fixtures
// ---------------------------------------------------------------------------------------------

// A fresh main window with a tray icon of its own, made as start-up makes them; the start-up
// window gets its icon back afterwards.
class TrayTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAppSettings();
    m_frame = MakeTopFrame();
    m_frame->Show();
    WirrowApp& app = wxGetApp();
    app.DestroyTaskBarIcon();
    app.CreateTaskBarIcon(m_frame);
    m_icon = app.GetTaskBarIcon();
    ASSERT_TRUE(m_icon);
    DeletePendingWindows();
  }
  void TearDown() override {
    WirrowApp& app = wxGetApp();
    if (m_frame) m_frame->Close(true);
    app.DestroyTaskBarIcon();
    if (auto* top = wxDynamicCast(app.GetTopWindow(), ovTopFrame)) app.CreateTaskBarIcon(top);
    DeletePendingWindows();
    ResetAppSettings();
  }

  // The toolkit's way of handing a tray event to the icon.
  void SendTrayEvent(wxEventType type) {
    wxTaskBarIconEvent event(type, m_icon);
    m_icon->ProcessEvent(event);
  }
  void Minimise() {
    wxIconizeEvent event(m_frame->GetId(), true);
    event.SetEventObject(m_frame);
    m_frame->ProcessWindowEvent(event);
  }

  wxWeakRef<ovTopFrame> m_frame;
  wxWeakRef<ovTaskBarIcon> m_icon;
};

// Chooses an item of the tray menu the way a user does: a right click on the icon opens the
// menu, and the item's mnemonic key picks it. Gives up with Escape after a few seconds, so a
// menu that does not take the key fails the test instead of hanging it.
void ChooseFromTrayMenu(ovTaskBarIcon* icon, char mnemonic) {
  int tries = 0;
  wxTimer keys;
  keys.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    wxUIActionSimulator sim;
    if (++tries < 50) {
      sim.Char(mnemonic);
    } else {
      ADD_FAILURE() << "the tray menu did not take the key '" << mnemonic << "'";
      sim.Char(WXK_ESCAPE);
      keys.Stop();
    }
  });
  keys.Start(100);
  wxTaskBarIconEvent rightDown(wxEVT_TASKBAR_RIGHT_DOWN, icon);
  icon->ProcessEvent(rightDown);  // returns when the menu is gone
}

// The About box as the main window's "About.." command shows it: the expectation looks at the
// dialog that ShowModal was called on, and closes it.
class ExpectAbout : public wxExpectModalBase<ovAbout, ExpectAbout> {
public:
  explicit ExpectAbout(std::function<void(ovAbout*)> check) : m_check(std::move(check)) {}

protected:
  int OnInvoked(ovAbout* about) const override {
    m_check(about);
    return wxID_CANCEL;
  }

private:
  std::function<void(ovAbout*)> m_check;
};

wxPoint Centre(const wxRect& r) { return r.GetPosition() + r.GetSize() / 2; }

std::vector<std::string> Lines(const wxString& text) {
  std::vector<std::string> lines;
  wxStringTokenizer tokens(text, "\n", wxTOKEN_RET_EMPTY_ALL);
  while (tokens.HasMoreTokens()) lines.push_back(tokens.GetNextToken().utf8_string());
  return lines;
}

// ---------------------------------------------------------------------------------------------
// tray icon
// ---------------------------------------------------------------------------------------------

TEST_F(TrayTest, MenuHoldsRestoreThenExit) {
  const struct {
    int id;
    const char* label;
  } kItems[] = {{20000, "&Restore"}, {20002, "E&xit"}};
  std::unique_ptr<wxMenu> menu(m_icon->CreatePopupMenu());
  ASSERT_EQ(2u, menu->GetMenuItemCount());
  for (size_t i = 0; i < 2; ++i) {
    const wxMenuItem* item = menu->FindItemByPosition(i);
    SCOPED_TRACE(kItems[i].label);
    EXPECT_EQ(kItems[i].id, item->GetId());
    EXPECT_EQ(kItems[i].label, item->GetItemLabel().utf8_string());
    EXPECT_EQ(wxITEM_NORMAL, item->GetKind());
    EXPECT_EQ("", item->GetHelp().utf8_string());
  }
  EXPECT_EQ(m_frame.get(), m_icon->GetFrame());
}

// A notification area that will not take the icon: the user is told once, and the program
// carries on with its window (which then never hides on minimising).
TEST_F(TrayTest, AnIconTheTrayRefusesIsToldOnceAndTheWindowStays) {
  class RefusedIcon : public ovTaskBarIcon {
  public:
    bool SetIcon(const wxBitmapBundle&, const wxString&) override { return false; }
  };
  WirrowApp& app = wxGetApp();
  app.DestroyTaskBarIcon();
  DeletePendingWindows();
  wxTEST_DIALOG(app.CreateTaskBarIcon(m_frame, new RefusedIcon),
                ExpectMessage("Could not set taskbar icon for Wirrow"));
  m_icon = app.GetTaskBarIcon();
  ASSERT_TRUE(m_icon);
  EXPECT_EQ(m_frame, m_icon->GetFrame());
  Minimise();
  EXPECT_TRUE(m_frame->IsShown());
}

// Xvfb has no notification area, so IsAvailable() says false there: the window must then stay
// on screen, or nothing would bring it back. The stand-in host makes the other case.
TEST_F(TrayTest, MinimisingHidesTheWindowOnlyWhereTheTrayShowsTheIcon) {
  {
    SCOPED_TRACE("no notification area");
    ASSERT_FALSE(wxTaskBarIcon::IsAvailable());
    Minimise();
    EXPECT_TRUE(m_frame->IsShown());
  }
  {
    SCOPED_TRACE("a notification area");
    FakeTrayHost host;
    ASSERT_TRUE(wxTaskBarIcon::IsAvailable());
    Minimise();
    EXPECT_FALSE(m_frame->IsShown());
  }
}

TEST_F(TrayTest, RestoreAndDoubleClickBringBackTheMinimisedWindowUnchanged) {
  FakeCatalogue catalogue({"Synth"}, {"Keys"});
  FakeTrayHost host;
  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_NEW);
  const wxRect rect = m_frame->GetRect();
  const size_t pages = m_frame->GetNotebook()->GetPageCount();
  ASSERT_EQ(2u, pages);

  const struct {
    const char* what;
    bool minimised;
    std::function<void()> restore;
  } kCases[] = {
      {"Restore from the menu", true, [&] { ChooseFromTrayMenu(m_icon, 'r'); }},
      {"double click on the icon", true, [&] { SendTrayEvent(wxEVT_TASKBAR_LEFT_DCLICK); }},
      {"Restore while the window is shown", false, [&] { ChooseFromTrayMenu(m_icon, 'r'); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.minimised) {
      Minimise();
      ASSERT_FALSE(m_frame->IsShown());
    }
    c.restore();
    // The menu's own event loop may hand the window a size it had before the cable page came;
    // the window's final size is what counts.
    EXPECT_TRUE(PumpUntil([&] { return m_frame->IsShownOnScreen() && m_frame->GetRect() == rect; },
                          std::chrono::seconds(5)))
        << "at " << m_frame->GetRect().width << "x" << m_frame->GetRect().height;
    EXPECT_FALSE(m_frame->IsIconized());
    EXPECT_EQ(pages, m_frame->GetNotebook()->GetPageCount());
  }
}

// Exit closes the window through its close handler, which removes the icon from inside the icon's
// own menu handler: the application lets go of the icon at once, and the window and the icon are
// both gone once the toolkit is idle again.
TEST_F(TrayTest, ExitFromTheMenuClosesTheWindowAndRemovesTheIcon) {
  ChooseFromTrayMenu(m_icon, 'x');
  EXPECT_EQ(nullptr, wxGetApp().GetTaskBarIcon());
  EXPECT_TRUE(PumpUntil([&] {
    DeletePendingWindows();
    return !m_frame && !m_icon;
  }));
}

// Exit with cables up: each cable's thread is stopped before its page goes, so that nothing is left
// listening or connected when the window is gone.
TEST_F(TrayTest, ExitFromTheMenuWithCablesRunningStopsThemFirst) {
  wxGetApp().SetServerMode(true);
  std::vector<int> ports;
  std::vector<ovConnectionPage*> pages;
  for (int i = 0; i < 2; ++i) {
    SendCommand(m_frame, ovTopFrame::ID_MENUITEM_NEW);
    pages.push_back(static_cast<ovConnectionPage*>(m_frame->GetNotebook()->GetPage(i + 1)));
    ports.push_back(loopback::FreePort());
    pages.back()->SetNPort(ports.back());
    pages.back()->SetPort(wxString::Format("%i", ports.back()));
    pages.back()->TransferDataToUI();
  }
  m_frame->StartAllConnections();
  for (ovConnectionPage* page : pages) {
    ASSERT_TRUE(PumpUntil([&] {
      const std::vector<std::string> lines = PageLines(page);
      return std::count(lines.begin(), lines.end(), "*** Listening on server socket ***") == 1;
    }));
  }
  ChooseFromTrayMenu(m_icon, 'x');
  EXPECT_TRUE(PumpUntil([&] {
    DeletePendingWindows();
    return !m_frame && !m_icon;
  }));
  for (int port : ports) EXPECT_LT(loopback::Connect(port).fd(), 0) << "port " << port << " still listens";
}

// ---------------------------------------------------------------------------------------------
// About box
// ---------------------------------------------------------------------------------------------

TEST(AboutTest, ShowsLogoNameVersionDescriptionAndNoticeSizedToItsContent) {
  WirrowApp& app = wxGetApp();
  auto check = [&](ovAbout* about) {
    EXPECT_EQ(10016, about->GetId());
    EXPECT_EQ("Wirrow About", about->GetTitle().utf8_string());
    EXPECT_EQ(app.GetTopWindow(), about->GetParent());

    const std::vector<std::string> kLines = {"Wirrow", "version 0.7.1",
                                             "Virtual MIDI cables over TCP/IP",
                                             "Copyright (C) 2025-2026 the Wirrow developers"};
    wxStaticText* text = about->GetTextControl();
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(kLines, Lines(text->GetLabel()));
    const wxFont font = text->GetFont();
    EXPECT_EQ(14, font.GetPointSize());
    EXPECT_EQ(wxFONTSTYLE_ITALIC, font.GetStyle());
    if (!wxFontEnumerator::IsValidFacename("Microsoft Sans Serif")) {
      EXPECT_EQ(wxFONTFAMILY_SWISS, font.GetFamily());
    }

    auto* logo = wxDynamicCast(about->FindWindow(wxID_STATIC), wxStaticBitmap);
    ASSERT_NE(nullptr, logo);
    EXPECT_EQ(wxSize(420, 300), logo->GetBitmap().GetSize());

    // The content with its 5-pixel borders, not the 400 x 300 asked for, centred on the screen.
    const wxSize content = about->GetSizer()->GetMinSize();
    EXPECT_EQ(content, about->GetClientSize());
    EXPECT_EQ(logo->GetSize().y + text->GetSize().y + 20, content.y);
    EXPECT_EQ(std::max(logo->GetSize().x, text->GetSize().x) + 10, content.x);
    EXPECT_NE(wxSize(400, 300), about->GetSize());
    const wxRect screen = wxGetClientDisplayRect();
    EXPECT_NEAR(screen.x + (screen.width - about->GetSize().x) / 2, about->GetPosition().x, 1);
    EXPECT_NEAR(screen.y + (screen.height - about->GetSize().y) / 2, about->GetPosition().y, 1);
  };
  wxTEST_DIALOG(app.DoAbout(), ExpectAbout(check));

  ovAbout about;
  EXPECT_FALSE(about.GetBitmapResource("bmp_wirrow_logo").IsOk());
  EXPECT_FALSE(about.GetIconResource("ICON_WIRROW").IsOk());
}

// On GTK the picture and the text take the click themselves; it must close the box all the same.
TEST(AboutTest, LeftClickAnywhereClosesTheBox) {
  const struct {
    const char* what;
    std::function<wxPoint(ovAbout*)> where;  // in screen coordinates
  } kCases[] = {
      {"on the text",
       [](ovAbout* a) { return Centre(a->GetTextControl()->GetScreenRect()); }},
      {"on the logo", [](ovAbout* a) { return Centre(a->FindWindow(wxID_STATIC)->GetScreenRect()); }},
      {"on the margin", [](ovAbout* a) { return a->ClientToScreen(wxPoint(2, 2)); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto* about = new ovAbout(wxTheApp->GetTopWindow(), ovAbout::ID_OVABOUT, "Wirrow About", wxDefaultPosition,
                              wxSize(400, 300), wxDEFAULT_DIALOG_STYLE);
    about->Show();
    ASSERT_TRUE(PumpUntil([&] { return about->IsShownOnScreen(); }));
    const wxPoint at = c.where(about);
    wxUIActionSimulator sim;
    sim.MouseMove(at);
    sim.MouseClick();
    EXPECT_TRUE(PumpUntil([&] { return !about->IsShown(); }, std::chrono::seconds(5)));
    about->Destroy();
    DeletePendingWindows();
  }
}

}  // namespace
