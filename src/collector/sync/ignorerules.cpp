#include "collector/sync/ignorerules.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/path.h"
#include "base/utf8.h"

namespace dovrel::collector {

bool isDependencyDirName(std::string_view name) {
  return std::find(dependencyDirNames.begin(), dependencyDirNames.end(), name) != dependencyDirNames.end();
}

std::string globToRegexp(std::string_view glob) {
  std::string out;
  out.reserve(glob.size() * 2);
  // Where the last "]" sits, so a "[" without a closing one is told apart in constant time
  // and a glob full of "[" stays linear.
  const size_t lastClose = glob.rfind(']');
  size_t literalStart = std::string_view::npos;
  auto flushLiteral = [&](size_t end) {
    if (literalStart != std::string_view::npos) {
      out += RE2::QuoteMeta(re2::StringPiece(glob.data() + literalStart, end - literalStart));
      literalStart = std::string_view::npos;
    }
  };
  // A run of "**" tokens means no more than one of them: "**/**/" is "**/", and any run
  // holding a bare "**" is ".*". Folding the run keeps a glob of thousands of "**/" from
  // becoming a program whose every match costs seconds.
  enum class Run { None, Dirs, Any };
  Run run = Run::None;
  size_t runAt = 0;
  static constexpr std::string_view kDirs = "(?:.*/)?";
  static constexpr std::string_view kAny = ".*";
  size_t i = 0;
  while (i < glob.size()) {
    const char c = glob[i];
    if (c == '*' && i + 1 < glob.size() && glob[i + 1] == '*') {
      flushLiteral(i);
      const bool dirs = i + 2 < glob.size() && glob[i + 2] == '/';
      i += dirs ? 3 : 2;
      if (run == Run::None) {
        runAt = out.size();
        out += dirs ? kDirs : kAny;
        run = dirs ? Run::Dirs : Run::Any;
      } else if (run == Run::Dirs && !dirs) {
        out.resize(runAt);
        out += kAny;
        run = Run::Any;
      }
      continue;
    }
    run = Run::None;
    if (c == '*') {
      flushLiteral(i);
      out += "[^/]*";
      ++i;
    } else if (c == '?') {
      flushLiteral(i);
      out += "[^/]";
      ++i;
    } else if (c == '[' && lastClose != std::string_view::npos && lastClose > i) {
      flushLiteral(i);
      const size_t close = glob.find(']', i + 1);
      out.append(glob.substr(i, close - i + 1));
      i = close + 1;
    } else {
      // Everything else, an unclosed "[" included, matches itself. Quoting whole runs keeps
      // multi-byte characters intact.
      if (literalStart == std::string_view::npos) literalStart = i;
      ++i;
    }
  }
  flushLiteral(glob.size());
  return out;
}

namespace {
// The longest run of the glob that globToRegexp turns into a quoted literal (tokenised the
// same way). Every path either expression matches holds that run, so a path without it is
// answered without running the expressions.
std::string longestLiteralRun(std::string_view glob) {
  const size_t lastClose = glob.rfind(']');
  size_t bestAt = 0, bestLen = 0, runAt = 0, runLen = 0;
  auto endRun = [&] {
    if (runLen > bestLen) {
      bestAt = runAt;
      bestLen = runLen;
    }
    runLen = 0;
  };
  size_t i = 0;
  while (i < glob.size()) {
    const char c = glob[i];
    if (c == '*' && i + 1 < glob.size() && glob[i + 1] == '*') {
      // "**/" may match nothing at all, its "/" included.
      endRun();
      i += i + 2 < glob.size() && glob[i + 2] == '/' ? 3 : 2;
    } else if (c == '*' || c == '?') {
      endRun();
      ++i;
    } else if (c == '[' && lastClose != std::string_view::npos && lastClose > i) {
      endRun();
      i = glob.find(']', i + 1) + 1;
    } else {
      if (runLen == 0) runAt = i;
      ++runLen;
      ++i;
    }
  }
  endRun();
  return std::string(glob.substr(bestAt, bestLen));
}
}  // namespace

std::optional<ignorePattern> compileIgnorePattern(std::string_view line) {
  ignorePattern p;
  p.raw = std::string(line);
  std::string_view s = line;
  if (s.starts_with('!')) {
    p.negate = true;
    s.remove_prefix(1);
  }
  if (s.starts_with('\\')) return std::nullopt;
  if (s.ends_with('/')) {
    p.dirOnly = true;
    s.remove_suffix(1);
  }
  const bool anchored = s.find('/') != std::string_view::npos;
  if (s.starts_with('/')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;

  const std::string body = globToRegexp(s);
  const std::string prefix = anchored ? "^" : "^(?:.*/)?";
  // Quiet: a line that does not compile is dropped, and nothing may reach standard error,
  // where every line becomes the app's "last error".
  RE2::Options opts(RE2::Quiet);
  // A smaller budget than RE2's default: a line whose program outgrows it does not compile
  // and is dropped, which bounds what every later match of every path can cost.
  opts.set_max_mem(kIgnoreRegexpMaxMem);
  auto re = std::make_shared<const RE2>(prefix + body + "$", opts);
  if (!re->ok()) return std::nullopt;
  auto reUnder = std::make_shared<const RE2>(prefix + body + "/.*$", opts);
  if (!reUnder->ok()) return std::nullopt;
  p.re = std::move(re);
  p.reUnder = std::move(reUnder);

  const auto isPlain = [](std::string_view t) { return t.find_first_of("*?[") == std::string_view::npos; };
  if (isPlain(s)) {
    p.shortcut = anchored ? ignorePattern::Shortcut::Exact : ignorePattern::Shortcut::Name;
    p.literal = std::string(s);
  } else if (!anchored && s.starts_with('*') && isPlain(s.substr(1))) {
    p.shortcut = ignorePattern::Shortcut::Suffix;
    p.literal = std::string(s.substr(1));
  } else {
    // Without a shortcut the literal is the run every match contains: most paths lack it,
    // and looking for it costs far less than the two expressions.
    p.literal = longestLiteralRun(s);
  }
  return p;
}

namespace {
// Paths the element shortcuts answer exactly like the expressions.
bool plainText(std::string_view path) {
  bool ascii = true;
  for (unsigned char c : path) {
    if (c == '\n') return false;
    ascii = ascii && c < 0x80;
  }
  return ascii || utf8::Valid(path);
}
}  // namespace

bool ignorePattern::matches(std::string_view path, bool isDir) const {
  if (shortcut != Shortcut::None && plainText(path)) return matchesPlain(path, isDir);
  return matchesRegexp(path, isDir);
}

bool ignorePattern::matchesPlain(std::string_view path, bool isDir) const {
  if (shortcut == Shortcut::None) {
    if (!literal.empty() && path.find(literal) == std::string_view::npos) return false;
    return matchesRegexp(path, isDir);
  }
  if (shortcut == Shortcut::Exact) {
    if (path.size() > literal.size() && path.starts_with(literal) && path[literal.size()] == '/') return true;
    if (dirOnly && !isDir) return false;
    return path == literal;
  }
  // Name and Suffix look at each element: a folder element that fits means the path lies
  // below a match; the last element decides whether the path itself matches.
  const auto fits = [&](std::string_view element) {
    return shortcut == Shortcut::Name ? element == literal : element.ends_with(literal);
  };
  size_t start = 0;
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    if (fits(path.substr(start, slash - start))) return true;
    start = slash + 1;
  }
  if (dirOnly && !isDir) return false;
  return fits(path.substr(start));
}

bool ignorePattern::matchesRegexp(std::string_view path, bool isDir) const {
  const re2::StringPiece text(path.data(), path.size());
  if (RE2::PartialMatch(text, *reUnder)) return true;
  if (dirOnly && !isDir) return false;
  return RE2::PartialMatch(text, *re);
}

namespace {

void addLine(std::string_view line, std::vector<ignorePattern>& out) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty() || line.starts_with('#')) return;
  if (auto p = compileIgnorePattern(line)) out.push_back(std::move(*p));
}

}  // namespace

std::vector<ignorePattern> parseIgnoreFile(const std::string& file) {
  std::vector<ignorePattern> out;
  // Non-blocking open and a type check: a FIFO named .gitignore must not hang a pass.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  // Streamed, so a huge file never sits in memory whole; the line buffer is bounded too.
  std::string line;
  char buf[65536];
  bool tooLong = false;
  while (!tooLong) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      const std::string_view part = chunk.substr(0, lf);
      if (line.size() + part.size() > kMaxIgnoreLine) {
        tooLong = true;
        break;
      }
      line.append(part);
      if (lf == std::string_view::npos) break;
      addLine(line, out);
      line.clear();
      chunk.remove_prefix(lf + 1);
    }
  }
  ::close(fd);
  if (!tooLong && !line.empty()) addLine(line, out);
  return out;
}

namespace {

void loadInto(const std::string& dir, const std::string& rel, int depth, IgnoreRules& rules) {
  auto pats = parseIgnoreFile(path::Join(dir, ".gitignore"));
  if (!pats.empty()) rules.sets.push_back(ignoreSet{rel, std::move(pats)});
  if (depth == 3) return;
  auto entries = fs::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.type != fs::FileType::Directory || e.name.starts_with('.') || isDependencyDirName(e.name)) continue;
    loadInto(path::Join(dir, e.name), rel.empty() ? e.name : rel + "/" + e.name, depth + 1, rules);
  }
}

}  // namespace

std::shared_ptr<const IgnoreRules> LoadIgnoreRules(const std::string& root) {
  auto rules = std::make_shared<IgnoreRules>();
  loadInto(root, "", 0, *rules);
  return rules;
}

bool IgnoreRules::Ignores(std::string_view rel, bool isDir) const {
  bool ignored = false;
  // Every tail of a plain path is plain too, so one look serves every set.
  const bool plain = !sets.empty() && plainText(rel);
  for (const auto& set : sets) {
    std::string_view p = rel;
    if (!set.dir.empty()) {
      // A .gitignore speaks about what lies below its folder, never about the folder.
      if (rel.size() <= set.dir.size() || !rel.starts_with(set.dir) || rel[set.dir.size()] != '/') continue;
      p = rel.substr(set.dir.size() + 1);
    }
    for (const auto& pat : set.pats) {
      const bool hit = plain ? pat.matchesPlain(p, isDir) : pat.matchesRegexp(p, isDir);
      if (hit) ignored = !pat.negate;
    }
  }
  return ignored;
}

}  // namespace dovrel::collector
