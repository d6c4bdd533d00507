#!/usr/bin/env bash
# Formats the tree the way scripts/lint.sh checks it: the whole web UI with prettier, and in C++
# the lines changed since the base commit (the same base as scripts/lint.sh) with clang-format.
# Re-run it after a merge instead of resolving formatting conflicts by hand.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
base="${VELTRUN_LINT_BASE:-$(git merge-base HEAD origin/main 2>/dev/null || git merge-base HEAD main 2>/dev/null || git rev-parse HEAD~1)}"
git clang-format --force --extensions cpp,hpp,h,cc "$base" >/dev/null || true
(cd ui && npx --no-install prettier --write --log-level warn .)
