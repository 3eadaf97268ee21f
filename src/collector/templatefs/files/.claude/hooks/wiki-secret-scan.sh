#!/usr/bin/env bash
# 寫入前 hook（Write、Edit）：擋下把機密寫進 system-dev/wiki 的動作。
#
# wiki 會被同步、被搜尋、被貼進別的對話，所以密碼、金鑰、token、內嵌帳密的連線字串、
# 身分證字號、信用卡號一律不准進去。判斷規則和知識卡檢查完全相同：下面七種樣式逐行比對，
# 同一行含有 wiki-secret-ok 標記就不檢查那一行（給確定是假資料的範例用）。
#
# 命中時以狀態 2 結束，理由寫到標準錯誤，程式助理會看到並改寫內容；
# 訊息只說第幾行、哪一種，絕不把疑似機密的值再印一次。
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

# 七種樣式：名稱、一個 tab、樣式（PCRE 與 RE2 讀起來相同）。順序與知識卡檢查一致，不要單獨改。
secret_patterns() {
  cat <<'PATTERNS'
密碼/密鑰賦值	(?i)(?:pass(?:word)?|secret|api[_-]?key|access[_-]?key|auth[_-]?token|priv(?:ate)?[_-]?key)\s*[:=]\s*[^\s<>"']{6,}
私鑰 PEM 區塊	-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----
服務金鑰特徵	AKIA[0-9A-Z]{16}|gh[pousr]_[A-Za-z0-9]{20,}|xox[abprs]-[A-Za-z0-9-]{10,}|AIza[A-Za-z0-9_-]{20,}|sk_(?:live|test)_[A-Za-z0-9]{16,}
JWT token	eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}
連線字串內嵌帳密	(?i)[a-z][a-z0-9+.-]*://[^\s:/@]+:[^\s:/@]+@
台灣身分證字號	(?:^|[^A-Za-z0-9])[A-Z][12][0-9]{8}(?:$|[^0-9])
疑似信用卡號	(?:^|[^0-9])[0-9]{4}[ -]?[0-9]{4}[ -]?[0-9]{4}(?:[ -]?[0-9]{1,4})?(?:$|[^0-9])
PATTERNS
}
OPT_OUT=wiki-secret-ok

file_path=$(hook_field tool_input.file_path)
[ -n "$file_path" ] || exit 0
rel=$(project_rel "$file_path")
# 專案外的路徑也照樣看它是不是某個 system-dev/wiki 底下的檔案。
case "/${rel:-$file_path}" in
  */system-dev/wiki/*) ;;
  *) exit 0 ;;
esac

# Write 帶 content，Edit 帶 new_string；只檢查將要寫進去的文字。
text=$HOOK_TMP/text
hook_field tool_input.content >"$text"
[ -s "$text" ] || hook_field tool_input.new_string >"$text"
[ -s "$text" ] || exit 0

# 含標記的行換成空行，行號保持不變。
masked=$HOOK_TMP/masked
awk -v mark="$OPT_OUT" 'index($0, mark) { print ""; next } { print }' "$text" >"$masked"

# 能跑這些樣式的工具：grep -P 最快；macOS 的 grep 沒有 -P，就用 perl，再不然 python3。
engine=none
if printf 'ab\n' | grep -qaP 'a(?=b)' 2>/dev/null; then
  engine=grep
elif command -v perl >/dev/null 2>&1; then
  engine=perl
elif command -v python3 >/dev/null 2>&1; then
  engine=python3
fi

if [ "$engine" = none ]; then
  echo "wiki-secret-scan：找不到能跑機密樣式的工具（grep -P、perl、python3 都沒有），" \
    "為了安全先擋下對 ${rel:-$file_path} 的寫入。請安裝其中一個再試。" >&2
  exit 2
fi

# matching_lines <樣式>：印出命中的行號，一行一個。
matching_lines() {
  case $engine in
    grep) grep -naP -e "$1" "$masked" | cut -d: -f1 ;;
    perl) SECRET_PATTERN=$1 perl -ne 'BEGIN { $p = $ENV{SECRET_PATTERN} } chomp; print "$.\n" if /$p/o' "$masked" ;;
    python3) SECRET_PATTERN=$1 python3 -c '
import os, re, sys
p = re.compile(os.environ["SECRET_PATTERN"].encode())
with open(sys.argv[1], "rb") as f:
    for i, line in enumerate(f, 1):
        if p.search(line.rstrip(b"\n")):
            print(i)
' "$masked" ;;
  esac
}

report=$HOOK_TMP/report
: >"$report"
n=0
while IFS=$'\t' read -r label pattern; do
  [ -n "$pattern" ] || continue
  n=$((n + 1))
  for line in $(matching_lines "$pattern"); do
    printf '%s\t%s\t%s\n' "$line" "$n" "$label" >>"$report"
  done
done < <(secret_patterns)

[ -s "$report" ] || exit 0

{
  echo "wiki-secret-scan：拒絕寫入 ${rel:-$file_path}，內容疑似含有機密："
  sort -t "$(printf '\t')" -k1,1n -k2,2n "$report" | while IFS=$'\t' read -r line num label; do
    echo "  第 $line 行：[$num] $label"
  done
  echo "請把真正的值換成「<已遮蔽>」或環境變數名稱之類的佔位字，不要寫進 wiki。"
  echo "確定是假資料的範例，在那一行加上 $OPT_OUT 標記後再寫一次。"
} >&2
exit 2
