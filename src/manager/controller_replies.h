#pragma once
// Readers of the core controller's replies that the manager keeps: the recent
// connections list and one line of the live traffic stream. Pure; they never fail,
// whatever the core (or something else on its port) sends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manager/manager_state.h"

namespace orlo {

// `s` without the ASCII white space around it, as the core's texts are compared.
std::string trimSpace(std::string_view s);

// The rows of a connections reply: keyed by host (else destination IP) without
// surrounding white space, de-duplicated by key, in the core's order, at most 20.
// An unreadable body gives no rows.
std::vector<ConnectionItem> connectionRows(const std::string& body);

// "up" and "down" of one traffic line (an absent member counts as 0); nothing when
// the line is not a JSON object.
std::optional<std::pair<std::int64_t, std::int64_t>> readTrafficLine(std::string_view line);

}  // namespace orlo
