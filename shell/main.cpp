// main.cpp
// The program's entry: the toolkit creates the one WirrowApp and runs it.
#include "shell/wirrow.h"

wxIMPLEMENT_APP(WirrowApp);
