#pragma once
// Resource ids shared by the program's resource script (src/app/orlovpn.rc) and the
// code that loads them. Plain macros: the resource compiler reads this file too.

// The application icon: the one icon group the executable carries, used by the
// window class of the main window and by the tray icon.
#define ORLO_IDI_APP 1
