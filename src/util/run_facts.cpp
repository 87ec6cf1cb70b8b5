#include "util/run_facts.h"

#include <mutex>

namespace orlo {
namespace {

struct Facts {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> list;
};

Facts& facts() {
    // Never destroyed: a thread may set one while the program's statics go.
    static Facts* const f = new Facts;
    return *f;
}

}  // namespace

void setRunFact(const std::string& name, std::string value) {
    Facts& f = facts();
    std::lock_guard lock(f.mu);
    for (auto& [key, text] : f.list) {
        if (key == name) {
            text = std::move(value);
            return;
        }
    }
    f.list.emplace_back(name, std::move(value));
}

std::vector<std::pair<std::string, std::string>> runFacts() {
    Facts& f = facts();
    std::lock_guard lock(f.mu);
    return f.list;
}

}  // namespace orlo
