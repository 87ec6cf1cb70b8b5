#pragma once
// What the diagnostics need of Windows: the system's version, the facts for
// system.txt, the folder the export goes into, and Explorer at a folder or a file.

#include <string>
#include <utility>
#include <vector>

namespace orlo::win {

// "10.0.22631.2861 (23H2)": major, minor, build and update revision, with the
// release's display name when the registry has one.
std::string windowsVersionText();

// For system.txt: the Windows version, the program's Run and RunOnce values, the
// installed WebView2 runtime.
std::vector<std::pair<std::string, std::string>> windowsSystemFacts();

// The user's Downloads folder (SHGetKnownFolderPath), else the desktop; empty when
// neither is known.
std::string exportFolder();

// Explorer at `folder` / at `file`'s folder with the file selected. Explorer started
// with a window of its own, as the user starts it (not hidden). False when it could
// not be started.
bool openInExplorer(const std::string& folder);
bool selectInExplorer(const std::string& file);

}  // namespace orlo::win
