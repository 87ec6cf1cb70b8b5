#pragma once
// Where the browser controls keep their profiles: the web view's user data folder and
// the app-window browser's profile. Both are caches of our own loopback page, so they
// live in the user's local application data (%LOCALAPPDATA%\OrloVPN), never in the
// roaming profile with the settings: a roaming profile or a redirected AppData would
// copy a Chromium cache at every log-off or keep it on a network share, where the
// runtime's user data folder must not be.

#include <string>

namespace orlo::win {

struct BrowserDataFolders {
    std::string webView;    // ...\OrloVPN\webview2
    std::string appWindow;  // ...\OrloVPN\browser
};

// The folders under `localAppData` + "OrloVPN"; under the data folder (the place they
// had before) when `localAppData` is empty.
BrowserDataFolders browserDataFolders(const std::string& localAppData, const std::string& dataDir);

// The program's own log folder: `localAppData` + "OrloVPN\logs", kept out of the
// roaming profile as the browser data is; the data folder's "logs" when
// `localAppData` is empty.
std::string logFolder(const std::string& localAppData, const std::string& dataDir);

// The value of the environment variable LocalAppData; empty when unset.
std::string localAppDataFolder();

// Removes "webview2" and "browser" from the data folder, where earlier versions kept
// them, when they are there and the folders now in use are elsewhere. A file that
// cannot be deleted (a browser of an earlier run still holding it) is left for the
// next start. Links inside are removed, never followed. On a redirected AppData this
// can take many seconds: the program runs it on a worker once its window is up.
void removeOldBrowserData(const std::string& dataDir, const BrowserDataFolders& inUse);

// Deletes the folder `path` with everything in it; a link (junction or symbolic link)
// is removed itself, its target left alone. Read-only files are deleted as well.
// True when nothing is left.
bool removeFolderTree(const std::wstring& path);

}  // namespace orlo::win
