// Scan: targets, the walk, the reading of each file on all cores, and the numbering of the
// findings.
#include "scanner/scanner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "layout/paths.h"
#include "scanner/internal/detectors.h"
#include "scanner/internal/walk.h"

namespace quillsafe::scanner {
namespace {

using internal::ReadStatus;

// The first 4,096 bytes decide whether a file is text.
constexpr std::size_t kBinaryProbeBytes = 4096;

// One file to read, with whether it lies inside the resolved root.
struct Job {
  std::string path;
  std::string rel;
  bool inside = false;
};

struct JobResult {
  bool scanned = false;
  std::vector<Finding> findings;
  Error err;
};

// relPath is path relative to root, or path unchanged when there is no relative form.
std::string relPath(const std::string& root, const std::string& path) {
  quillsafe::Result<std::string> rel = layout::RelPath(root, path);
  return rel ? *rel : path;
}

// scanPathContained: the resolved file is the resolved root or lies inside it.
bool scanPathContained(const quillsafe::Result<std::string>& resolvedRoot,
                       const std::string& path) {
  if (!resolvedRoot) return false;
  quillsafe::Result<std::string> resolved = layout::RealPath(path);
  if (!resolved) return false;
  quillsafe::Result<std::string> rel = layout::RelPath(*resolvedRoot, *resolved);
  if (!rel) return false;
  if (*rel == ".") return true;
  return *rel != ".." && rel->rfind("../", 0) != 0 && rel->rfind('/', 0) != 0;
}

JobResult scanFile(const Job& job, const ScanOptions& options, std::string_view level) {
  JobResult result;
  if (!job.inside) return result;
  thread_local std::string content;
  quillsafe::Result<ReadStatus> read =
      internal::readRegularFile(job.path, options.MaxFileSize, content);
  if (!read) {
    result.err = read.Err();
    return result;
  }
  if (*read != ReadStatus::Read) return result;
  std::string_view text = content;
  if (text.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos) return result;
  result.scanned = true;
  internal::InspectOptions inspect{level, options.IncludeValues};
  result.err = internal::inspectText(text, job.path, inspect, result.findings);
  for (Finding& f : result.findings)
    f.Path = job.rel;
  return result;
}

// assignFindingOccurrences numbers the sorted findings within each path, kind, key and digest.
void assignFindingOccurrences(std::vector<Finding>& findings) {
  std::map<std::tuple<std::string, std::string, std::string, std::string>, std::int64_t> seen;
  for (Finding& f : findings) {
    f.Occurrence = ++seen[{f.Path, f.Kind, f.Key, f.EvidenceDigest}];
  }
}

}  // namespace

std::string NormalizeLevel(std::string_view level) {
  std::string out = ToLowerASCII(TrimSpace(level));
  if (out == kLevelRelaxed || out == kLevelStandard || out == kLevelStrict) return out;
  return std::string(kLevelStandard);
}

quillsafe::Result<Result> Scan(const ScanOptions& given) {
  // normalizeOptions
  ScanOptions options = given;
  quillsafe::Result<std::string> root = layout::AbsPath(options.Root.empty() ? "." : options.Root);
  if (!root) return root.Err();
  if (options.Targets.empty()) options.Targets = {*root};
  if (options.MaxFileSize <= 0) options.MaxFileSize = kDefaultMaxFileSize;
  Result result;
  result.Root = *root;
  result.Level = NormalizeLevel(options.Level);

  const quillsafe::Result<std::string> resolvedRoot = layout::RealPath(*root);
  std::vector<Job> jobs;
  Error walkErr;
  for (const std::string& target : options.Targets) {
    // absoluteScanTarget: relative targets belong to the root, not the working directory.
    const std::string path =
        (!target.empty() && target[0] == '/') ? target : layout::JoinPath({*root, target});
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      walkErr = OsError("lstat", path, errno);
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      ++result.Skipped;
      continue;
    }
    const std::string clean = layout::CleanPath(path);
    std::string rel = relPath(*root, clean);
    if (!S_ISDIR(st.st_mode)) {
      jobs.push_back({clean, rel, scanPathContained(resolvedRoot, clean)});
      continue;
    }
    // Below a directory reached without following links, every file resolves inside the
    // directory's own resolved path, so containment is decided once for the whole walk.
    const bool inside = scanPathContained(resolvedRoot, clean);
    internal::WalkOutcome walked;
    walkErr = internal::walkTree(clean, rel == "." ? "" : rel, options.Ignore, walked);
    result.Skipped += walked.skipped;
    for (internal::WalkFile& file : walked.files) {
      jobs.push_back({std::move(file.path), std::move(file.rel), inside});
    }
    if (walkErr) break;
  }

  std::vector<JobResult> done(jobs.size());
  internal::parallelFor(jobs.size(),
                        [&](std::size_t i) { done[i] = scanFile(jobs[i], options, result.Level); });
  // The files before a walk error come first in walk order, so their errors win.
  for (JobResult& job : done) {
    if (job.err) return job.err;
    if (!job.scanned) {
      ++result.Skipped;
      continue;
    }
    ++result.Scanned;
    for (Finding& f : job.findings)
      result.Findings.push_back(std::move(f));
  }
  if (walkErr) return walkErr;
  std::stable_sort(result.Findings.begin(), result.Findings.end(),
                   [](const Finding& a, const Finding& b) {
                     return std::tie(a.Path, a.Line) < std::tie(b.Path, b.Line);
                   });
  assignFindingOccurrences(result.Findings);
  result.HasSecrets = !result.Findings.empty();
  return result;
}

}  // namespace quillsafe::scanner
