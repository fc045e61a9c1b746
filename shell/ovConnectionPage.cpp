// ovConnectionPage.cpp
// (Placeholder.)
