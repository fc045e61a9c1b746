// EngineTestMain.cpp
// Entry of the engine test programs: the wx base library without a display, then GoogleTest.
#include <gtest/gtest.h>
#include <wx/init.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  wxInitializer wx;
  if (!wx.IsOk()) return 2;
  return RUN_ALL_TESTS();
}
