/*
 * Lexical handling of "/"-separated paths: CleanPath normalises, JoinPath, DirName and AbsPath
 * pass their results through it, and RelPath cleans both inputs before comparing them element by
 * element. Only AbsPath and RealPath touch the process, for the working directory and for
 * resolving links; the other functions never look at the file system.
 */
#include "layout/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <vector>

namespace quillsafe::layout {

namespace {

// alreadyClean tells whether CleanPath would give path back unchanged: no empty, "." or ".."
// element and no trailing slash. The store's own paths always are, and are cleaned often.
bool alreadyClean(std::string_view path) {
  std::size_t start = path[0] == '/' ? 1 : 0;
  if (start == path.size()) return true;  // "/"
  for (;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view element = path.substr(start, end - start);
    // An empty element comes from "//" or a trailing slash, so "a//b" and "/a/" are not clean.
    if (element.empty() || element == "." || element == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  if (alreadyClean(path)) return std::string(path);
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where a ".." may no longer back up past
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Worked example, "a/../../b": "a" is written, the first ".." cuts it back to empty, the
      // second finds nothing above dotdot and, the path being relative, writes ".." and moves
      // dotdot past it so it stays; "b" then gives "../b". In a rooted path a ".." at the root is
      // dropped: "/../x" gives "/x".
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/')
          --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before each element except the first, and the root "/" is never doubled.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r)
        out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  // When every element is empty the result is "", not the "." CleanPath would give.
  if (!any) return "";
  return CleanPath(joined);
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  // getcwd with a null buffer allocates the string, which the unique_ptr frees.
  std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
  if (!cwd) return OsError("getwd", ".", errno);
  return JoinPath({cwd.get(), path});
}

Result<std::string> RelPath(std::string_view basePath, std::string_view targetPath) {
  std::string base = CleanPath(basePath);
  const std::string target = CleanPath(targetPath);
  if (target == base) return std::string(".");
  // A base of "." counts as the empty path, so RelPath(".", "a/b") gives "a/b".
  if (base == ".") base.clear();
  auto refuse = [&] { return Errorf("Rel: can't make {} relative to {}", targetPath, basePath); };
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targetSlashed = !target.empty() && target[0] == '/';
  // An absolute and a relative path have no relative path between them.
  if (baseSlashed != targetSlashed) return refuse();

  // Move base[b0:bi] and target[t0:ti] to the first elements that differ.
  const std::size_t bl = base.size();
  const std::size_t tl = target.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/')
      ++bi;
    while (ti < tl && target[ti] != '/')
      ++ti;
    if (std::string_view(target).substr(t0, ti - t0) !=
        std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A differing base element ".." cannot be climbed out of without knowing what it names, so base
  // "../x" with target "y" is refused.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return refuse();
  // Example: base "/a/b" and target "/a/c/d" stop at "b" and "c"; one base element is left, so one
  // ".." and then "c/d" give "../c/d".
  if (b0 != bl) {
    // Elements of base are left: climb out of each before going down into target.
    std::string out = "..";
    for (std::size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out += target.substr(t0);
    }
    return out;
  }
  return target.substr(t0);
}

std::string DirName(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  // Everything up to the last slash, cleaned: "a" gives ".", "/a" gives "/", and "a/b/" gives
  // "a/b".
  std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  return CleanPath(dir);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

Result<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return OsError("lstat", path, errno);
  return std::string(resolved.get());
}

}  // namespace quillsafe::layout
