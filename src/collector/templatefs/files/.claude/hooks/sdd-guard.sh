#!/usr/bin/env bash
# 寫入前 hook（Write、Edit）：沒有進行中的設計文件，就不准改程式碼。
#
# 規則見 system-dev/docs/3-specs/SDD-LIFECYCLE.md：任何程式碼變更都要對應到
# system-dev/docs/3-specs/<功能>/design.md，其前置資料 status: active，而且同時只能有一份。
# 文件類檔案（Markdown、純文字）、system-dev/ 與 .claude/ 底下的檔案、專案外的檔案不受限制。
# 使用者明確同意暫停檢查時，可以在啟動 Claude Code 前設定 SDD_GUARD=off。
#
# 擋下時以狀態 2 結束，理由寫到標準錯誤給程式助理看。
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

[ "${SDD_GUARD:-on}" = off ] && exit 0

file_path=$(hook_field tool_input.file_path)
[ -n "$file_path" ] || exit 0
rel=$(project_rel "$file_path")
[ -n "$rel" ] || exit 0

case $rel in
  system-dev/* | .claude/*) exit 0 ;;
  *.md | *.markdown | *.txt | *.rst) exit 0 ;;
esac

specs="$PROJECT_DIR/system-dev/docs/3-specs"
# 範本還沒鋪進來的專案不套用這條規則。
[ -d "$specs" ] || exit 0

# 前置資料（第一行 --- 到下一個 ---）裡有 status: active 的設計文件，範本本身除外。
active=$HOOK_TMP/active
: >"$active"
for f in "$specs"/*/design.md; do
  [ -f "$f" ] || continue
  case $f in */TEMPLATE-sdd/design.md) continue ;; esac
  if awk '
    NR == 1 { if ($0 !~ /^---[ \t\r]*$/) exit; next }
    /^---[ \t\r]*$/ { exit }
    /^status:[ \t]*active[ \t\r]*(#.*)?$/ { found = 1; exit }
    END { exit found ? 0 : 1 }' "$f"; then
    printf '%s\n' "${f#"$PROJECT_DIR"/}" >>"$active"
  fi
done
count=$(grep -c . "$active")

[ "$count" -eq 1 ] && exit 0

{
  if [ "$count" -eq 0 ]; then
    echo "sdd-guard：沒有進行中的設計文件，先不要改 $rel。"
    echo "請先執行 /sdd-check，和使用者確認要做的事，從 system-dev/docs/3-specs/TEMPLATE-sdd/ 複製一份"
    echo "到 system-dev/docs/3-specs/<功能>/，寫好 design.md 並把 status 設為 active，再回來改程式碼。"
  else
    echo "sdd-guard：同時有 $count 份設計文件是 active，違反單一進行中規則："
    sed 's/^/  /' "$active"
    echo "請問使用者現在做的是哪一份，把其他的改成 paused 或 done，再回來改 $rel。"
  fi
  echo "規則在 system-dev/docs/3-specs/SDD-LIFECYCLE.md。"
} >&2
exit 2
