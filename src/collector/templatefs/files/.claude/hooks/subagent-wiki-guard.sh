#!/usr/bin/env bash
# 委派前 hook（Task）：被派出去的代理也要先查 wiki。
#
# 子代理看不到這次對話，也不會自己想到 system-dev/wiki。委派的 prompt 裡沒有提到
# system-dev/wiki 時，以狀態 2 擋下，請程式助理把「先查 wiki」的指示加進 prompt 再派。
# 專案還沒有 wiki（沒有 system-dev/wiki/INDEX.md）時不擋。
set -u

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

[ "$(hook_field tool_name)" = Task ] || exit 0
[ -f "$PROJECT_DIR/system-dev/wiki/INDEX.md" ] || exit 0

prompt=$(hook_field tool_input.prompt)
case $prompt in
  '' | *system-dev/wiki*) exit 0 ;;
esac

{
  echo "subagent-wiki-guard：委派的指示裡沒有要子代理先查 wiki。請在 prompt 開頭加上類似這段再派一次："
  echo
  echo "  動手前先讀 system-dev/wiki/INDEX.md 與 system-dev/wiki/mistakes.md，"
  echo "  並用 grep 在 system-dev/wiki 搜尋這個任務的關鍵字；wiki 已有結論的部分照 wiki 做，"
  echo "  和 wiki 不一致的發現要在回報裡明白指出。"
} >&2
exit 2
