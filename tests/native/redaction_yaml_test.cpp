// The redacted core document is still the document: parsed back with a real YAML
// parser (yaml-cpp), it has the same keys, proxies, groups and rules as the rendered
// one, with "***" exactly where a secret stood.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>

#include "models/app_config.h"
#include "models/mihomo_yaml.h"
#include "models/redaction.h"

namespace orlo {
namespace {

// Whether two YAML trees are the same but for the values under the secret names,
// which must read "***" in `redacted`.
void expectSameButSecrets(const YAML::Node& rendered, const YAML::Node& redacted, const std::string& where) {
    SCOPED_TRACE(where);
    ASSERT_EQ(rendered.Type(), redacted.Type());
    if (rendered.IsMap()) {
        ASSERT_EQ(rendered.size(), redacted.size());
        for (const auto& member : rendered) {
            const std::string key = member.first.as<std::string>();
            const YAML::Node other = redacted[key];
            ASSERT_TRUE(other.IsDefined()) << key;
            if (secretMemberName(key)) {
                EXPECT_EQ(other.as<std::string>(), kRedacted) << key;
                EXPECT_NE(member.second.as<std::string>(), kRedacted) << key;
            } else {
                expectSameButSecrets(member.second, other, where + "." + key);
            }
        }
    } else if (rendered.IsSequence()) {
        ASSERT_EQ(rendered.size(), redacted.size());
        for (std::size_t i = 0; i < rendered.size(); ++i)
            expectSameButSecrets(rendered[i], redacted[i], where + "[" + std::to_string(i) + "]");
    } else if (rendered.IsScalar()) {
        const std::string text = rendered.as<std::string>();
        // A URL keeps its scheme, host and port; anything else is as it was.
        if (text.find("://") == std::string::npos) EXPECT_EQ(redacted.as<std::string>(), text);
        else EXPECT_EQ(redacted.as<std::string>(), redactUrl(text));
    }
}

TEST(RedactedDocument, ParsesToTheRenderedDocumentWithEverySecretReplaced) {
    for (const bool tun : {false, true}) {
        AppConfig config = DefaultAppConfig();
        config.ServerIP = "127.0.0.1";  // the primary address: the extra proxies, one with a password
        config.ServerPort = 443;
        config.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
        config.PublicKey = "-NXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI_T4E7RoLJS0";
        config.ShortID = "6ba85179e30d4fc2";
        config.TunEnabled = tun;
        config.CustomRules = {{"secret.example", "PROXY"}, {"10.0.0.0/8", "DIRECT"}};
        const std::string rendered = BuildMihomoYAML(config, "3f9a1c0d5e7b2468ace013579bdf8642");
        const std::string redacted = redactCoreDocument(rendered);
        expectSameButSecrets(YAML::Load(rendered), YAML::Load(redacted), tun ? "tun" : "system proxy");
    }
}

}  // namespace
}  // namespace orlo
