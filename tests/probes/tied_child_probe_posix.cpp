// A program that starts one child the way the program starts its core
// (ProcessSpec::endWithProgram), from a thread that ends right after, and then waits
// to be killed. tests/unit/core_ends_with_program_posix_test.cpp kills it and looks
// whether the child went with it.
//
//   orlo_tied_child_probe PIDFILE PROGRAM [ARG...]
//
// Writes the child's pid to PIDFILE (whole: written beside it, then renamed) once the
// starting thread has ended. Status 2 for bad use, 3 when the child cannot start.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: orlo_tied_child_probe PIDFILE PROGRAM [ARG...]\n");
        return 2;
    }
    orlo::ProcessSpec spec;
    spec.path = argv[2];
    for (int i = 3; i < argc; ++i) spec.args.push_back(argv[i]);
    spec.endWithProgram = true;
    std::unique_ptr<orlo::ChildProcess> child;
    std::string error;
    // As a connect worker does: the thread that starts the child ends soon after.
    std::thread([&] { child = orlo::startHiddenProcess(spec, error); }).join();
    if (!child) {
        std::fprintf(stderr, "orlo_tied_child_probe: %s\n", error.c_str());
        return 3;
    }
    // The pid, from /proc: the process whose parent this one is (its one child).
    std::string pid;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const auto close = text.rfind(')');  // the name may hold blanks and parentheses
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        long parent = 0;
        if (rest >> state >> parent && parent == getpid()) pid = entry.path().filename().string();
    }
    const std::string file = argv[1];
    {
        std::ofstream out(file + ".part");
        out << pid << "\n";
    }
    std::rename((file + ".part").c_str(), file.c_str());
    for (;;) pause();
}
