#!/usr/bin/env bash
# 檢查單一進行中規則：system-dev/docs/3-specs/*/design.md 裡，前置資料為 status: active 的
# 設計文件必須恰好一份（規則見 system-dev/docs/3-specs/SDD-LIFECYCLE.md）。
#
# 用法：bash scripts/sdd-active-check.sh [-q] [專案根目錄]
#   不給根目錄時用 git 的最上層目錄，不在 git 裡就用目前目錄。
#   -q 只用結束狀態回答：0 恰好一份；1 沒有；2 超過一份；3 找不到 3-specs 資料夾。
# 每份設計文件的狀態也會列出來，方便看出哪一份該收尾。
set -u

quiet=0
if [ "${1:-}" = "-q" ]; then
  quiet=1
  shift
fi
root=${1:-}
if [ -z "$root" ]; then
  root=$(git rev-parse --show-toplevel 2>/dev/null || pwd)
fi
specs="$root/system-dev/docs/3-specs"

say() { [ "$quiet" -eq 1 ] || printf '%s\n' "$*"; }

if [ ! -d "$specs" ]; then
  say "找不到 $specs：這裡還沒有鋪設計文件的範本。"
  exit 3
fi

# 前置資料（第一行 --- 到下一個 ---）裡 status 的值；沒有前置資料或沒有 status 時印空字串。
status_of() {
  awk '
    NR == 1 { if ($0 !~ /^---[ \t\r]*$/) exit; next }
    /^---[ \t\r]*$/ { exit }
    /^status:/ { v = $0; sub(/^status:[ \t]*/, "", v); sub(/[ \t\r]*(#.*)?$/, "", v); print v; exit }' "$1"
}

active=0
active_list=
for f in "$specs"/*/design.md; do
  [ -f "$f" ] || continue
  case $f in */TEMPLATE-sdd/design.md) continue ;; esac
  st=$(status_of "$f")
  rel=${f#"$root"/}
  say "  ${st:-（沒有 status）}	$rel"
  if [ "$st" = active ]; then
    active=$((active + 1))
    active_list="$active_list  $rel
"
  fi
done

case $active in
  1)
    say "OK：恰好一份進行中的設計文件。"
    exit 0
    ;;
  0)
    say "沒有進行中的設計文件。改程式碼之前，先從 system-dev/docs/3-specs/TEMPLATE-sdd/ 複製一份並設為 active。"
    exit 1
    ;;
  *)
    say "有 $active 份設計文件同時是 active，只能留一份："
    [ "$quiet" -eq 1 ] || printf '%s' "$active_list"
    exit 2
    ;;
esac
