/*
 * Works on "/"-separated path strings by text alone. Clean is the core: it splits the path into
 * elements, drops empty and "." ones, and resolves ".." against the previous kept element. Join,
 * Dir and Abs build a string and pass it through Clean, while Base and Ext scan the raw string.
 * Rel compares cleaned base and target element by element and climbs out of what is left of base
 * with "..". Only Abs reads process state, the working directory.
 */
#include "base/path.h"

#include <unistd.h>

#include <vector>

namespace dovrel::path {

std::string Clean(std::string_view p) {
  // An empty path means the current folder.
  if (p.empty()) return ".";
  // A ".." at the root is dropped, since nothing lies above "/", but a relative path keeps its
  // leading ".." elements.
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." pops a real element but stacks on an earlier "..": Clean("a/../../b") pops "a",
      // then keeps ".." and gives "../b", while Clean("/../x") gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Everything cancelled, as in "a/..", leaves no elements, and the result is "." rather than "".
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  // The extra slash is harmless because Clean collapses it: Join("a/", "/b") builds "a///b", which
  // becomes "a/b".
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  std::string ab = Join(a, b);
  return Join(ab, c);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  // The slash is kept in the prefix so that Dir("/b") cleans "/" to the root, while Dir("a/b")
  // cleans "a/" to "a".
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(p.substr(0, slash + 1));
}

std::string Ext(std::string_view p) {
  // The scan runs backward and stops at the first slash, so a dot in a folder name never counts:
  // Ext("a.b/c") is "".
  for (size_t i = p.size(); i > 0; --i) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  // getcwd fails when the working directory does not fit in 4096 bytes, and the caller then gets
  // the error.
  std::string buf(4096, '\0');
  if (getcwd(buf.data(), buf.size()) == nullptr) return Fail("無法取得目前資料夾");
  // The buffer is cut back to the string getcwd wrote.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return Join(buf, p);
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // A base of "." becomes empty, so the first target element mismatches at once and the whole
  // target is returned: Rel(".", "a/b") is "a/b".
  if (base == ".") base.clear();
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) {
    return Fail("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  }
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Each pass advances both indexes to the next slash, compares the current elements, and on a
  // match steps past the slash. For base "a/b" and target "a/c/d", "a" matches, then "b" and "c"
  // differ, leaving b0=2 and t0=2.
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A ".." left in base cannot be climbed out of by adding more "..", so Rel("../a", "b") fails.
  if (std::string_view(base).substr(b0, bi - b0) == "..") {
    return Fail("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  }
  if (b0 != bl) {
    // One ".." is emitted for each remaining base element, which is the number of slashes plus
    // one. For base "a/b" against "a/c/d", the remainder "b" has no slash, so the result is
    // "../c/d".
    size_t seps = 0;
    for (size_t k = b0; k < bl; ++k) {
      if (base[k] == '/') ++seps;
    }
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ.substr(t0));
    }
    return out;
  }
  // Base was fully matched, so the answer is the rest of the target.
  return targ.substr(t0);
}

bool Within(std::string_view root, std::string_view p) {
  const std::string r = Clean(root);
  const std::string c = Clean(p);
  if (c == r) return true;
  if (r == "/") return IsAbs(c);
  // The slash check keeps "/ab" from counting as inside "/a".
  return c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/';
}

}  // namespace dovrel::path
