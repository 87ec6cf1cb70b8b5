#pragma once
// Taking the secrets out of what the diagnostics export hands to a helper: the
// configuration file, the core's rendered document, and any text or file that may
// hold a known secret by accident.
//
// What counts as a secret: the value of every member whose name speaks of one
// (password, secret, token, key, uuid, short id, auth..., credential, cookie, user
// name), at any depth, and, in every URL, whatever may carry a credential -- the user
// info, the path, the query and the fragment; the scheme, host and port stay. Each
// becomes "***". Names are matched without regard to case, "-" or "_".

#include <string>
#include <string_view>
#include <vector>

namespace orlo {

inline constexpr char kRedacted[] = "***";

// Whether a member of this name holds a secret ("uuid", "publicKey", "short-id",
// "Authorization", "obfs-password", ...).
bool secretMemberName(std::string_view name);

// A URL with the user info, path, query and fragment each replaced by "***"
// ("https://***@host:8443/***?***"); a text without "scheme://" is returned as is.
std::string redactUrl(std::string_view url);

// Every URL in a text, redacted as above.
std::string redactUrlsIn(std::string_view text);

// The configuration file (JSON, any shape) with every secret member's value, at any
// depth, replaced by "***", and every URL in the other strings redacted. A text that
// is not JSON gives a short note instead of its content (it cannot be told apart).
std::string redactConfigJson(std::string_view text);

// The core's document (YAML as the program renders it, block and flow style): a
// secret member's value, or the whole block under it, becomes "***"; URLs in any
// value or list item are redacted.
std::string redactCoreDocument(std::string_view text);

// Every occurrence of each of `secrets` in `text` replaced by "***". Secrets shorter
// than 6 characters are ignored (they would hit ordinary text).
void maskSecrets(std::string& text, const std::vector<std::string>& secrets);

// The same for a binary file (a crash dump) without moving any byte: each occurrence,
// as single bytes and as UTF-16LE, is overwritten by as many "*" (or "*\0").
void maskSecretsInPlace(std::string& bytes, const std::vector<std::string>& secrets);

}  // namespace orlo
