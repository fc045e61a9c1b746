// ovResources.cpp
// The pictures built into the program, looked up by name.
#include "shell/ovResources.h"

#include <wx/image.h>
#include <wx/mstream.h>

#include "platform/EmbeddedResources.h"

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

wxBitmap LoadResourceBitmap(const wxString& name) {
  size_t size = 0;
  const unsigned char* data = FindEmbeddedResource(name.utf8_str(), &size);
  if (!data) return wxNullBitmap;
  // The stream reads the built-in bytes in place and neither copies nor frees them.
  wxMemoryInputStream stream(data, size);
  wxImage image(stream, wxBITMAP_TYPE_PNG);
  // Bytes that fail to decode as PNG end like an unknown name: the caller gets a null bitmap.
  if (!image.IsOk()) return wxNullBitmap;
  return wxBitmap(image);
}

wxIcon LoadResourceIcon(const wxString& name) {
  const wxBitmap bitmap = LoadResourceBitmap(name);
  wxIcon icon;
  // Without a picture the icon stays as default-constructed, so callers can test it with IsOk().
  if (bitmap.IsOk()) icon.CopyFromBitmap(bitmap);
  return icon;
}
