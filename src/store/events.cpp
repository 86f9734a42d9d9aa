// The signed event log under .quillsafe/events/: recording one event per change, and reading,
// verifying, filtering and ordering the history.
#include "store/internal/events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "domain/json.h"
#include "layout/files.h"
#include "layout/ids.h"
#include "layout/paths.h"
#include "layout/state_directories.h"
#include "security/primitives.h"
#include "security/signing.h"
#include "store/repository.h"

namespace quillsafe::store {
namespace internal {
namespace {

// Reads exactly width decimal digits at text[pos].
bool readDigits(std::string_view text, std::size_t pos, std::size_t width, int& out) {
  if (pos + width > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// writeTempFile writes data to a new ".<name>.<digits>" file in dir with the given mode.
Result<std::string> writeTempFile(const std::string& dir, const std::string& name,
                                  std::string_view data, mode_t mode) {
  Result<TempFile> created = CreateTempFile(dir, "." + name + ".");
  if (!created) return created.Err();
  const int fd = created->fd;
  std::string temp = std::move(created->path);
  Error err = WriteAll(fd, data, temp);
  // The content reaches the disk before any name publishes it.
  if (!err && ::fsync(fd) != 0) err = OsError("sync", temp, errno);
  if (::close(fd) != 0 && !err) err = OsError("close", temp, errno);
  if (!err && ::chmod(temp.c_str(), mode) != 0) err = OsError("chmod", temp, errno);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  return temp;
}

// The n-th candidate name: the name itself, then "<stem>-2.json", "<stem>-3.json", ...
std::string candidateName(const std::string& name, int n) {
  if (n == 1) return name;
  std::string_view stem = name;
  if (stem.ends_with(".json")) stem.remove_suffix(5);
  return std::string(stem) + "-" + std::to_string(n) + ".json";
}

constexpr int kMaxEventNameAttempts = 10000;

}  // namespace

std::optional<EventInstant> parseEventInstant(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (text.size() < 20 || !readDigits(text, 0, 4, year) || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    std::int32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;  // digits past nanoseconds add nothing
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offsetMinutes = 0;
  const std::string_view zone = text.substr(pos);
  if (zone != "Z" && zone != "z") {
    int oh = 0, om = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !readDigits(zone, 1, 2, oh) ||
        zone[3] != ':' || !readDigits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offsetMinutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // A leap second (60) reads as the first second of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t seconds = days * 86400 + hour * 3600 + (minute - offsetMinutes) * 60 +
                               static_cast<std::int64_t>(second);
  return EventInstant{seconds, nanos};
}

void sortNewestFirst(std::vector<domain::Event>& events) {
  struct Keyed {
    std::optional<EventInstant> at;
    domain::Event event;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(events.size());
  for (domain::Event& event : events) {
    std::optional<EventInstant> at = parseEventInstant(event.occurredAt);
    keyed.push_back({at, std::move(event)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.at && b.at) return *a.at > *b.at;
    if (a.at || b.at) return a.at.has_value();
    return a.event.occurredAt > b.event.occurredAt;
  });
  events.clear();
  for (Keyed& k : keyed)
    events.push_back(std::move(k.event));
}

Result<std::string> writeEventFile(const std::string& dir, const std::string& name,
                                   std::string_view data) {
  return writeUniqueFile(dir, name, data, layout::kPublicFileMode, candidateName);
}

Result<std::string> writeUniqueFile(const std::string& dir, const std::string& name,
                                    std::string_view data, mode_t mode,
                                    std::string (*nameFor)(const std::string& name, int n)) {
  // The content has no name until it is on disk and linked under its own, so a process killed
  // meanwhile leaves nothing behind; a named temporary file is the way where that cannot be.
  Result<std::optional<UnnamedFile>> unnamed =
      UnnamedFile::Write(dir, layout::JoinPath({dir, name}), data, mode);
  if (!unnamed) return unnamed.Err();
  for (int n = 1; *unnamed && n <= kMaxEventNameAttempts; ++n) {
    const std::string candidate = nameFor(name, n);
    const int err = (*unnamed)->Link(layout::JoinPath({dir, candidate}));
    if (err == 0) {
      SyncDirectory(dir);
      return candidate;
    }
    // Any refusal but a taken name (no /proc, no hard links here): the named way decides.
    if (err != EEXIST) break;
    if (n == kMaxEventNameAttempts) return Errorf("no free file name for {} in {}", name, dir);
  }
  Result<std::string> temp = writeTempFile(dir, name, data, mode);
  if (!temp) return temp.Err();
  for (int n = 1; n <= kMaxEventNameAttempts; ++n) {
    const std::string candidate = nameFor(name, n);
    const std::string target = layout::JoinPath({dir, candidate});
    // A hard link publishes the whole file under a name that must not exist yet.
    if (::link(temp->c_str(), target.c_str()) == 0) {
      ::unlink(temp->c_str());
      SyncDirectory(dir);
      return candidate;
    }
    if (errno == EEXIST) continue;
    // A file system without hard links: claim the name exclusively, then move the content onto
    // the claimed (empty) file.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      Error err = OsError("open", target, errno);
      ::unlink(temp->c_str());
      return err;
    }
    ::close(fd);
    if (::rename(temp->c_str(), target.c_str()) != 0) {
      Error err = OsError("rename", *temp + " " + target, errno);
      ::unlink(target.c_str());
      ::unlink(temp->c_str());
      return err;
    }
    SyncDirectory(dir);
    return candidate;
  }
  ::unlink(temp->c_str());
  return Errorf("no free file name for {} in {}", name, dir);
}

}  // namespace internal

namespace {

using DeviceReader = std::function<Result<domain::DeviceRecord>(const std::string&)>;

Error verifyEventWith(const domain::Event& event, const DeviceReader& readSigner) {
  if (event.clientSig.empty()) return Errorf("event {} is missing a signature", event.action);
  const std::string& signer = event.deviceId.empty() ? event.actorDeviceId : event.deviceId;
  if (signer.empty()) return Errorf("event {} is missing a signer device", event.action);
  Result<domain::DeviceRecord> device = readSigner(signer);
  if (!device) return device.Err();
  if (!security::VerifyCanonical(event, device->signingKey.publicKey, event.clientSig)) {
    return Errorf("event {} signature could not be verified", event.action);
  }
  return {};
}

}  // namespace

Error Repository::recordEvent(std::string_view action, std::string_view environment,
                              std::string_view key,
                              const std::map<std::string, domain::JSON>& details) {
  const std::string dir = eventsDir();
  if (Error err = layout::ensureStateDirectory(dir); err) return err;

  domain::Event event;
  event.schema = std::string(domain::kEventSchema);
  event.action = std::string(action);
  event.projectId = Manifest.id;
  event.environment = std::string(environment);
  event.key = std::string(key);
  event.actorDeviceId = DeviceID();
  // One command records its events against one commit: asking git once saves a child process
  // for every further event (a share or revoke records one per environment).
  if (!gitHead_) gitHead_ = layout::gitHead(Root);
  event.gitHead = *gitHead_;
  event.occurredAt = security::Now();  // one reading names both the event and its file
  event.details = details;
  event.deviceId = DeviceID();
  Result<std::string> signature = security::SignCanonical(event, Identity);
  if (!signature) return signature.Err();
  event.clientSig = std::move(*signature);

  Result<std::string> name =
      layout::eventFileName(event.occurredAt, event.action, event.environment, event.key);
  if (!name) return name.Err();
  Result<std::string> written =
      internal::writeEventFile(dir, *name, domain::WriteIndented(domain::ToJSON(event)));
  if (!written) return written.Err();
  return {};
}

Error Repository::verifyEvent(const domain::Event& event) const {
  return verifyEventWith(event, [this](const std::string& id) { return readDevice(id); });
}

Result<std::vector<domain::Event>> Repository::History(std::string_view environment,
                                                       std::string_view key,
                                                       std::string_view action, int limit) const {
  const std::string dir = eventsDir();
  Result<std::vector<std::string>> names = layout::listJSONFiles(dir);
  if (!names) return names.Err();

  // Most events share a handful of signers: each device record is read and checked once.
  std::map<std::string, domain::DeviceRecord, std::less<>> signers;
  const DeviceReader readSigner = [&](const std::string& id) -> Result<domain::DeviceRecord> {
    if (auto found = signers.find(id); found != signers.end()) return found->second;
    Result<domain::DeviceRecord> device = readDevice(id);
    if (device) signers.emplace(id, *device);
    return device;
  };

  std::vector<domain::Event> events;
  for (const std::string& name : *names) {
    domain::Event event;
    if (layout::readJSON(layout::JoinPath({dir, name}), event)) continue;  // unreadable: skipped
    if (Error err = verifyEventWith(event, readSigner); err) return err;
    if (!environment.empty() && event.environment != environment) continue;
    if (!key.empty() && event.key != key) continue;
    if (!action.empty() && event.action != action) continue;
    events.push_back(std::move(event));
  }
  internal::sortNewestFirst(events);
  if (limit > 0 && static_cast<std::size_t>(limit) < events.size()) {
    events.resize(static_cast<std::size_t>(limit));
  }
  return events;
}

}  // namespace quillsafe::store
