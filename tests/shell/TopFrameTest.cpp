// TopFrameTest.cpp
// The main window: its menus, the "Server" command and rule, and closing it.
#include "GuiTest.h"

#include <wx/config.h>

#include <wx/weakref.h>

namespace {

// A fresh main window per test, with the settings start-up leaves.
class TopFrameTest : public FrameTest {};

struct MenuItemRow {
  int id;  // 0: separator
  const char* label;
  wxItemKind kind;
  const char* help;
};

TEST_F(TopFrameTest, MenuBarHoldsEveryCommand) {
  const struct {
    const char* title;
    std::vector<MenuItemRow> items;
  } kMenus[] = {
      {"Connection",
       {{10009, "Server", wxITEM_CHECK, "Toggle Client/Server mode"},
        {10031, "Reconnect automatically", wxITEM_CHECK,
         "Cables connect again by themselves when their connection fails or ends"},
        {10032, "Carry clock and transport", wxITEM_CHECK,
         "Forwarding cables also send clock, start, continue, stop, song position and time code"},
        {10033, "Announce cables on the network", wxITEM_CHECK,
         "Server cables are announced on the local network while they listen"},
        {10005, "New Connection", wxITEM_NORMAL, ""},
        {10012, "Start Connection", wxITEM_NORMAL, ""},
        {10019, "Stop Connection", wxITEM_NORMAL, ""},
        {10006, "Close Connection", wxITEM_NORMAL, ""},
        {0, "", wxITEM_SEPARATOR, ""},
        {10013, "Start all connections", wxITEM_NORMAL, ""},
        {10020, "Stop all connections", wxITEM_NORMAL, ""},
        {10015, "Close all connections", wxITEM_NORMAL, ""},
        {0, "", wxITEM_SEPARATOR, ""},
        {10030, "Allowed peers...", wxITEM_NORMAL, ""},
        {0, "", wxITEM_SEPARATOR, ""},
        {10002, "Exit", wxITEM_NORMAL, ""}}},
      {"Presets",
       {{10008, "Load Preset", wxITEM_NORMAL, ""},
        {10007, "Save Preset", wxITEM_NORMAL, ""}}},
      {"Help",
       {{10017, "Help....", wxITEM_NORMAL, ""},
        {0, "", wxITEM_SEPARATOR, ""},
        {10018, "About..", wxITEM_NORMAL, ""}}},
  };
  wxMenuBar* bar = m_frame->GetMenuBar();
  ASSERT_NE(nullptr, bar);
  ASSERT_EQ(3u, bar->GetMenuCount());
  for (size_t m = 0; m < 3; ++m) {
    SCOPED_TRACE(kMenus[m].title);
    EXPECT_EQ(kMenus[m].title, bar->GetMenuLabelText(m).utf8_string());
    wxMenu* menu = bar->GetMenu(m);
    ASSERT_EQ(kMenus[m].items.size(), menu->GetMenuItemCount());
    for (size_t i = 0; i < kMenus[m].items.size(); ++i) {
      const MenuItemRow& want = kMenus[m].items[i];
      const wxMenuItem* item = menu->FindItemByPosition(i);
      SCOPED_TRACE(want.label);
      EXPECT_EQ(want.kind, item->GetKind());
      if (want.kind == wxITEM_SEPARATOR) continue;
      EXPECT_EQ(want.id, item->GetId());
      // No mnemonic, no accelerator.
      EXPECT_EQ(want.label, item->GetItemLabel().utf8_string());
      EXPECT_EQ(want.help, item->GetHelp().utf8_string());
    }
  }
  EXPECT_FALSE(bar->IsChecked(ovTopFrame::ID_MENUITEM_MODE));
  EXPECT_EQ(10001, m_frame->GetStatusBar()->GetId());
  EXPECT_EQ(2, m_frame->GetStatusBar()->GetFieldsCount());
}

TEST_F(TopFrameTest, NotebookStartsWithTheLogoPageAlone) {
  wxNotebook* notebook = m_frame->GetNotebook();
  ASSERT_NE(nullptr, notebook);
  EXPECT_EQ(10003, notebook->GetId());
  EXPECT_TRUE(notebook->HasFlag(wxNB_BOTTOM));
  ASSERT_EQ(1u, notebook->GetPageCount());
  EXPECT_EQ("Wirrow", notebook->GetPageText(0).utf8_string());
  EXPECT_EQ(0, notebook->GetSelection());
  EXPECT_EQ(10014, notebook->GetPage(0)->GetId());
  EXPECT_EQ(0, m_frame->GetConnectCount());

  wxStaticBitmap* logo = wxDynamicCast(notebook->GetPage(0)->FindWindow(wxID_STATIC), wxStaticBitmap);
  ASSERT_NE(nullptr, logo);
  EXPECT_EQ(wxSize(420, 300), logo->GetBitmap().GetSize());
  EXPECT_FALSE(logo->GetBitmap().ConvertToImage().HasAlpha());
}

TEST_F(TopFrameTest, PicturesAreFoundByTheirNamesOnly) {
  EXPECT_EQ(wxSize(420, 300), m_frame->GetBitmapResource("BMP_WIRROW_LOGO").GetSize());
  EXPECT_FALSE(m_frame->GetBitmapResource("bmp_wirrow_logo").IsOk());
  EXPECT_FALSE(m_frame->GetBitmapResource("ICON_WIRROW").IsOk());
  EXPECT_EQ(wxSize(32, 32), m_frame->GetIconResource("ICON_WIRROW").GetSize());
  EXPECT_FALSE(m_frame->GetIconResource("icon_wirrow").IsOk());
  EXPECT_FALSE(m_frame->GetIconResource("BMP_WIRROW_LOGO").IsOk());
  EXPECT_EQ(wxSize(45, 32), LoadResourceIcon("ICON_WIRROW").GetSize());
}

TEST_F(TopFrameTest, ServerIsAllowedOnlyWithoutCables) {
  const int mode = ovTopFrame::ID_MENUITEM_MODE;
  EXPECT_TRUE(UpdateAndIsEnabled(m_frame, mode));
  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_NEW);
  EXPECT_FALSE(UpdateAndIsEnabled(m_frame, mode));
  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_NEW);
  m_frame->GetNotebook()->DeletePage(2);
  EXPECT_FALSE(UpdateAndIsEnabled(m_frame, mode));
  m_frame->GetNotebook()->DeletePage(1);
  EXPECT_TRUE(UpdateAndIsEnabled(m_frame, mode));
}

TEST_F(TopFrameTest, ServerFlipsTheModeAndItsMark) {
  wxMenuBar* bar = m_frame->GetMenuBar();
  for (bool expect : {true, false, true}) {
    SendCommand(m_frame, ovTopFrame::ID_MENUITEM_MODE);
    UpdateAndIsEnabled(m_frame, ovTopFrame::ID_MENUITEM_MODE);
    EXPECT_EQ(expect, wxGetApp().GetServerMode());
    EXPECT_EQ(expect, bar->IsChecked(ovTopFrame::ID_MENUITEM_MODE));
  }
  // A mode set elsewhere (a preset) shows at the next update.
  wxGetApp().SetServerMode(false);
  UpdateAndIsEnabled(m_frame, ovTopFrame::ID_MENUITEM_MODE);
  EXPECT_FALSE(bar->IsChecked(ovTopFrame::ID_MENUITEM_MODE));
}

// The two check items kept in the user's settings, each with the switch that turns it on for one run.
TEST_F(TopFrameTest, SettingItemsFlipTheSettingKeepItForTheNextStartAndShowIt) {
  WirrowApp& app = wxGetApp();
  const struct {
    const char* what;
    int id;
    const char* key;
    const char* option;
    std::function<bool()> get;
    std::function<void(bool)> set;
  } kItems[] = {
      {"Reconnect automatically", ovTopFrame::ID_MENUITEM_RECONNECT, "/Connection/Reconnect", "-reconnect",
       [&] { return app.GetReconnect(); }, [&](bool on) { app.SetReconnect(on); }},
      {"Announce cables on the network", ovTopFrame::ID_MENUITEM_ANNOUNCE, "/Connection/Announce", "-announce",
       [&] { return app.GetAnnounce(); }, [&](bool on) { app.SetAnnounce(on); }},
  };
  for (const auto& item : kItems) {
    SCOPED_TRACE(item.what);
    const int id = item.id;
    wxMenuBar* bar = m_frame->GetMenuBar();
    wxConfigBase* settings = wxConfigBase::Get();
    ASSERT_NE(nullptr, settings);
    EXPECT_FALSE(bar->IsChecked(id));
    for (bool expect : {true, false}) {
      SCOPED_TRACE(expect);
      SendCommand(m_frame, id);
      EXPECT_EQ(expect, item.get());
      EXPECT_TRUE(UpdateAndIsEnabled(m_frame, id));
      EXPECT_EQ(expect, bar->IsChecked(id));
      // Kept: the next start reads it back.
      item.set(false);
      app.ReadSettings();
      EXPECT_EQ(expect, item.get());
    }
    // The switch turns it on whatever the settings hold, and a window shows it from the start.
    wxArrayString args;
    args.push_back(item.option);
    app.ParseCommandLine(args);
    app.ReadSettings();
    EXPECT_TRUE(item.get());
    ovTopFrame* other = MakeTopFrame();
    EXPECT_TRUE(other->GetMenuBar()->IsChecked(id));
    other->Destroy();
    DeletePendingWindows();
    // Given on the command line only, it is not written into the settings.
    EXPECT_FALSE(settings->ReadBool(item.key, true));
    ResetAppSettings();
    settings->DeleteEntry(item.key);
  }
}

TEST_F(TopFrameTest, CarryClockAndTransportIsKeptForTheNextStartAndReachesTheCableSettings) {
  const int id = ovTopFrame::ID_MENUITEM_CARRYCLOCK;
  WirrowApp& app = wxGetApp();
  wxMenuBar* bar = m_frame->GetMenuBar();
  wxConfigBase* settings = wxConfigBase::Get();
  ASSERT_NE(nullptr, settings);
  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_NEW);
  ovConnectionPage* page = wxDynamicCast(m_frame->GetNotebook()->GetPage(1), ovConnectionPage);
  ASSERT_NE(nullptr, page);
  EXPECT_FALSE(bar->IsChecked(id));
  for (bool expect : {true, false}) {
    SCOPED_TRACE(expect);
    SendCommand(m_frame, id);
    EXPECT_EQ(expect, app.GetCarryClock());
    EXPECT_TRUE(UpdateAndIsEnabled(m_frame, id));
    EXPECT_EQ(expect, bar->IsChecked(id));
    // The next cable started takes it.
    CableSettings cable;
    page->SetConnectionParameters(cable);
    EXPECT_EQ(expect, cable.carryClock);
    // Kept: the next start reads it back.
    app.SetCarryClock(false);
    app.ReadSettings();
    EXPECT_EQ(expect, app.GetCarryClock());
  }

  // -clock turns it on whatever the settings hold, and a window shows it from the start, without
  // writing it into the settings.
  wxArrayString args;
  args.push_back("-clock");
  app.ParseCommandLine(args);
  app.ReadSettings();
  EXPECT_TRUE(app.GetCarryClock());
  ovTopFrame* other = MakeTopFrame();
  EXPECT_TRUE(other->GetMenuBar()->IsChecked(id));
  other->Destroy();
  DeletePendingWindows();
  EXPECT_FALSE(settings->ReadBool("/Connection/CarryClock", true));
  ResetAppSettings();
}

// A setting turned on by its switch for this run stays out of the user's settings when the other
// check item of the Connection menu is ticked, which writes the settings.
TEST_F(TopFrameTest, TickingOneConnectionSettingNeverKeepsTheOtherThatASwitchTurnedOn) {
  const struct {
    const char* sw;
    const char* key;        // the switch's setting
    int otherItem;
    const char* otherKey;
  } kCases[] = {
      {"-clock", "/Connection/CarryClock", ovTopFrame::ID_MENUITEM_RECONNECT, "/Connection/Reconnect"},
      {"-reconnect", "/Connection/Reconnect", ovTopFrame::ID_MENUITEM_CARRYCLOCK, "/Connection/CarryClock"},
      {"-announce", "/Connection/Announce", ovTopFrame::ID_MENUITEM_RECONNECT, "/Connection/Reconnect"},
      {"-reconnect", "/Connection/Reconnect", ovTopFrame::ID_MENUITEM_ANNOUNCE, "/Connection/Announce"},
  };
  WirrowApp& app = wxGetApp();
  wxConfigBase* settings = wxConfigBase::Get();
  ASSERT_NE(nullptr, settings);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sw);
    ResetAppSettings();
    settings->Write(c.key, false);
    settings->Write(c.otherKey, false);
    wxArrayString args;
    args.push_back(c.sw);
    app.ParseCommandLine(args);
    app.ReadSettings();
    SendCommand(m_frame, c.otherItem);
    EXPECT_TRUE(settings->ReadBool(c.otherKey, false));
    EXPECT_FALSE(settings->ReadBool(c.key, true));
    // Still on for this run.
    const std::string key = c.key;
    EXPECT_TRUE(key == "/Connection/CarryClock" ? app.GetCarryClock()
                : key == "/Connection/Announce" ? app.GetAnnounce()
                                                : app.GetReconnect());
    SendCommand(m_frame, c.otherItem);
    EXPECT_FALSE(settings->ReadBool(c.otherKey, true));
  }
  ResetAppSettings();
}

TEST_F(TopFrameTest, CommandsWithoutRulesStayEnabled) {
  for (int id : {ovTopFrame::ID_MENUITEM_NEW, ovTopFrame::ID_MENUITEM_EXIT, ovTopFrame::ID_MENUITEM_LOAD,
                 ovTopFrame::ID_MENUITEM_SAVE, ovTopFrame::ID_MENUITEM_HELP, ovTopFrame::ID_MENUITEM_ABOUT}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(UpdateAndIsEnabled(m_frame, id));
  }
}

TEST_F(TopFrameTest, ExitClosesTheWindowWithItsCables) {
  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_NEW);
  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_NEW);
  wxWeakRef<wxWindow> page = m_frame->GetNotebook()->GetPage(1);

  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_EXIT);

  ASSERT_TRUE(m_frame);  // goes at idle time, as every top-level window does
  EXPECT_EQ(nullptr, m_frame->GetNotebook());
  EXPECT_FALSE(page);
  EXPECT_FALSE(m_frame->IsShown());
  EXPECT_TRUE(PumpUntil([&] {
    DeletePendingWindows();
    return !m_frame;
  }));
}

}  // namespace

namespace {

// The one wait of the cable commands lets the toolkit run, so that what the cables queue (their
// lines, their exit events) is handled inside it, and gives up once its bound has passed.
TEST_F(TopFrameTest, TheCableCommandsWaitRunsTheToolkitUntilItsConditionOrItsBound) {
  ovCableCommands commands(*m_frame);
  bool handled = false;
  m_frame->CallAfter([&] { handled = true; });
  EXPECT_TRUE(commands.WaitFor([&] { return handled; }, ovCableCommands::kStopBound));
  EXPECT_FALSE(commands.WaitFor([] { return false; },
                                {std::chrono::milliseconds(50), std::chrono::milliseconds(10)}));
}

}  // namespace
