// FaultTestMain.cpp
// Entry of the fault test program: a peer process when started as one, the tests otherwise.
#include <gtest/gtest.h>
#include <wx/init.h>

#include "PeerProcess.h"

int main(int argc, char** argv) {
  int status = 0;
  if (RunAsPeer(argc, argv, &status)) return status;
  testing::InitGoogleTest(&argc, argv);
  wxInitializer wx;
  if (!wx.IsOk()) return 2;
  return RUN_ALL_TESTS();
}
