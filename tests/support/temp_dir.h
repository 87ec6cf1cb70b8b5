#pragma once
// A fresh folder under the system's temporary folder, removed with everything in
// it when the object goes out of scope.

#include <filesystem>
#include <string>

namespace orlo::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder as UTF-8 text in the program's own path form.
    const std::string& path() const { return path_; }
    // path() joined with `name`.
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// Whole-file helpers for tests.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);

}  // namespace orlo::testing
