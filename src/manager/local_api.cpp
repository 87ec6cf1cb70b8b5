// PLACEHOLDER until the local control API lands: keeps the build linking.
#include "manager/vpn_manager.h"
namespace orlo {
VPNManager::LocalUI VPNManager::StartLocalUI(const QuitFn&) { return {"", "not implemented"}; }
}  // namespace orlo
