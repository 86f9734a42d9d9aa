/*
 * Turns an AutomationCredentialToken into its token text and back. Encoding writes the record's
 * JSON compactly in member order, base64url-encodes it without padding and adds the prefix.
 * Parsing undoes those steps in reverse and decodes the object into a record. It then checks the
 * schema, the version, the project and the identity before returning only the identity.
 * loadAutomationCredentialIdentity feeds the trimmed environment variable into that parser, and
 * parse errors are cut short of any quoted input so that key material stays out of logs.
 */
#include "store/credential_token.h"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/quote.h"
#include "base/text.h"
#include "domain/codec.h"
#include "store/repository.h"

namespace quillsafe::store {

namespace {

// The token body is compact JSON with the members in table order (not canonical order).
void appendCompact(std::string& out, const domain::JSON& value) {
  switch (value.type()) {
    case domain::JSON::Type::Null:
      out += "null";
      return;
    case domain::JSON::Type::Bool:
      out += value.BoolValue() ? "true" : "false";
      return;
    case domain::JSON::Type::Number:
      // Numbers are written as the value's Text() gives them, without reformatting.
      out += value.Text();
      return;
    case domain::JSON::Type::String:
      // Strings and member names are quoted and escaped by AppendJSONString; no spaces are added
      // anywhere, so the body stays short.
      domain::AppendJSONString(out, value.Text());
      return;
    case domain::JSON::Type::Array: {
      out += '[';
      bool first = true;
      for (const domain::JSON& item : value.Items()) {
        if (!first) out += ',';
        first = false;
        appendCompact(out, item);
      }
      out += ']';
      return;
    }
    case domain::JSON::Type::Object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.Members()) {
        if (!first) out += ',';
        first = false;
        domain::AppendJSONString(out, name);
        out += ':';
        appendCompact(out, member);
      }
      out += '}';
      return;
    }
  }
}

Error decodeToken(const domain::JSON& value, AutomationCredentialToken& token) {
  // A body whose JSON is not an object fails before any member is read.
  if (value.type() != domain::JSON::Type::Object) return domain::TypeError("object", value);
  // Permissions are read as raw items first and decoded one by one below, so an error can name its
  // index: a bad third item reports "item 2".
  std::vector<domain::JSON> permissions;
  domain::ObjectReader r(value);
  r.Read("schema", token.schema)
      .Read("version", token.version)
      .Read("projectId", token.projectId)
      .Read("projectName", token.projectName)
      .Read("name", token.name)
      .Read("kind", token.kind)
      .Read("deviceId", token.deviceId)
      .Read("createdAt", token.createdAt)
      .Read("permissions", permissions)
      .Read("identity", token.identity);
  // The chained reads are checked once, after the whole chain.
  if (r.Err()) return r.Err();
  for (std::size_t i = 0; i < permissions.size(); ++i) {
    AutomationCredentialGrant grant;
    domain::ObjectReader g(permissions[i]);
    g.Read("environmentName", grant.environmentName).Read("role", grant.role);
    if (g.Err()) return Wrapf(g.Err(), "member \"permissions\": item {}", i);
    // Grants are appended, so the token must start with no permissions, as the fresh record in
    // parseAutomationCredentialIdentity does.
    token.permissions.push_back(std::move(grant));
  }
  return {};
}

// The JSON parser's messages end with the text it read last ("; last read: '...'"). From a
// token that text can be a piece of a private key, and this message reaches CI logs.
std::string withoutQuotedInput(std::string message) {
  // Everything from the first "; last read" on is dropped: "bad token; last read: 'x'" becomes
  // "bad token".
  if (const std::size_t cut = message.find("; last read"); cut != std::string::npos) {
    message.resize(cut);
  }
  return message;
}

}  // namespace

domain::JSON ToJSON(const AutomationCredentialGrant& grant) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "environmentName", grant.environmentName);
  domain::AddText(out, "role", grant.role);
  return out;
}

domain::JSON ToJSON(const AutomationCredentialToken& token) {
  domain::JSON out = domain::JSON::Object();
  // Members are added in the order decodeToken reads them, and appendCompact writes them in that
  // order.
  domain::AddText(out, "schema", token.schema);
  domain::AddInt(out, "version", token.version);
  domain::AddText(out, "projectId", token.projectId);
  domain::AddText(out, "projectName", token.projectName);
  domain::AddText(out, "name", token.name);
  domain::AddText(out, "kind", token.kind);
  domain::AddText(out, "deviceId", token.deviceId);
  domain::AddText(out, "createdAt", token.createdAt);
  domain::JSON permissions = domain::JSON::Array();
  for (const AutomationCredentialGrant& grant : token.permissions)
    permissions.Push(ToJSON(grant));
  // permissions is always an array, empty when the token has none.
  out.Add("permissions", std::move(permissions));
  out.Add("identity", domain::ToJSON(token.identity));
  return out;
}

std::string encodeAutomationCredentialToken(const AutomationCredentialToken& token) {
  std::string body;
  appendCompact(body, ToJSON(token));
  return std::string(kCredentialTokenPrefix) + EncodeBase64URLNoPad(body);
}

Result<domain::LocalIdentityRecord> parseAutomationCredentialIdentity(std::string_view token,
                                                                      std::string_view projectId) {
  const std::string_view name = kCredentialTokenVariable;
  // The prefix is checked first, so a text of another kind fails without being decoded.
  if (!token.starts_with(kCredentialTokenPrefix)) {
    return Errorf("{} has an invalid prefix", name);
  }
  Result<std::string> body = DecodeBase64URLNoPad(token.substr(kCredentialTokenPrefix.size()));
  if (!body) return Wrapf(body.Err(), "decode {}", name);
  Result<domain::JSON> tree = domain::ParseJSON(*body);
  // The error is rebuilt from the scrubbed message rather than wrapped, so the original text with
  // its input does not travel on.
  if (!tree) return Errorf("parse {}: {}", name, withoutQuotedInput(tree.Err().Message()));
  AutomationCredentialToken record;
  if (Error err = decodeToken(*tree, record); err) return Wrapf(err, "parse {}", name);

  if (record.schema != kCredentialTokenSchema) {
    return Errorf("{} has unsupported schema {}", name, Quote(record.schema));
  }
  // Only version 1 is read.
  if (record.version != 1) return Errorf("{} has unsupported version {}", name, record.version);
  // The token and its identity must both belong to the project the caller names.
  if (record.projectId != projectId) {
    return Errorf("{} project id does not match this project", name);
  }
  const domain::LocalIdentityRecord& identity = record.identity;
  if (identity.schema != domain::kLocalIdentitySchema) {
    return Errorf("{} contains an unsupported identity schema", name);
  }
  if (identity.projectId != projectId) {
    return Errorf("{} identity project id does not match this project", name);
  }
  if (identity.deviceId.empty()) return Errorf("{} identity device id is required", name);
  // The token's own deviceId may be empty; when present it must match the identity's.
  if (!record.deviceId.empty() && record.deviceId != identity.deviceId) {
    return Errorf("{} device id does not match its identity", name);
  }
  if (identity.signingPrivateKeyB64.empty() || identity.encryptionPrivateKeyB64.empty()) {
    return Errorf("{} is missing private key material", name);
  }
  // Only the identity is returned; the token's name, kind and permissions are not used here.
  return identity;
}

Result<std::optional<domain::LocalIdentityRecord>> loadAutomationCredentialIdentity(
    std::string_view projectId) {
  const char* raw = std::getenv(std::string(kCredentialTokenVariable).c_str());
  // An unset variable and one of only spaces both count as absent.
  std::string_view token = raw == nullptr ? std::string_view() : TrimSpace(raw);
  // No token is not an error: the caller gets an empty optional.
  if (token.empty()) return std::optional<domain::LocalIdentityRecord>();
  Result<domain::LocalIdentityRecord> identity =
      parseAutomationCredentialIdentity(token, projectId);
  // A token that is present but bad is reported, not treated as absent.
  if (!identity) return identity.Err();
  return std::optional<domain::LocalIdentityRecord>(std::move(*identity));
}

}  // namespace quillsafe::store
