#!/usr/bin/env bash
# 讀取前 hook（Grep、Glob、Read、Bash）：先看 wiki，再翻原始碼。
#
# 從這次動作裡取出最有辨識度的關鍵字（Grep／Glob 的樣式、Read 的檔名、Bash 裡 grep/rg/find
# 類指令的引數），在 system-dev/wiki 的 Markdown 裡找；有命中時，這個關鍵字在這次對話裡
# 第一次出現就以狀態 2 擋一次，把命中的頁面與行列給程式助理。讀完 wiki 後再做一次同樣的動作
# 就會放行，同一個關鍵字之後不再擋。沒有命中、或動作本來就是在看 wiki，直接放行。
set -u
export LC_ALL=C

# ---- hook 輸入（每支 hook 都帶一份，讓單一檔案也能獨立運作） ----
# Claude Code 把一個 JSON 物件從標準輸入交給 hook，例如
#   {"session_id":"…","cwd":"…","hook_event_name":"PreToolUse","tool_name":"Write",
#    "tool_input":{"file_path":"…","content":"…"}}
# 不假設 jq 一定在：依序試 jq、python3、perl（JSON::PP），都沒有時用 awk 粗略解碼。
HOOK_TMP=$(mktemp -d "${TMPDIR:-/tmp}/claude-hook.XXXXXX") || exit 0
trap 'rm -rf "$HOOK_TMP"' EXIT
HOOK_INPUT=$HOOK_TMP/input.json
cat >"$HOOK_INPUT"

# hook_field <a.b.c>：印出該路徑上的字串值（不加換行）；沒有這個欄位就印空字串。
hook_field() {
  local path=$1
  if command -v jq >/dev/null 2>&1 &&
    jq -j --arg p "$path" 'getpath($p | split(".")) | strings' <"$HOOK_INPUT" 2>/dev/null; then
    return 0
  fi
  if command -v python3 >/dev/null 2>&1 &&
    python3 -c '
import json, sys
try:
    with open(sys.argv[2], encoding="utf-8", errors="surrogateescape") as f:
        v = json.load(f)
except Exception:
    sys.exit(3)
for k in sys.argv[1].split("."):
    v = v.get(k) if isinstance(v, dict) else None
if isinstance(v, str):
    try:
        b = v.encode("utf-8", "surrogateescape")
    except UnicodeError:
        b = v.encode("utf-8", "replace")
    sys.stdout.buffer.write(b)
' "$path" "$HOOK_INPUT" 2>/dev/null; then
    return 0
  fi
  if command -v perl >/dev/null 2>&1 &&
    perl -MJSON::PP -e '
local $/;
open(my $f, "<", $ARGV[1]) or exit 3;
my $v = eval { JSON::PP->new->utf8->decode(<$f>) };
exit 3 unless defined $v;
for my $k (split /\./, $ARGV[0]) { $v = ref($v) eq "HASH" ? $v->{$k} : undef }
binmode STDOUT, ":encoding(UTF-8)";
print $v if defined $v && !ref $v;
' "$path" "$HOOK_INPUT" 2>/dev/null; then
    return 0
  fi
  # 最後手段：只看欄位名稱（路徑最後一段）第一次出現的位置，處理常見的跳脫字元。
  LC_ALL=C awk -v key="${path##*.}" '
    { buf = buf (NR > 1 ? "\n" : "") $0 }
    END {
      if (!match(buf, "\"" key "\"[ \t\r\n]*:[ \t\r\n]*\"")) exit 0
      s = substr(buf, RSTART + RLENGTH); out = ""
      while (length(s) > 0) {
        if (match(s, /^[^"\\]+/)) { out = out substr(s, 1, RLENGTH); s = substr(s, RLENGTH + 1); continue }
        c = substr(s, 1, 1)
        if (c == "\"") break
        e = substr(s, 2, 1); s = substr(s, 3)
        if (e == "n") out = out "\n"
        else if (e == "t") out = out "\t"
        else if (e == "r") out = out "\r"
        else if (e == "b" || e == "f") out = out " "
        else if (e == "u") out = out "\\u"
        else out = out e
      }
      printf "%s", out
    }' "$HOOK_INPUT"
}

# 專案根目錄：Claude Code 給的 CLAUDE_PROJECT_DIR，其次是輸入裡的 cwd，最後是目前目錄。
PROJECT_DIR=${CLAUDE_PROJECT_DIR:-}
[ -n "$PROJECT_DIR" ] || PROJECT_DIR=$(hook_field cwd)
[ -n "$PROJECT_DIR" ] || PROJECT_DIR=$(pwd)
PROJECT_DIR=${PROJECT_DIR%/}

# project_rel <路徑>：相對於專案根目錄的路徑；在專案外面時印空字串。
project_rel() {
  local p=$1
  case $p in
    "$PROJECT_DIR"/*) p=${p#"$PROJECT_DIR"/} ;;
    /*) return 0 ;;
  esac
  while :; do
    case $p in
      ./*) p=${p#./} ;;
      *) break ;;
    esac
  done
  case "/$p/" in
    */../*) return 0 ;;
  esac
  printf '%s' "$p"
}
# ---- hook 輸入到此 ----

wiki="$PROJECT_DIR/system-dev/wiki"
[ -d "$wiki" ] || exit 0

# best_term：從標準輸入取最長的「字」（英數、底線或非 ASCII 位元組連成的一段，至少 3 個位元組），
# 略過太常見、找了也沒意義的字。
best_term() {
  tr -c 'A-Za-z0-9_\200-\377' '\n' | awk '
    BEGIN {
      n = split("the and for src lib bin usr tmp dev var etc home node_modules include type name " \
                "true false null json yaml txt html test tests dist build main index", w, " ")
      for (i = 1; i <= n; i++) noise[w[i]] = 1
    }
    length($0) >= 3 && !(tolower($0) in noise) && length($0) > length(best) { best = $0 }
    END { print best }'
}

tool=$(hook_field tool_name)
term=
case $tool in
  Grep)
    case "$(hook_field tool_input.path)" in *system-dev/wiki*) exit 0 ;; esac
    term=$(hook_field tool_input.pattern | best_term)
    ;;
  Glob)
    case "$(hook_field tool_input.path)" in *system-dev/wiki*) exit 0 ;; esac
    term=$(hook_field tool_input.pattern | best_term)
    ;;
  Read)
    file_path=$(hook_field tool_input.file_path)
    case "$file_path" in *system-dev/wiki/* | */CLAUDE.md | CLAUDE.md | *.claude/*) exit 0 ;; esac
    base=${file_path##*/}
    term=$(printf '%s' "${base%.*}" | best_term)
    ;;
  Bash)
    command=$(hook_field tool_input.command)
    case "$command" in *system-dev/wiki*) exit 0 ;; esac
    # 只管搜尋類的指令：第一個字是 grep、rg、ag、ack、find、fd，或是 git grep。
    first=$(printf '%s\n' "$command" | awk 'NR == 1 { print $1; if ($1 == "git") print $2 }' | tr '\n' ' ')
    case "$first" in
      "grep " | "egrep " | "fgrep " | "rg " | "ag " | "ack " | "find " | "fd " | "git grep ") ;;
      *) exit 0 ;;
    esac
    # 引數裡不是選項的字；第一個字（指令本身）不算。
    term=$(printf '%s\n' "$command" | head -n 1 | awk '{
      for (i = ($1 == "git" ? 3 : 2); i <= NF; i++) if (substr($i, 1, 1) != "-") print $i }' | best_term)
    ;;
  *) exit 0 ;;
esac
[ -n "$term" ] || exit 0

hits=$HOOK_TMP/hits
grep -rIilF --include='*.md' -e "$term" "$wiki" 2>/dev/null | sort | head -n 8 >"$hits"
[ -s "$hits" ] || exit 0

# 這次對話已經提醒過這個關鍵字就放行。
session=$(hook_field session_id | tr -c 'A-Za-z0-9_-' '_')
state="${TMPDIR:-/tmp}/claude-wiki-first-search.$(id -u 2>/dev/null || echo 0).${session:-none}"
key=$(printf '%s' "$term" | tr 'A-Z' 'a-z')
if [ -f "$state" ] && grep -qxF -e "$key" "$state"; then
  exit 0
fi
printf '%s\n' "$key" >>"$state"

{
  echo "wiki-first-search：搜尋程式碼之前，system-dev/wiki 已經有提到「$term」的頁面："
  while IFS= read -r page; do
    echo "  ${page#"$PROJECT_DIR"/}"
    grep -inF -e "$term" "$page" | head -n 2 | cut -c 1-200 | sed 's/^/    /'
  done <"$hits"
  echo "先讀這些頁面（從 system-dev/wiki/INDEX.md 也找得到）。讀完仍需要看原始碼，"
  echo "再執行一次同樣的動作即可；這個關鍵字在這次對話不會再被擋。"
} >&2
exit 2
