// ovFiguresText.h
// A cable's figures as the user reads them: its page's two lines and the summary at its end.
#pragma once
#include <wx/string.h>

#include "engine/CableFigures.h"

// Any thread; pure.
// "Forwarded 1,234 messages (5,678 bytes), dropped 0", or "Received 1,234 messages (5,678
// bytes)" at a receiving end.
wxString CableSummaryLine(const CableFigures& figures);
// The figures' text as the page shows it: the state on one line, the counts on the next.
wxString CableFiguresText(const CableFigures& figures);
