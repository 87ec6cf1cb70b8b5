/*
 * Builds the start-failure message, adding the full-width brackets only for a non-empty detail.
 */
#include "util/start_failure.h"

namespace orlo {

std::string startFailureText(std::string_view detail) {
    std::string text = "Orlo VPN 无法启动：本地控制服务未能启动";
    if (!detail.empty()) text.append("（").append(detail).append("）");
    return text;
}

}  // namespace orlo
