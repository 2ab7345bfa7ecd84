// The window's icons at every size of the program's icon set.
#pragma once

#include <gtk/gtk.h>

namespace talvo::app {

// Gives `window` every size of the icon set. Decoding the larger images takes longer than the
// rest of the window's creation, so it happens on a worker thread and the icons reach the window
// on the main thread when they are ready; until then the window carries the default icon.
void give_icon_set(GtkWindow* window);

}  // namespace talvo::app
