// ovResources.h
// The pictures built into the program, looked up by name.
#pragma once
#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/string.h>

// GUI thread, after the PNG handler is registered. The picture built into the program under that name
// (a file of resources/ without its extension); a null bitmap or icon when there is none.
wxBitmap LoadResourceBitmap(const wxString& name);
wxIcon LoadResourceIcon(const wxString& name);
