#!/usr/bin/env bash
# 對話開始 hook（新對話、接續、清除後）：把上次的進度印進新的對話。
#
# 標準輸出會成為程式助理在這次對話裡的背景資料，所以只印重點：
#   - system-dev/wiki/principles.md 的條列（設計原則，每次對話都要看到）；
#   - system-dev/wiki/status.md 的「一句話現況」「進行中」「下一步」「待決問題」，每節最多 8 行；
#   - 目前 status: active 的設計文件。
# 這支 hook 只讀檔，任何情況都以狀態 0 結束，不會擋住對話。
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

wiki="$PROJECT_DIR/system-dev/wiki"
status="$wiki/status.md"
principles="$wiki/principles.md"

# 去掉 HTML 註解（範本裡的填寫說明）之後的內容。
strip_comments() {
  awk '
    incomment { if (index($0, "-->")) incomment = 0; next }
    /^[ \t]*<!--/ { if (!index($0, "-->")) incomment = 1; next }
    { print }' "$1"
}

echo "== 專案記憶：由 .claude/hooks/session-start-recall.sh 在對話開始時印出 =="

if [ -f "$principles" ]; then
  echo
  echo "## 設計原則（system-dev/wiki/principles.md）"
  strip_comments "$principles" | grep -E '^[[:space:]]*([-*]|[0-9]+\.)[[:space:]]' | head -n 20
fi

if [ -f "$status" ]; then
  updated=$(awk 'NR == 1 && !/^---/ { exit } NR > 1 && /^---/ { exit } /^updated:/ { sub(/^updated:[ \t]*/, ""); print; exit }' "$status")
  echo
  echo "## 目前狀態（system-dev/wiki/status.md${updated:+，更新於 $updated}）"
  strip_comments "$status" | awk '
    /^## / {
      name = substr($0, 4); sub(/[ \t\r]+$/, "", name)
      keep = (name == "一句話現況" || name == "進行中" || name == "下一步" || name == "待決問題")
      if (keep) { print ""; print "### " name }
      shown = 0; next
    }
    keep && NF > 0 && shown < 8 { print; shown++ }'
else
  echo
  echo "這個專案還沒有 system-dev/wiki/status.md。若要建立專案記憶，請執行 /wiki-init。"
fi

specs="$PROJECT_DIR/system-dev/docs/3-specs"
if [ -d "$specs" ]; then
  active=
  for f in "$specs"/*/design.md; do
    [ -f "$f" ] || continue
    case $f in */TEMPLATE-sdd/design.md) continue ;; esac
    if awk '
      NR == 1 { if ($0 !~ /^---[ \t\r]*$/) exit; next }
      /^---[ \t\r]*$/ { exit }
      /^status:[ \t]*active[ \t\r]*(#.*)?$/ { found = 1; exit }
      END { exit found ? 0 : 1 }' "$f"; then
      active="$active  ${f#"$PROJECT_DIR"/}
"
    fi
  done
  echo
  if [ -n "$active" ]; then
    echo "## 進行中的設計文件"
    printf '%s' "$active"
  else
    echo "## 進行中的設計文件：沒有（改程式碼之前先執行 /sdd-check）"
  fi
fi

case "$(hook_field source)" in
  resume) echo; echo "這是接續的對話：先確認上面的「下一步」是否還是使用者要的。" ;;
  clear) echo; echo "對話剛被清除：需要更多脈絡時執行 /wiki-recall。" ;;
esac
exit 0
