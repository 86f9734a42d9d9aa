/*
 * Turns a ProjectManifest into fixed YAML text and back. Format writes lines in a set order,
 * quoting a value through yamlScalar only when it holds something outside a small bare character
 * set; Write, writeManifest and New build on it. Parse, Read and readManifest all go through
 * parseLines, which tracks the current top-level section, the current environment and whether the
 * scan ignores list is open, and classifies each line by its count of leading spaces. Parse then
 * fills defaults for fields left empty, and the reader depends on the writer's two-space
 * indentation.
 */
#include "manifest/manifest.h"

#include <algorithm>
#include <cstddef>

#include "base/files.h"
#include "base/text.h"
#include "layout/files.h"
#include "layout/names.h"
#include "layout/paths.h"

namespace quillsafe::manifest {
namespace {

// A line must fit, without its line feed, in a buffer of this size.
constexpr std::size_t kMaxLineBytes = 64 * 1024 - 1;

// Quotes, "#", tabs and other punctuation are not bare, so values holding them always come out
// single-quoted.
bool isBareChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '_' || c == '.' || c == '/' || c == '*' || c == ':' || c == '@';
}

// yamlScalar writes a value bare when no YAML reader could take it for anything else, and
// otherwise single-quoted with inner single quotes doubled.
std::string yamlScalar(std::string_view value) {
  // An empty value is written as a pair of double quotes, so the line still has text after its
  // colon.
  if (value.empty()) return "\"\"";
  // Edge spaces would be lost to trimming, ": " would read as a key and a leading "- " as a list
  // item. Example: "eu: west" is written as 'eu: west', and it's as 'it''s'.
  bool bare = value.front() != ' ' && value.back() != ' ' &&
              value.find(": ") == std::string_view::npos && !value.starts_with("- ");
  for (std::size_t i = 0; bare && i < value.size(); ++i)
    bare = isBareChar(value[i]);
  if (bare) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// scalarValue is the unquoted text after the first colon of a "key: value" line.
std::string scalarValue(std::string_view line) {
  std::size_t colon = line.find(':');
  // A line without a colon gives an empty value; later colons stay in the value, so "id: a:b"
  // yields a:b before unquoting.
  if (colon == std::string_view::npos) return "";
  return UnquoteScalar(line.substr(colon + 1));
}

// stripComment cuts the line at a "#" that is outside quotes and starts the line or follows a
// space; a "#" after anything else (a tab included) is text.
std::string_view stripComment(std::string_view line) {
  // Quote state stops "#" inside a quoted value from cutting the line. Example: name: 'a #b' #c
  // keeps 'a #b' and drops #c.
  bool inSingle = false;
  bool inDouble = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"' && !inSingle) {
      inDouble = !inDouble;
    } else if (c == '\'' && !inDouble) {
      inSingle = !inSingle;
    } else if (c == '#' && !inSingle && !inDouble && (i == 0 || line[i - 1] == ' ')) {
      return line.substr(0, i);
    }
  }
  return line;
}

void appendList(std::string& out, const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    // The four-space indent and "- " meet the listItem test of parseLines, which needs an indent
    // of at least 4.
    out += "    - ";
    out += item;
    out += '\n';
  }
}

void appendField(std::string& out, std::string_view key, std::string_view value) {
  // Empty optional fields are left out entirely; Parse leaves them empty too, so they round-trip.
  if (value.empty()) return;
  out += key;
  out += ": ";
  out += yamlScalar(value);
  out += '\n';
}

// The top-level block the reader is inside; only these three have indented lines that are read.
enum class Section { None, Environments, Activity, Scan };

// parseLines fills m from the manifest text, one line at a time.
Error parseLines(std::string_view text, domain::ProjectManifest& m) {
  Section section = Section::None;
  std::string currentEnv;
  bool inIgnores = false;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    // Checked before the carriage return is removed: 65,535 bytes pass, 65,536 fail, and a CRLF
    // line counts its "\r".
    if (line.size() > kMaxLineBytes) return Errorf("manifest line is too long");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = stripComment(line);
    const std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) continue;
    // Only spaces count as indent; a leading tab is part of the content, so such a line matches
    // none of the indent tests.
    const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());

    // Any top-level line, known or not, closes the previous section, so indented lines under an
    // unknown key are ignored.
    if (indent == 0) {
      section = Section::None;
      currentEnv.clear();
      inIgnores = false;
      // Keys match only when the colon follows at once; "id : x" is not recognised.
      auto is = [&](std::string_view key) { return trimmed.starts_with(key); };
      if (is("schema:")) {
        m.schema = scalarValue(trimmed);
      } else if (is("id:")) {
        m.id = scalarValue(trimmed);
      } else if (is("name:")) {
        m.name = scalarValue(trimmed);
      } else if (is("language:")) {
        m.language = scalarValue(trimmed);
      } else if (is("framework:")) {
        m.framework = scalarValue(trimmed);
      } else if (is("packageManager:") || is("package_manager:")) {
        m.packageManager = scalarValue(trimmed);
      } else if (is("deployTarget:") || is("deploy_target:")) {
        m.deployTarget = scalarValue(trimmed);
      } else if (is("environments:")) {
        section = Section::Environments;
      } else if (is("activity:")) {
        section = Section::Activity;
      } else if (is("scan:")) {
        section = Section::Scan;
      }
      continue;
    }

    const bool listItem = indent >= 4 && trimmed.starts_with("- ");
    switch (section) {
      case Section::Environments:
        // A two-space line ending in a colon opens an environment with its inferred type; a later
        // line with the same name overwrites the earlier entry, and an empty name leaves
        // currentEnv empty so its type lines are skipped.
        if (indent == 2 && trimmed.ends_with(':')) {
          std::string name = UnquoteScalar(trimmed.substr(0, trimmed.size() - 1));
          currentEnv = name;
          if (!name.empty()) m.environments[name] = {name, inferType(name)};
        } else if (indent >= 4 && !currentEnv.empty() && trimmed.starts_with("type:")) {
          std::string type = scalarValue(trimmed);
          // An empty type falls back to inference, so type: "" reads as the type inferred from the
          // name.
          m.environments[currentEnv].type = type.empty() ? inferType(currentEnv) : type;
        }
        break;
      case Section::Activity:
        if (indent == 2 && trimmed.starts_with("mode:")) {
          m.activityMode = scalarValue(trimmed);
        } else if (indent == 2 && trimmed.starts_with("auditEnvironments:")) {
          // The header clears the list so the file's entries replace earlier ones; list items in
          // this section are taken whether or not the header came first.
          m.auditEnvs.clear();
        } else if (listItem) {
          m.auditEnvs.push_back(UnquoteScalar(trimmed.substr(2)));
        }
        break;
      case Section::Scan:
        // Unlike activity, scan list items count only after the ignores header has set inIgnores.
        if (indent == 2 && trimmed.starts_with("ignores:")) {
          m.scanIgnores.clear();
          inIgnores = true;
        } else if (indent == 2 && trimmed.starts_with("level:")) {
          // Normalised on read, so an unknown level becomes "standard".
          m.scanLevel = scanLevel(scalarValue(trimmed));
        } else if (inIgnores && listItem) {
          m.scanIgnores.push_back(UnquoteScalar(trimmed.substr(2)));
        }
        break;
      case Section::None:
        break;  // an indented line outside any section
    }
  }
  return {};
}

}  // namespace

domain::ProjectManifest New(std::string_view id, std::string_view name,
                            const std::vector<domain::Environment>& environments) {
  domain::ProjectManifest m;
  m.schema = std::string(domain::kProjectSchema);
  m.id = std::string(id);
  m.name = std::string(name);
  m.activityMode = std::string(kDefaultActivityMode);
  // The same defaults Parse fills in when the text leaves these empty.
  m.auditEnvs = {"production", "staging"};
  for (const domain::Environment& env : environments) {
    if (env.name.empty()) continue;
    m.environments[env.name] = {env.name, env.type.empty() ? inferType(env.name) : env.type};
  }
  m.scanLevel = std::string(kDefaultScanLevel);
  // The last two keep the store's own values and keys directories out of scans.
  m.scanIgnores = {".git/**",
                   "node_modules/**",
                   "vendor/**",
                   "dist/**",
                   "build/**",
                   ".quillsafe/environments/**/values/**",
                   ".quillsafe/environments/**/keys/**"};
  return m;
}

std::string Format(const domain::ProjectManifest& m) {
  std::string out;
  out += "schema: ";
  // An empty schema is written as the default, matching what Parse fills in.
  out += m.schema.empty() ? domain::kProjectSchema : std::string_view(m.schema);
  // id and name are always written and not passed through yamlScalar.
  out += "\nid: " + m.id + "\nname: " + m.name + "\n";
  appendField(out, "language", m.language);
  appendField(out, "framework", m.framework);
  appendField(out, "packageManager", m.packageManager);
  appendField(out, "deployTarget", m.deployTarget);
  // The activity block is left out only when both its mode and its list are empty.
  if (!m.activityMode.empty() || !m.auditEnvs.empty()) {
    out += "activity:\n";
    if (!m.activityMode.empty()) out += "  mode: " + yamlScalar(m.activityMode) + "\n";
    if (!m.auditEnvs.empty()) {
      out += "  auditEnvironments:\n";
      appendList(out, m.auditEnvs);
    }
  }
  out += "environments:\n";
  for (const auto& [name, env] : m.environments) {
    out += "  " + yamlScalar(name) + ":\n";
    out += "    type: " + yamlScalar(env.type) + "\n";
  }
  if (!m.scanLevel.empty() || !m.scanIgnores.empty()) {
    out += "scan:\n";
    // The level is normalised again on output, so an unknown level is written as "standard".
    if (!m.scanLevel.empty()) out += "  level: " + yamlScalar(scanLevel(m.scanLevel)) + "\n";
    if (!m.scanIgnores.empty()) {
      out += "  ignores:\n";
      appendList(out, m.scanIgnores);
    }
  }
  return out;
}

Error Write(Output& out, const domain::ProjectManifest& manifest) {
  const std::string text = Format(manifest);
  out.write(text);
  out.flush();
  // The stream state is checked once, after flushing, so a failure in either the write or the
  // flush gives the same error.
  if (!out) return Errorf("write manifest: stream error");
  return {};
}

Result<domain::ProjectManifest> Parse(std::string_view text) {
  domain::ProjectManifest m;
  if (Error err = parseLines(text, m); err) return err;
  if (m.schema.empty()) m.schema = std::string(domain::kProjectSchema);
  if (m.activityMode.empty()) m.activityMode = std::string(kDefaultActivityMode);
  if (m.scanLevel.empty()) m.scanLevel = std::string(kDefaultScanLevel);
  // An explicit but empty auditEnvironments list also comes back as production and staging.
  if (m.auditEnvs.empty()) m.auditEnvs = {"production", "staging"};
  return m;
}

Result<domain::ProjectManifest> Read(Input& in) {
  std::string text;
  if (!in.readAll(text)) return Errorf("read manifest: stream error");
  return Parse(text);
}

Result<domain::ProjectManifest> readManifest(const std::string& path) {
  Result<std::string> text = layout::readStoreFile(path);
  if (!text) return text.Err();
  return Parse(*text);
}

Error writeManifest(const std::string& path, const domain::ProjectManifest& manifest) {
  if (Error err = layout::ensureQuillsafeStatePath(path); err) return err;
  // The parent directory is created after the guard has checked the path.
  if (Error err = MakeDirs(layout::DirName(path), layout::kDirMode); err) return err;
  // The temporary prefix puts the temporary file beside the manifest, in the same directory as its
  // final name.
  return layout::writeFileAtomicWithTempPrefix(path, Format(manifest), layout::kPublicFileMode,
                                               ".quillsafe.yaml.");
}

std::string scanLevel(std::string_view level) {
  const std::string lower = ToLowerASCII(TrimSpace(level));
  // Example: " Strict " gives "strict"; "paranoid" gives "standard".
  if (lower == "strict" || lower == "standard" || lower == "relaxed") return lower;
  return std::string(kDefaultScanLevel);
}

std::string inferType(std::string_view name) {
  return layout::environmentType(TrimSpace(name));
}

}  // namespace quillsafe::manifest
