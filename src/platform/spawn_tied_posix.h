#pragma once
// Starting a child that ends when this program ends, however it ends (a crash, a
// SIGKILL, an orderly exit): the child asks Linux for SIGKILL on its parent's death
// (PR_SET_PDEATHSIG) before it runs the program.
//
// Linux sends that signal when the *thread* that started the child ends, not the
// process, and the threads that start cores (the connect workers) end a moment later.
// So every such child is started by one launcher thread, which lives as long as any
// child it started lives (and so ends with the process if one does): an idle program
// keeps no thread for it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace orlo {

// Starts `path` with `args` (after the program name), standard input from `input`
// and standard output and error to `output` (-1: as this process has them), default
// signal handling and an empty signal mask. Returns 0 and sets `pid`, or an errno
// value (also when the program could not be executed).
int spawnTiedToProgram(const std::string& path, const std::vector<std::string>& args, int input, int output,
                       pid_t& pid);

// To be called once a child started by spawnTiedToProgram has been reaped: when none
// is left, the launcher thread may end without taking a child with it.
void tiedChildReaped();

}  // namespace orlo
