// PLACEHOLDER until the controller client lands: keeps the build linking.
#include "manager/vpn_manager.h"
namespace orlo {
std::string VPNManager::waitForController() { return "not implemented"; }
std::string VPNManager::setGlobalProxySelection() { return "not implemented"; }
void VPNManager::SwitchMode(const std::string&) {}
void VPNManager::ReloadRules() {}
void VPNManager::TestLatency() {}
std::vector<ConnectionItem> VPNManager::FetchConnections() { return {}; }
void VPNManager::startTrafficStream() {}
}  // namespace orlo
