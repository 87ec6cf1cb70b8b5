#pragma once
// Facts about this run that only the shell knows (the window mode and why, the
// browser control's folders), kept for the diagnostics' system.txt. Any thread.

#include <string>
#include <utility>
#include <vector>

namespace orlo {

// Sets (or replaces) the fact `name`.
void setRunFact(const std::string& name, std::string value);
// Every fact, in the order they were first set.
std::vector<std::pair<std::string, std::string>> runFacts();

}  // namespace orlo
