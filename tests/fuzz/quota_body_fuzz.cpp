// The quota service's reply body: what the check lets through is stored and later
// embedded as it is in the page's state reply. Properties:
//   - the state reply is valid JSON whatever bytes are stored as the quota;
//   - a body the check lets through reaches the page as the same JSON value (its
//     "quota" member equals the body read on its own), and the check is stable
//     (what it returns passes it again unchanged);
//   - a body that is one JSON value (nothing else around it but white space) is
//     let through.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "manager/manager_state.h"
#include "manager/quota_body.h"

namespace orlo {
namespace {

nlohmann::json stateWith(std::string quota, const std::string& where) {
    ManagerState state;
    state.Mode = "rule";
    state.Quota = std::make_shared<const std::string>(std::move(quota));
    const std::string reply = EncodeManagerState(state);
    FUZZ_CHECK(nlohmann::json::accept(reply), "the state reply is not JSON: " + fuzz::printable(reply) + where);
    const nlohmann::json parsed = nlohmann::json::parse(reply);
    FUZZ_CHECK(parsed.is_object() && parsed.size() == 19, "the state reply lost members" + where);
    return parsed;
}

}  // namespace
}  // namespace orlo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orlo;
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string where = "\nbody: " + fuzz::printable(body);

    stateWith(body, where);  // unchecked bytes: the state still reads

    const std::optional<std::string> stored = embeddableJson(body);
    if (stored) {
        FUZZ_CHECK(embeddableJson(*stored) == stored, "the check is not stable" + where);
        const nlohmann::json state = stateWith(*stored, where);
        FUZZ_CHECK(state["quota"] == nlohmann::json::parse(*stored),
                   "the quota reached the page as " + fuzz::printable(state["quota"].dump()) + where);
    }
    // (nlohmann's reader skips a leading byte order mark and stops at a NUL byte.)
    const bool plainJson = nlohmann::json::accept(body) && body.substr(0, 3) != "\xEF\xBB\xBF" &&
                           body.find('\0') == std::string::npos;
    if (plainJson) FUZZ_CHECK(stored.has_value(), "a JSON body was refused" + where);
    return 0;
}
