// PLACEHOLDER until quota polling lands: keeps the build linking.
#include "manager/vpn_manager.h"
namespace orlo {
void VPNManager::RefreshQuota() {}
void VPNManager::quotaLoop() {}
}  // namespace orlo
