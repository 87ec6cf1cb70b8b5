// What the program's log says about a connection: each step of a connect and a
// disconnect with its time, the proxy values before and after each write, a failed
// controller request with its method, route, status and body, a core that died with
// its status and last lines -- and never the page token or the controller secret.

#include <gtest/gtest.h>

#include <sstream>

#include "manager/vpn_manager.h"
#include "support/manager_fixture.h"
#include "support/temp_dir.h"
#include "util/log.h"
#include "util/paths.h"

namespace orlo {
namespace {

using namespace std::chrono_literals;
using testing::FakeController;
using testing::ManagerFixture;
using testing::waitUntil;

class LogLines : public ManagerFixture {
public:
    LogLines() { EXPECT_TRUE(log::open(logDir.file("logs"))); }
    ~LogLines() override {
        manager.reset();  // before the controller goes
        log::close();
    }

protected:
    std::string text() const { return log::readText(joinPath(logDir.file("logs"), log::kLogFileName)); }
    // The lines of the log holding `part`.
    std::vector<std::string> linesWith(const std::string& part) const {
        std::vector<std::string> found;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);)
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }
    bool hasLine(const std::string& part) const { return !linesWith(part).empty(); }
    void expectNoSecret() const {
        const std::string all = text();
        EXPECT_EQ(all.find(manager->authNonce()), std::string::npos) << "the page token is in the log";
        EXPECT_EQ(all.find(manager->controllerSecret()), std::string::npos) << "the controller secret is in the log";
    }

    testing::TempDir logDir;
    FakeController controller;
};

TEST_F(LogLines, AConnectAndADisconnectAreLoggedStepByStepWithTheProxyValuesAroundEachWrite) {
    placeCoreFile();
    platform.setSystemProxy(ProxySetting{regDword(1), regText("proxy.corp.example:8080"), regText("*.corp;<local>")});
    VPNManager& m = makeManagerFor(controller);
    ASSERT_TRUE(connectAndWait(m));
    m.Disconnect();

    for (const char* step : {"connect #1: mode rule, system proxy", "connect #1: data files ready (",
                             "connect #1: document written (", "connect #1: core started, pid ",
                             "connect #1: controller answered (", "connect #1: connected in ", "disconnect: started",
                             "disconnect: done in "})
        EXPECT_TRUE(hasLine(step)) << step << "\n" << text();
    EXPECT_TRUE(hasLine("system proxy: remembered the user's setting")) << text();
    EXPECT_TRUE(hasLine("system proxy on: before ProxyEnable=1 ProxyServer=\"proxy.corp.example:8080\" "
                        "ProxyOverride=\"*.corp;<local>\"; after ProxyEnable=1 ProxyServer=\"127.0.0.1:17890\" "
                        "ProxyOverride=(ours)"))
        << text();
    EXPECT_TRUE(hasLine("system proxy: the user's setting put back: before ProxyEnable=1 "
                        "ProxyServer=\"127.0.0.1:17890\" ProxyOverride=(ours); after ProxyEnable=1 "
                        "ProxyServer=\"proxy.corp.example:8080\""))
        << text();
    expectNoSecret();
}

TEST_F(LogLines, AFailedControllerRequestIsLoggedOnceAMinuteWithItsRouteStatusAndBody) {
    placeCoreFile();
    writeConfigFile(R"({"mode":"global"})");
    controller.setReply("PUT /proxies/GLOBAL", 400, R"({"message":"Selector update error: proxy not exist"})");
    VPNManager& m = makeManagerFor(controller);
    EXPECT_FALSE(connectAndWait(m));  // the GLOBAL selection fails twice: the connect fails
    ASSERT_EQ(controller.linesFor("/proxies/GLOBAL").size(), 2u);

    const auto failures = linesWith("controller: PUT /proxies/GLOBAL answered 400: ");
    ASSERT_EQ(failures.size(), 1u) << "the same failure again within a minute is not repeated\n" << text();
    EXPECT_NE(failures[0].find(R"({"message":"Selector update error: proxy not exist"})"), std::string::npos);
    EXPECT_NE(failures[0].find(" WARN "), std::string::npos);
    EXPECT_TRUE(hasLine("connect #1 failed: ")) << text();
    expectNoSecret();
}

TEST_F(LogLines, ACoreThatDiesSaysItsStatusAndItsLastLinesButNoUsersAddress) {
    placeCoreFile();
    VPNManager& m = makeManagerFor(controller);
    ASSERT_TRUE(connectAndWait(m));
    testing::writeFile(dataFile("core.log"),
                       "level=info msg=\"[TCP] 127.0.0.1:50000 --> private.example:443 match GeoSite\"\n"
                       "level=fatal msg=\"Parse config error: rules[3] bad\"\n");
    book.lastFake()->exitByItself();
    ASSERT_TRUE(waitUntil([&] { return !m.Snapshot().IsConnected; }));
    ASSERT_TRUE(waitUntil([&] { return hasLine("core.log: level=fatal msg=\"Parse config error: rules[3] bad\""); }))
        << text();
    EXPECT_TRUE(hasLine("ended by itself, exit status unknown; its last lines:")) << text();
    EXPECT_FALSE(hasLine("private.example")) << "a connection's address reached the log";
    expectNoSecret();
}

}  // namespace
}  // namespace orlo
