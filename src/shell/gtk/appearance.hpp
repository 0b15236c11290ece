#pragma once
// The desktop's light or dark preference, for the pages' colour-scheme query.

namespace nelvo::shell::gtk {

// Reads the appearance portal's colour scheme now and on every change and sets
// GTK's prefer-dark setting from it (1 dark, 2 light, 0 GTK's own choice).
// Without a session bus or a portal nothing changes. Main thread, once.
void follow_appearance_portal();

}  // namespace nelvo::shell::gtk
