// ovTopFrame.cpp
// (Placeholder.)
