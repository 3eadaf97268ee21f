#!/usr/bin/env bash
# 寫入前 hook（Write、Edit）：專案專屬的禁止寫法。
#
# 這是骨架：規則清單預設是空的，所以什麼都不擋。要加規則時，在下面 forbidden_rules 的
# RULES 區塊裡每行寫一條：延伸正規表示式（grep -E 的語法）、一個 tab、給程式助理看的說明。
# 以 # 開頭的行是註解。.claude/ 底下的檔案（包括這支 hook 自己）不檢查。
#
# 命中時以狀態 2 結束，理由寫到標準錯誤，程式助理會照說明改寫。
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

forbidden_rules() {
  cat <<'RULES'
# 範例（把開頭的 # 拿掉才會生效）：
# console\.log\(	正式程式碼不留 console.log，請用專案的 logger
# FIXME\(hack\)	不要留下 hack 標記，改成開 issue 追蹤
RULES
}

file_path=$(hook_field tool_input.file_path)
[ -n "$file_path" ] || exit 0
rel=$(project_rel "$file_path")
case $rel in
  .claude/*) exit 0 ;;
esac

text=$HOOK_TMP/text
hook_field tool_input.content >"$text"
[ -s "$text" ] || hook_field tool_input.new_string >"$text"
[ -s "$text" ] || exit 0

report=$HOOK_TMP/report
: >"$report"
while IFS=$'\t' read -r pattern why; do
  case $pattern in '' | '#'*) continue ;; esac
  lines=$(grep -nE -e "$pattern" "$text" 2>/dev/null | cut -d: -f1 | head -n 5 | tr '\n' ' ')
  [ -n "$lines" ] || continue
  printf '  第 %s行：%s\n' "$lines" "${why:-$pattern}" >>"$report"
done < <(forbidden_rules)

[ -s "$report" ] || exit 0
{
  echo "pre-write-guard：${rel:-$file_path} 的內容用到這個專案禁止的寫法："
  cat "$report"
  echo "請照說明改寫後再寫入；規則在 .claude/hooks/pre-write-guard.sh。"
} >&2
exit 2
