#!/usr/bin/env bash
# 對話開始 hook：發佈鏡像落後工作副本時提醒。
#
# 有些專案把 repository 另外發佈到一個鏡像（例如公開版的 remote）。鏡像的 remote 名稱依序取
# 環境變數 PUBLISH_REMOTE、git config publish.remote、名為 publish 的 remote；分支依序取
# PUBLISH_BRANCH、git config publish.branch、目前分支。都沒有設定就什麼也不說。
# 不連網路：比對的是最後一次 git fetch 留下的紀錄。任何情況都以狀態 0 結束。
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

command -v git >/dev/null 2>&1 || exit 0
cd "$PROJECT_DIR" 2>/dev/null || exit 0
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || exit 0

remote=${PUBLISH_REMOTE:-$(git config --get publish.remote 2>/dev/null)}
if [ -z "$remote" ] && git remote 2>/dev/null | grep -qx publish; then
  remote=publish
fi
[ -n "$remote" ] || exit 0

branch=${PUBLISH_BRANCH:-$(git config --get publish.branch 2>/dev/null)}
[ -n "$branch" ] || branch=$(git symbolic-ref --quiet --short HEAD 2>/dev/null)
[ -n "$branch" ] || exit 0

ref="refs/remotes/$remote/$branch"
if ! git rev-parse --verify --quiet "$ref" >/dev/null 2>&1; then
  echo "publish-lag-check：找不到 $remote/$branch 的紀錄（還沒 git fetch $remote？），無法比對發佈鏡像。"
  exit 0
fi

ahead=$(git rev-list --count "$ref..HEAD" 2>/dev/null || echo 0)
dirty=$(git status --porcelain --untracked-files=no 2>/dev/null | grep -c .)
[ "$ahead" -gt 0 ] || [ "$dirty" -gt 0 ] || exit 0

when=$(git log -1 --format=%cd --date=short "$ref" 2>/dev/null)
echo "== 發佈鏡像提醒：由 .claude/hooks/publish-lag-check.sh 印出 =="
if [ "$ahead" -gt 0 ]; then
  echo "發佈鏡像 $remote/$branch 落後工作副本 $ahead 個 commit（鏡像最新 commit 日期：${when:-不明}）："
  git log --format='  %h %s' -n 5 "$ref..HEAD" 2>/dev/null
  [ "$ahead" -gt 5 ] && echo "  …（其餘省略）"
fi
if [ "$dirty" -gt 0 ]; then
  echo "工作副本另有 $dirty 個已追蹤檔案的變更還沒 commit。"
fi
echo "以上依最後一次 git fetch $remote 為準。要不要發佈由使用者決定，不要自行 push。"
exit 0
