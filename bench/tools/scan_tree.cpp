// qs_scan_tree: runs the secret scan over a directory, for timing it against other tools and
// for checking what it finds. Usage: qs_scan_tree <root> [relaxed|standard|strict] [--list]
// prints the number of findings, or with --list one "path:line:kind" line per finding;
// qs_scan_tree --patterns prints the detector table and the assignment pattern as one
// alternation, for a grep tool to run the same expressions.
#include <cstdio>
#include <string>
#include <string_view>

#include "scanner/internal/detectors.h"
#include "scanner/scanner.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qs_scan_tree <root> [level] [--list]\n");
    return 2;
  }
  if (std::string_view(argv[1]) == "--patterns") {
    std::string all;
    for (const quillsafe::scanner::internal::Detector& d :
         quillsafe::scanner::internal::detectorTable()) {
      all += "(?:" + std::string(d.pattern) + ")|";
    }
    all += "(?:" + std::string(quillsafe::scanner::internal::kAssignmentPattern) + ")";
    std::printf("%s\n", all.c_str());
    return 0;
  }
  quillsafe::scanner::ScanOptions options;
  options.Root = argv[1];
  bool list = false;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--list") {
      list = true;
    } else {
      options.Level = argv[i];
    }
  }
  quillsafe::Result<quillsafe::scanner::Result> result = quillsafe::scanner::Scan(options);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.Err().Message().c_str());
    return 1;
  }
  if (!list) {
    std::printf("%zu findings in %lld files\n", result->Findings.size(),
                static_cast<long long>(result->Scanned));
    return 0;
  }
  for (const quillsafe::scanner::Finding& f : result->Findings) {
    std::printf("%s:%lld:%s\n", f.Path.c_str(), static_cast<long long>(f.Line), f.Kind.c_str());
  }
  return 0;
}
