// ovCableLights.cpp
// The activity lights of the cable tabs: their pictures, and a page's light shown on its tab.
#include "shell/ovCableLights.h"

#include <cmath>

#include <wx/image.h>
#include <wx/imaglist.h>
#include <wx/notebook.h>

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

wxImageList* ovCableLights::Make() {
  // Small lamps, one per Light, in its order: a hollow grey ring for a cable that
  // is not up, a dim green lamp for one connected and quiet, a bright green one while it forwards
  // and a bright blue one while it receives, so that the direction shows without reading a label.
  const int kSize = 12;
  const struct {
    wxColour fill, edge;
  } kLights[LIGHT_COUNT] = {
      {wxNullColour, wxColour(128, 128, 128)},
      {wxColour(40, 110, 40), wxColour(20, 70, 20)},
      {wxColour(60, 230, 60), wxColour(20, 120, 20)},
      {wxColour(70, 150, 255), wxColour(20, 60, 160)},
  };
  wxImageList* lights = new wxImageList(kSize, kSize, false, LIGHT_COUNT);
  // Drawn pixel by pixel with an alpha channel: a toolkit's drawing context may smooth the edges
  // into a mask colour, which then shows as a fringe around the lamp.
  const double centre = (kSize - 1) / 2.0, outer = kSize / 2.0 - 0.5, ring = outer - 1.6;
  for (const auto& light : kLights) {
    wxImage image(kSize, kSize);
    image.InitAlpha();
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const double d = std::hypot(x - centre, y - centre);
        const bool edge = d > ring && d <= outer;
        const bool inside = d <= ring && light.fill.IsOk();
        const wxColour& c = edge ? light.edge : light.fill;
        if (edge || inside) image.SetRGB(x, y, c.Red(), c.Green(), c.Blue());
        image.SetAlpha(x, y, edge || inside ? 255 : 0);
      }
    }
    lights->Add(wxBitmap(image));
  }
  return lights;
}

void ovCableLights::Show(wxWindow* page, Light light) {
  wxNotebook* book = wxDynamicCast(page->GetParent(), wxNotebook);
  if (!book || !book->GetImageList()) return;
  const int at = book->FindPage(page);
  if (at != wxNOT_FOUND && book->GetPageImage(at) != light) book->SetPageImage(at, light);
}
