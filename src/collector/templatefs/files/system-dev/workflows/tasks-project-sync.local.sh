#!/usr/bin/env bash
# tasks.md 投影到 GitHub Project 的本機這一半：檢查 tasks.md、確認雲端看得到最新版本，
# 再觸發 system-dev/workflows/tasks-project-sync.yaml（需已複製到 .github/workflows/）。
#
# 用法：bash system-dev/workflows/tasks-project-sync.local.sh [--dry-run] [tasks.md 路徑]
#   不給路徑時用目前 status: active 的設計文件旁邊的 tasks.md。
#   --dry-run 只列出會投影的任務與將執行的指令，不觸發。
# 需要 git；真的觸發時還需要已登入的 gh。
set -u

dry=0
if [ "${1:-}" = "--dry-run" ]; then
  dry=1
  shift
fi

root=$(git rev-parse --show-toplevel 2>/dev/null) || {
  echo "這裡不是 git repository；投影要靠雲端的 workflow，必須在 repository 裡執行。" >&2
  exit 1
}
cd "$root" || exit 1

tasks=${1:-}
if [ -z "$tasks" ]; then
  for f in system-dev/docs/3-specs/*/design.md; do
    [ -f "$f" ] || continue
    case $f in */TEMPLATE-sdd/design.md) continue ;; esac
    if awk '
      NR == 1 { if ($0 !~ /^---[ \t\r]*$/) exit; next }
      /^---[ \t\r]*$/ { exit }
      /^status:[ \t]*active[ \t\r]*(#.*)?$/ { found = 1; exit }
      END { exit found ? 0 : 1 }' "$f"; then
      if [ -n "$tasks" ]; then
        echo "有不只一份 active 的設計文件，請直接指定 tasks.md（或先執行 bash scripts/sdd-active-check.sh）。" >&2
        exit 1
      fi
      tasks=$(dirname "$f")/tasks.md
    fi
  done
  if [ -z "$tasks" ]; then
    echo "沒有 active 的設計文件，請指定要投影的 tasks.md。" >&2
    exit 1
  fi
fi
tasks=${tasks#./}
case $tasks in
  /*) tasks=${tasks#"$root"/} ;;
esac
if [ ! -f "$tasks" ]; then
  echo "找不到 $tasks" >&2
  exit 1
fi

# 只有符合「- [ ] T<編號> <標題>」的行會被投影；看起來像任務卻不符合格式的行要先修好。
# 每個任務一行：「x」或「-」（完成與否）、編號、標題，以空白分隔。
parsed=$(sed -nE -e 's/^[[:space:]]*- \[[xX]\] (T[0-9]+)[[:space:]]+(.+)$/x \1 \2/p' \
  -e 's/^[[:space:]]*- \[ \] (T[0-9]+)[[:space:]]+(.+)$/- \1 \2/p' "$tasks")
odd=$(grep -nE '^[[:space:]]*- \[' "$tasks" | grep -vE '^[0-9]+:[[:space:]]*- \[[ xX]\] T[0-9]+[[:space:]]+.+$')
if [ -n "$odd" ]; then
  echo "$tasks 有格式不對的任務行（應為「- [ ] T<編號> <標題>」）：" >&2
  printf '%s\n' "$odd" | sed 's/^/  /' >&2
  exit 1
fi
if [ -z "$parsed" ]; then
  echo "$tasks 裡沒有任何任務行。" >&2
  exit 1
fi
dups=$(printf '%s\n' "$parsed" | awk '{ print $2 }' | sort | uniq -d)
if [ -n "$dups" ]; then
  echo "$tasks 有重複的任務編號：$(printf '%s' "$dups" | tr '\n' ' ')" >&2
  exit 1
fi

total=$(printf '%s\n' "$parsed" | grep -c .)
done_count=$(printf '%s\n' "$parsed" | grep -c '^x ')
echo "$tasks：$total 個任務，完成 $done_count 個"
printf '%s\n' "$parsed" | awk '{ mark = ($1 == "x") ? "[x]" : "[ ]"; $1 = ""; print "  " mark $0 }'

# 雲端的 workflow 讀的是推上去的版本：本機還沒 commit 或還沒 push 的修改它看不到。
branch=$(git symbolic-ref --quiet --short HEAD 2>/dev/null) || {
  echo "目前不在任何分支上（detached HEAD），無法決定要投影哪個版本。" >&2
  exit 1
}
if [ -n "$(git status --porcelain -- "$tasks")" ]; then
  echo "$tasks 有還沒 commit 的修改，先 commit 並 push 再投影。" >&2
  [ "$dry" -eq 1 ] || exit 1
fi
if upstream=$(git rev-parse --abbrev-ref --symbolic-full-name '@{u}' 2>/dev/null); then
  if [ "$(git rev-list --count "$upstream..HEAD" -- "$tasks")" -gt 0 ]; then
    echo "$tasks 的修改還沒 push 到 $upstream，先 push 再投影。" >&2
    [ "$dry" -eq 1 ] || exit 1
  fi
else
  echo "分支 $branch 沒有設定上游，雲端可能看不到這個版本。" >&2
  [ "$dry" -eq 1 ] || exit 1
fi

cmd=(gh workflow run tasks-project-sync.yaml --ref "$branch" -f "tasks_path=$tasks")
if [ "$dry" -eq 1 ]; then
  echo "（--dry-run）將執行：${cmd[*]}"
  exit 0
fi
command -v gh >/dev/null 2>&1 || {
  echo "找不到 gh（GitHub 命令列工具），無法觸發 workflow。" >&2
  exit 1
}
"${cmd[@]}" || exit 1
echo "已觸發 tasks-project-sync；進度用 gh run list --workflow tasks-project-sync.yaml 查看。"
