// ovAbout.cpp
// (Placeholder.)
