// The diagnostics export: secrets taken out of the real shapes of the configuration
// file and the core's document, the zip read back as an unpacker reads it, the
// entries gathered from a run's files, and a failed write that leaves nothing behind.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "manager/diagnostics.h"
#include "models/app_config.h"
#include "models/mihomo_yaml.h"
#include "models/redaction.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/zip_writer.h"

namespace orlo {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

struct RedactionCase {
    const char* shape;
    std::string input;
    std::vector<std::string> gone;  // secrets that must not survive
    std::vector<std::string> kept;  // what a helper needs, which must
};

void expectRedacted(const RedactionCase& c, const std::string& out) {
    SCOPED_TRACE(std::string(c.shape) + "\n" + out);
    for (const std::string& secret : c.gone) EXPECT_EQ(out.find(secret), std::string::npos) << "left in: " << secret;
    for (const std::string& text : c.kept) EXPECT_NE(out.find(text), std::string::npos) << "lost: " << text;
    EXPECT_NE(out.find(kRedacted), std::string::npos);
}

TEST(Redaction, TheConfigurationFileInItsRealShapesKeepsNoSecret) {
    const RedactionCase cases[] = {
        {"the file as the program saves it",
         readFile(std::string(ORLO_TEST_DATA_DIR) + "/config/saved_with_rules.json"),
         {"1b671a64-40d5-491e-99b0-da01ff1f3341", "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", "6ba85179e30d4fc2",
          "a=1", "b=2", "/api/quota"},
         {"\"serverIP\": \"203.0.113.7\"", "\"sni\": \"www.example.com\"", "\"mode\": \"global\"", "中文.example",
          "http://192.0.2.10:38422"}},
        {"names in another case, URLs with credentials, nested and unknown members",
         R"({"UUID": "planted-uuid-1234", "Short_Id": "planted-short-99", "PUBLICKEY": "planted-public-key",
             "quotaUrl": "https://alice:pw-planted-7@quota.example:8443/sub/TOKEN-planted-3?key=qk-planted#frag-planted",
             "apiBaseURL": "http://10.1.2.3:38422",
             "extra": {"nested": {"password": "hunter2-planted", "deeper": [{"token": "tok-planted-1"}, {"secret": 987654321}]},
                       "list": ["https://u-planted:p-planted@h.example/x"], "Authorization": {"bearer": "bearer-planted"}},
             "serverPort": 8443, "customRules": [{"pattern": "keep.example", "action": "DIRECT"}]})",
         {"planted-uuid-1234", "planted-short-99", "planted-public-key", "alice", "pw-planted-7", "TOKEN-planted-3",
          "qk-planted", "frag-planted", "hunter2-planted", "tok-planted-1", "987654321", "u-planted", "p-planted",
          "bearer-planted"},
         {"https://***@quota.example:8443/***?***#***", "http://10.1.2.3:38422", "\"serverPort\": 8443",
          "keep.example", "h.example"}},
    };
    for (const RedactionCase& c : cases) {
        const std::string out = redactConfigJson(c.input);
        expectRedacted(c, out);
        EXPECT_FALSE(nlohmann::json::parse(out, nullptr, false).is_discarded()) << "no longer JSON:\n" << out;
    }
    // A file that is not JSON cannot be searched: none of it goes out.
    const std::string broken = redactConfigJson(R"({"uuid": "broken-planted-uuid", )");
    EXPECT_EQ(broken.find("broken-planted-uuid"), std::string::npos) << broken;
    EXPECT_NE(broken.find("not valid JSON"), std::string::npos) << broken;
}

TEST(Redaction, TheCoresDocumentInItsRealShapesKeepsNoSecret) {
    AppConfig config = DefaultAppConfig();
    config.ServerIP = "127.0.0.1";  // the primary address: the extra proxies with their password are written
    config.ServerPort = 443;
    config.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
    config.PublicKey = "-NXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI_T4E7RoLJS0";
    config.ShortID = "6ba85179e30d4fc2";
    const std::string rendered = BuildMihomoYAML(config, "3f9a1c0d5e7b2468ace013579bdf8642");
    ASSERT_NE(rendered.find("password: "), std::string::npos) << "the document no longer has the shape tested";

    const RedactionCase cases[] = {
        {"the document as the program renders it", rendered,
         {config.UUID, config.PublicKey, config.ShortID, "3f9a1c0d5e7b2468ace013579bdf8642"},
         {"external-controller: 127.0.0.1:19090", "name: \"CloudCone-LA\"", "type: vless", "MATCH,PROXY",
          "- \"*.lan\"", "listen: 127.0.0.1:1053", "http://www.gstatic.com/***"}},
        {"flow mappings, blocks under a secret name, headers, lists, URLs with credentials",
         "secret: \"quoted-secret-1\"\n"
         "proxies:\n"
         "  - {name: s5, type: socks5, server: 198.51.100.4, port: 1080, username: flow-user-2, password: \"flow-pass-3\"}\n"
         "  - name: hy\n"
         "    password: |\n"
         "      block-secret-line-4\n"
         "    ws-opts:\n"
         "      path: /ws\n"
         "      headers:\n"
         "        Authorization: Bearer header-token-5\n"
         "        Host: cdn.example\n"
         "    server: 198.51.100.5\n"
         "auth:\n"
         "  - \"alice:list-pass-6\"\n"
         "  - bob:list-pass-7\n"
         "private-key:\n"
         "  nested: deep-secret-8\n"
         "dns:\n"
         "  nameserver:\n"
         "    - https://doh-user:doh-pass-9@dns.example/dns-query?token=q-token-10\n"
         "  fallback: [tls://1.1.1.1:853, \"https://x-user:x-pass-11@dns2.example\"]\r\n"
         "# a comment with password: not-a-secret-kept\n",
         {"quoted-secret-1", "flow-user-2", "flow-pass-3", "block-secret-line-4", "header-token-5", "list-pass-6",
          "list-pass-7", "deep-secret-8", "doh-user", "doh-pass-9", "q-token-10", "x-pass-11"},
         {"name: s5", "server: 198.51.100.4", "server: 198.51.100.5", "Host: cdn.example", "path: /ws",
          "https://***@dns.example/***?***", "tls://1.1.1.1:853", "https://***@dns2.example", "nameserver:"}},
    };
    for (const RedactionCase& c : cases) {
        const std::string out = redactCoreDocument(c.input);
        expectRedacted(c, out);
        EXPECT_EQ(lineCount(out), lineCount(c.input)) << "lines were added or lost:\n" << out;
    }
}

TEST(Redaction, UrlsKeepSchemeHostAndPortOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:pass@host.example:8443/path/token?query=1#frag", "https://***@host.example:8443/***?***#***"},
        {"http://192.0.2.10:38422", "http://192.0.2.10:38422"},
        {"http://192.0.2.10:38422/", "http://192.0.2.10:38422/"},
        {"socks5://u@[2001:db8::1]:1080", "socks5://***@[2001:db8::1]:1080"},
        {"http://h.example?x=1", "http://h.example?***"},
        {"not a url", "not a url"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(redactUrl(in), want) << in;
    EXPECT_EQ(redactUrlsIn("see https://a:b@c.example/d and ftp://e.example/f."),
              "see https://***@c.example/*** and ftp://e.example/***");
    EXPECT_EQ(redactUrlsIn("://user:pw@h"), "://***@h");
}

TEST(Redaction, KnownSecretsAreMaskedInTextAndInBinaryWithoutMovingBytes) {
    const std::vector<std::string> secrets = {"0123456789abcdef", "short", ""};
    std::string text = "token=0123456789abcdef and again 0123456789abcdef; short stays";
    maskSecrets(text, secrets);
    EXPECT_EQ(text, "token=*** and again ***; short stays");

    std::string binary("MDMP\0\x01", 6);
    binary += "0123456789abcdef";
    for (char c : std::string("0123456789abcdef")) binary += std::string{c, '\0'};
    const std::size_t size = binary.size();
    maskSecretsInPlace(binary, secrets);
    EXPECT_EQ(binary.size(), size);
    EXPECT_EQ(binary.substr(0, 6), std::string("MDMP\0\x01", 6));
    EXPECT_EQ(binary.substr(6, 16), std::string(16, '*'));
    for (std::size_t i = 22; i < size; i += 2) EXPECT_EQ(binary.substr(i, 2), std::string("*\0", 2)) << i;
}

TEST(Zip, WhatIsWrittenReadsBackWithEveryCheckAnUnpackerMakes) {
    std::string random;
    std::uint32_t x = 12345;
    for (int i = 0; i < 70000; ++i) random += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    const std::vector<ZipEntry> entries = {
        {"OrloVPN.log", std::string(200000, 'a') + "tail\n"},  // deflates well
        {"crash/OrloVPN-20250101-120000.dmp", random},          // does not: stored
        {"empty.txt", ""},
        {"system.txt", "中文 text\n"},
    };
    std::string error;
    const std::string zip = buildZip(entries, ZipTime{2025, 1, 2, 3, 4, 6}, error);
    ASSERT_EQ(error, "");
    EXPECT_LT(zip.size(), 80000u);
    const auto back = testing::readZip(zip, error);
    ASSERT_TRUE(back) << error;
    ASSERT_EQ(back->size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ((*back)[i].name, entries[i].name);
        EXPECT_EQ((*back)[i].bytes, entries[i].bytes) << entries[i].name;
    }
    EXPECT_EQ((*back)[0].method, 8);
    EXPECT_EQ((*back)[1].method, 0);
}

// A run's files with secrets planted where a careless export would pick them up.
struct RunFiles {
    TempDir dir;
    const std::string token = "aaaabbbbccccddddeeeeffff00001111";
    const std::string secret = "99998888777766665555444433332222";
    DiagnosticsSources sources() {
        DiagnosticsSources s;
        s.logFile = "";
        s.coreLog = dir.file("core.log");
        s.configFile = dir.file("app_config.json");
        s.coreDocument = dir.file("config.yaml");
        s.crashFolder = dir.file("crash");
        s.systemText = "Orlo VPN diagnostics\n";
        s.secrets = {token, secret, "planted-uuid-0001"};
        return s;
    }
    RunFiles() {
        std::string core = "first line cut away\n";
        while (core.size() < kCoreLogTail + 100) core += "level=info msg=\"a line of the core\"\n";
        core += "level=error msg=\"controller secret " + secret + " echoed\"\n";
        writeFile(dir.file("core.log"), core);
        writeFile(dir.file("app_config.json"), R"({"uuid": "planted-uuid-0001", "mode": "rule"})");
        writeFile(dir.file("config.yaml"), "secret: " + secret + "\nmode: rule\n");
        std::filesystem::create_directories(fsPath(dir.file("crash")));
        writeFile(dir.file("crash") + "/OrloVPN-20240101-000000.dmp", "MDMP old");
        writeFile(dir.file("crash") + "/OrloVPN-20250101-000000.dmp", "MDMP token " + token);
        std::filesystem::last_write_time(fsPath(dir.file("crash") + "/OrloVPN-20240101-000000.dmp"),
                                         std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
    }
};

TEST(Diagnostics, EntriesHoldTheRunsFilesWithNoSecretAndTheCoreLogsTailFromALinesStart) {
    RunFiles run;
    const std::vector<ZipEntry> entries = diagnosticsEntries(run.sources());
    std::vector<std::string> names;
    for (const ZipEntry& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"core.log", "app_config.json", "config.yaml",
                                               "crash/OrloVPN-20250101-000000.dmp", "system.txt"}));
    for (const ZipEntry& e : entries) {
        SCOPED_TRACE(e.name);
        for (const std::string& secret : run.sources().secrets) EXPECT_EQ(e.bytes.find(secret), std::string::npos);
    }
    const std::string& core = entries[0].bytes;
    EXPECT_LE(core.size(), kCoreLogTail);
    EXPECT_EQ(core.rfind("level=", 0), 0u) << "the tail starts inside a line";
    EXPECT_NE(core.find("controller secret *** echoed"), std::string::npos);
    EXPECT_EQ(entries[3].bytes.size(), std::string("MDMP token ").size() + run.token.size()) << "the dump moved";
}

TEST(Diagnostics, AFailedWriteLeavesNoZipBehindAndSaysWhyInChinese) {
    TempDir dir;
    const std::vector<ZipEntry> entries = {{"system.txt", "x"}};
    const ZipTime time{2025, 3, 4, 5, 6, 7};
    for (const AtomicWriteFault fault : {AtomicWriteFault::midWrite, AtomicWriteFault::flush, AtomicWriteFault::replace}) {
        setAtomicWriteFaultForTesting(fault);
        const DiagnosticsResult result = writeDiagnosticsZip(entries, dir.path(), time);
        setAtomicWriteFaultForTesting(AtomicWriteFault::none);
        EXPECT_EQ(result.path, "");
        EXPECT_EQ(result.error.rfind("导出诊断信息失败：", 0), 0u) << result.error;
        EXPECT_TRUE(std::filesystem::is_empty(fsPath(dir.path()))) << "something was left in the folder";
    }
    const DiagnosticsResult missing = writeDiagnosticsZip(entries, dir.file("no/such/folder"), time);
    EXPECT_EQ(missing.path, "");
    EXPECT_FALSE(missing.error.empty());
    EXPECT_EQ(writeDiagnosticsZip(entries, "", time).error, "找不到下载文件夹，无法导出诊断信息");

    const DiagnosticsResult first = writeDiagnosticsZip(entries, dir.path(), time);
    const DiagnosticsResult second = writeDiagnosticsZip(entries, dir.path(), time);
    EXPECT_EQ(first.path, joinPath(dir.path(), "OrloVPN-diagnostics-20250304-050607.zip"));
    EXPECT_EQ(second.path, joinPath(dir.path(), "OrloVPN-diagnostics-20250304-050607-2.zip"));
    std::string error;
    EXPECT_TRUE(testing::readZip(readFile(first.path), error)) << error;
}

}  // namespace
}  // namespace orlo
