#!/usr/bin/env bash
# Style and static-analysis gates, part of the test command:
#  - C++: clang-format on the lines changed since the base commit, clang-tidy (.clang-tidy) on the
#    changed source files, and no whitespace errors in the change (.editorconfig's rules);
#  - web UI: eslint, prettier and tsc --noEmit on the whole UI.
# The base is $VELTRUN_LINT_BASE, else the merge base with origin/main (or main), else the parent commit;
# on a branch that is origin/main itself, the last commit is checked. Needs the build's
# compile_commands.json ($VELTRUN_BUILD_DIR, default build/). Exits non-zero on any finding.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELTRUN_BUILD_DIR:-$here/build}"
cd "$here"
status=0

base="${VELTRUN_LINT_BASE:-}"
if [[ -z "$base" ]]; then
  base="$(git merge-base HEAD origin/main 2>/dev/null || git merge-base HEAD main 2>/dev/null || true)"
  if [[ -z "$base" || "$base" == "$(git rev-parse HEAD)" ]]; then
    base="$(git rev-parse -q --verify HEAD~1 2>/dev/null || true)"
  fi
fi

if [[ -n "$base" ]]; then
  echo "== C++ style of the changes since ${base:0:12}"
  mapfile -t changed < <(git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.hpp' '*.h' '*.cc')
  if ((${#changed[@]})); then
    diff="$(git clang-format --diff --extensions cpp,hpp,h,cc "$base" -- "${changed[@]}" 2>&1)"
    if grep -q '^diff \|^@@' <<<"$diff"; then
      echo "$diff"
      echo "clang-format: the changed lines above are not formatted (scripts/format.sh fixes them)"
      status=1
    fi
    sources=()
    for f in "${changed[@]}"; do
      [[ "$f" == *.cpp && -f "$f" ]] && grep -q "\"file\": \"$here/$f\"" "$build/compile_commands.json" && sources+=("$f")
    done
    if ((${#sources[@]})); then
      echo "== clang-tidy on ${#sources[@]} changed source file(s)"
      printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2>/dev/null \
        | grep -v '^[0-9]* warnings\? generated\.$' >"$build/clang-tidy.log"
      if grep -q 'error:\|warning:' "$build/clang-tidy.log"; then
        cat "$build/clang-tidy.log"
        status=1
      fi
    fi
  fi
  if ! git diff --check "$base" -- . ':!*.md' ':!ui/package-lock.json'; then
    echo "whitespace errors in the change (trailing spaces, or a blank line at the end of a file)"
    status=1
  fi
fi

if [[ -f ui/package.json ]]; then
  echo "== web UI: eslint, prettier, tsc"
  (cd ui && npx --no-install eslint --max-warnings 0 .) || status=1
  (cd ui && npx --no-install prettier --check --log-level warn .) || status=1
  (cd ui && npx --no-install tsc --noEmit) || status=1
fi
exit $status
