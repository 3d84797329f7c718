#!/usr/bin/env bash
# Installs the npm packages of the browser tests from the lockfile when they are
# missing or differ from it (the CTest fixture that every browser test requires).
set -euo pipefail
cd "$(dirname "$0")"
if node -e '
  const lock = require("./package-lock.json").packages["node_modules/playwright-core"].version;
  const have = require("./node_modules/playwright-core/package.json").version;
  process.exit(lock === have ? 0 : 1);' 2>/dev/null; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
