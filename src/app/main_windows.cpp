// PLACEHOLDER until the Windows shell lands: keeps the build linking.
#include <windows.h>
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return 0; }
