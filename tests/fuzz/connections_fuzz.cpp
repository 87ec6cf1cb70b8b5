// The recent-connections reply as the core (or anything else on its port) may send
// it. Properties of the rows:
//   - at most 20, each with a non-empty host free of surrounding white space, no
//     host twice;
//   - the list the connections route writes is a JSON array that reads back to the
//     same rows.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "manager/controller_replies.h"
#include "manager/manager_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orlo;
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::vector<ConnectionItem> rows = connectionRows(body);
    const std::string where = "\nreply: " + fuzz::printable(body);

    FUZZ_CHECK(rows.size() <= 20, std::to_string(rows.size()) + " rows" + where);
    std::set<std::string> hosts;
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    for (const ConnectionItem& row : rows) {
        FUZZ_CHECK(!row.Host.empty(), "a row without host" + where);
        FUZZ_CHECK(kSpace.find(row.Host.front()) == std::string_view::npos &&
                       kSpace.find(row.Host.back()) == std::string_view::npos,
                   "a host with white space around it: " + fuzz::printable(row.Host) + where);
        FUZZ_CHECK(hosts.insert(row.Host).second, "a host twice: " + fuzz::printable(row.Host) + where);
    }

    const std::string written = EncodeConnectionItems(rows);
    FUZZ_CHECK(nlohmann::json::accept(written), "the list is not JSON: " + fuzz::printable(written) + where);
    const nlohmann::json list = nlohmann::json::parse(written);
    FUZZ_CHECK(list.is_array() && list.size() == rows.size(), "the list lost rows" + where);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& item = list[i];
        FUZZ_CHECK(item.size() == 3 && item["host"] == rows[i].Host && item["rule"] == rows[i].Rule &&
                       item["chain"] == rows[i].Chain,
                   "row " + std::to_string(i) + " does not read back: " + fuzz::printable(item.dump()) + where);
    }
    return 0;
}
