// The baseline of the watcher's idle cost (bench/windows_idle_bench.py): the least a
// process can be that waits for another to end. One thread waiting on one process
// handle, nothing else; built with OrloVPN.exe's own compile and link settings and
// resources, so the runtime's start-up and the image's own pages are on both sides.
//
//   wait_baseline   waits on its own process handle, which never signals while it runs

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    WaitForSingleObject(GetCurrentProcess(), INFINITE);
    return 0;
}
