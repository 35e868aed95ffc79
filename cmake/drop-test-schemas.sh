#!/bin/sh
# Drops the migrated PostgreSQL schemas that the test programs keep for one another between their
# tests (see src/database/db/testing.h): CTest runs this after the last test that uses
# the server named by KAVRIN_TEST_PG_URL. Each schema goes in a transaction of its own, so that a
# long list never needs more locks than the server has. A server that is thrown away after the run
# (KAVRIN_TEST_PG_THROWAWAY=1, as CI's is) keeps them: dropping them would only take time.
[ -n "${KAVRIN_TEST_PG_URL:-}" ] || exit 0
[ "${KAVRIN_TEST_PG_THROWAWAY:-}" != 1 ] || exit 0
if ! command -v psql >/dev/null 2>&1; then
  echo "psql is not installed: the kept test schemas stay on the server"
  exit 0
fi
psql -X -q -v ON_ERROR_STOP=1 -d "$KAVRIN_TEST_PG_URL" <<'SQL'
set client_min_messages = warning;
select format('drop schema if exists %I cascade', nspname) from pg_namespace
 where nspname ~ '^test(pool|base)_[0-9a-f]{16}_' order by nspname desc \gexec
SQL
