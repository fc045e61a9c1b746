// ovCableLights.h
// The activity lights of the cable tabs: their pictures, and a page's light shown on its tab.
#pragma once

class wxImageList;
class wxWindow;

struct ovCableLights {
  // A cable's light, as its tab shows it: the index of its picture in the list that Make returns.
  enum Light {
    LIGHT_NOT_UP = 0,        // idle, or running without a connection
    LIGHT_CONNECTED = 1,     // connected, nothing moved since the last refresh
    LIGHT_FORWARDED = 2,     // traffic forwarded since the last refresh
    LIGHT_RECEIVED = 3,      // traffic received since the last refresh
    LIGHT_COUNT
  };
  // GUI thread. The lights' pictures, in the order of Light, for the notebook to own.
  static wxImageList* Make();
  // GUI thread. Shows `light` on the tab of `page`; nothing when its parent is no notebook with
  // pictures, or the tab shows it already.
  static void Show(wxWindow* page, Light light);
};
