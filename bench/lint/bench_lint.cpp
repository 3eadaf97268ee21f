// bench_lint card <file>                 writes a wiki card of about 4,000 characters
// bench_lint hostile-card <file>         writes a card of 100,000 distinct words
// bench_lint source <file> <MB> text|bin  writes a document of that size
// bench_lint run <card> <source>          lints the card against the source, as a pass does
#include <cstdio>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/utf8.h"
#include "collector/cards/lint.h"

namespace {

std::string Card() {
  std::string c =
      "---\ntags: [看板, 專案-管理, 交付]\ngloss: 說明團隊如何用看板管理每週的交付節奏與在製品上限。\n"
      "created: 2024-03-01\nupdated: 2024-05-20\n---\n# 看板交付流程\n\n← [[00-INDEX]]\n\n## 摘要\n";
  for (int i = 0; dovrel::utf8::Count(c) < 3100; ++i) {
    c += fmt::format("第 {} 段：團隊以 [[看板方法]] 追蹤 WIP-{} 的狀態，週期時間為 {}.{} 天。", i, i, 3 + i % 7, i % 10);
  }
  c += "\n\n## 重點\n";
  for (int i = 0; i < 12; ++i) c += fmt::format("- 限制在製品可縮短交付週期 {} 天，見 [[在製品上限]]。\n", i + 2);
  c += "\n## 實體\n- **大野耐一**（人物）— 豐田生產方式的推手。\n- **Kanban**（概念）— 視覺化工作流程。\n";
  c += "\n## 關聯\n### 內文知識關係\n- 看板方法 >> 限制 >> 在製品\n### 卡片關係\n"
       "- [[看板交付流程]] >> 整理出 >> [[看板方法]]\n### 出處\n- `../看板.docx` >> 提及 >> 看板交付流程\n";
  return c;
}

// What a runaway or hostile reply may file as a card: a hundred thousand distinct words.
std::string HostileCard() {
  std::string c = "---\ngloss: 很多字。\n---\n## 摘要\n";
  for (int i = 0; i < 100000; ++i) c += fmt::format("Term{}x{} ", i, i % 97);
  return c + "\n## 重點\n- 一\n## 實體\n- **甲**\n## 關聯\n";
}

std::string Source(size_t mb, bool binary) {
  std::mt19937_64 rng(42);
  std::string s;
  s.reserve(mb << 20);
  if (binary) {
    while (s.size() < (mb << 20)) {
      const uint64_t v = rng();
      s.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  } else {
    static const char* words[] = {"看板", "團隊", "交付", "週期", "WIP", "在製品", "流程", "Kanban",
                                  "改善", "每週", "限制", "狀態", "3.5", "2024", "。", "，", "\n"};
    while (s.size() < (mb << 20)) s += words[rng() % 17];
  }
  s.resize(mb << 20);
  return s;
}

int Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dovrel;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "card" && argc == 3) {
    auto st = fs::WriteFile(argv[2], Card(), 0644);
    return st ? 0 : Die(st.error().text());
  }
  if (mode == "hostile-card" && argc == 3) {
    auto st = fs::WriteFile(argv[2], HostileCard(), 0644);
    return st ? 0 : Die(st.error().text());
  }
  if (mode == "source" && argc == 5) {
    auto st = fs::WriteFile(argv[2], Source(std::stoul(argv[3]), std::string(argv[4]) == "bin"), 0644);
    return st ? 0 : Die(st.error().text());
  }
  if (mode == "run" && argc == 4) {
    auto card = fs::ReadFile(argv[2]);
    auto source = fs::ReadFile(argv[3]);
    if (!card || !source) return Die("cannot read inputs");
    const collector::LintResult r = collector::LintCard(*card, *source);
    std::printf("hard %zu soft %zu\n", r.Hard.size(), r.Soft.size());
    return 0;
  }
  return Die("usage: bench_lint card <f> | hostile-card <f> | source <f> <MB> text|bin | run <card> <source>");
}
