-- Creates the vault database's contents from nothing (PostgreSQL 15): run
-- against the vault database by a role that owns its schema. Whatever the
-- schema held before is dropped first, so a second run starts afresh.
--
-- Identifiers are written unquoted: PostgreSQL folds them to lower case, so
-- the vault's queries may spell table and column names in any case. "user"
-- is a reserved word and is always quoted.
--
-- Text columns compare case-insensitively and accent-sensitively through the
-- collation vault_ci, as the vault's names always have (a short name differing
-- only in case is the same name); passwords compare exactly. Unique
-- constraints count NULLs as equal (NULLS NOT DISTINCT), so a nullable unique
-- column holds at most one NULL. Bits are FLAG (0 or 1), times are UTC
-- timestamps to the millisecond. The informational texts come as notices.

DO $$
DECLARE
  phase record;
  item record;
BEGIN
  -- Only objects of this schema that no extension owns.
  FOR phase IN SELECT * FROM (VALUES ('Stored Procedures', 'p', 'PROCEDURE'), ('Functions', 'f', 'FUNCTION'))
                 AS v(label, kind, keyword) LOOP
    RAISE NOTICE 'Dropping %...', phase.label;
    FOR item IN
      SELECT p.oid::regprocedure AS signature FROM pg_proc p
      WHERE p.pronamespace = current_schema()::regnamespace AND p.prokind::text = phase.kind
        AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_proc'::regclass AND d.objid = p.oid
                        AND d.deptype = 'e')
    LOOP
      EXECUTE format('DROP %s %s CASCADE', phase.keyword, item.signature);
    END LOOP;
  END LOOP;

  RAISE NOTICE 'Dropping Foreign Keys...';
  FOR item IN
    SELECT c.conrelid::regclass AS relation, c.conname FROM pg_constraint c
    WHERE c.connamespace = current_schema()::regnamespace AND c.contype = 'f'
  LOOP
    EXECUTE format('ALTER TABLE %s DROP CONSTRAINT %I', item.relation, item.conname);
  END LOOP;

  FOR phase IN SELECT * FROM (VALUES ('Views', ARRAY['v'], 'VIEW'), ('Tables', ARRAY['r', 'p'], 'TABLE'))
                 AS v(label, kinds, keyword) LOOP
    RAISE NOTICE 'Dropping %...', phase.label;
    FOR item IN
      SELECT c.oid::regclass AS relation FROM pg_class c
      WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind::text = ANY (phase.kinds)
        AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid
                        AND d.deptype = 'e')
    LOOP
      EXECUTE format('DROP %s IF EXISTS %s CASCADE', phase.keyword, item.relation);
    END LOOP;
  END LOOP;

  RAISE NOTICE 'Dropping UDTs...';
  DROP DOMAIN IF EXISTS DESCRIPTION, DOMAIN, PASSWORD, PATHNAME, TASKNAME, USERNAME, FLAG, TINYINT;
  DROP COLLATION IF EXISTS vault_ci;
END
$$;

DO $$ BEGIN RAISE NOTICE 'Creating UDTs...'; END $$;

CREATE COLLATION vault_ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false);

CREATE DOMAIN USERNAME AS varchar(40) COLLATE vault_ci;
CREATE DOMAIN TASKNAME AS varchar(64) COLLATE vault_ci;
CREATE DOMAIN PATHNAME AS varchar(255) COLLATE vault_ci;
CREATE DOMAIN PASSWORD AS varchar(256);
CREATE DOMAIN DOMAIN AS varchar(255) COLLATE vault_ci;
CREATE DOMAIN DESCRIPTION AS varchar(255) COLLATE vault_ci;
-- PATH names a built-in geometric type here, so the path type is PATHNAME.
-- The engine's bit and tinyint.
CREATE DOMAIN FLAG AS smallint CHECK (VALUE IN (0, 1));
CREATE DOMAIN TINYINT AS smallint CHECK (VALUE BETWEEN 0 AND 255);

DO $$ BEGIN RAISE NOTICE 'Creating Tables...'; END $$;

-- One row per schema revision ever applied.
CREATE TABLE RevisionHistory (
  Revision integer NOT NULL,
  DateModified timestamp(3) NOT NULL,  -- UTC time the revision was applied or last re-applied
  CONSTRAINT PK_RevisionHistory PRIMARY KEY (Revision),
  CONSTRAINT UQ_RevisionHistory UNIQUE NULLS NOT DISTINCT (DateModified)
);

-- Vault-wide settings kept in the database.
CREATE TABLE GlobalParameters (
  ParamName varchar(32) COLLATE vault_ci NOT NULL,
  ParamValue varchar(512) COLLATE vault_ci NULL DEFAULT NULL,
  CONSTRAINT PK_GlobalParameters PRIMARY KEY (ParamName)
);
