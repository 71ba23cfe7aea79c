-- The service's two tables. The service does not create them: apply this file once per database
-- (every database.<group>.link), e.g. psql "postgresql://user@host:5432/oss" -f oss/sql/schema.sql.
-- It can be applied again: it creates only what is missing.

CREATE TABLE IF NOT EXISTS file (
  id          bigint PRIMARY KEY,
  tenant_id   bigint NOT NULL DEFAULT 0,
  creator     text NOT NULL DEFAULT '',
  created_at  timestamptz,
  updater     text NOT NULL DEFAULT '',
  updated_at  timestamptz,
  deleted_at  timestamptz,
  file_url    text NOT NULL DEFAULT '',
  file_size   bigint NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS file_tenant_id_idx ON file (tenant_id);
-- One row per stored object: a retried upload's late insert cannot make a second one.
CREATE UNIQUE INDEX IF NOT EXISTS file_tenant_id_file_url_key ON file (tenant_id, file_url);

CREATE TABLE IF NOT EXISTS tenant_oss_total (
  id              bigint PRIMARY KEY,
  tenant_id       bigint NOT NULL DEFAULT 0,
  creator         text NOT NULL DEFAULT '',
  created_at      timestamptz,
  updater         text NOT NULL DEFAULT '',
  updated_at      timestamptz,
  deleted_at      timestamptz,
  used_oss_size   bigint NOT NULL DEFAULT 0,
  total_oss_size  bigint NOT NULL DEFAULT 0,
  CONSTRAINT tenant_oss_total_tenant_id_key UNIQUE (tenant_id)
);
