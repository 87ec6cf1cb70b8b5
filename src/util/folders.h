#pragma once
// Creating a folder together with any missing parents.

#include <string>

namespace orlo {

// Creates `path` and every missing parent folder. New folders get the POSIX
// permission `mode` (less the process's umask); Windows ignores it. An existing
// folder is success. Returns an empty string on success, else a description.
std::string createFolders(const std::string& path, int mode);

}  // namespace orlo
