-- Brings a vault database of an earlier release to the current schema in
-- place (PostgreSQL 15), without losing data; script 112 follows it and
-- makes the stored procedures again. Every step looks in the catalog first
-- (does the table, column, constraint, index or trigger exist, how wide is a
-- column), so the script runs on a database of any earlier shape and again on
-- its own result. A failing batch stops the script with the server's error;
-- each batch is one transaction, so what it did is undone and the script can
-- run again once the cause is removed.
--
-- First the catalog tests the later batches share; upgrade_finish.sql drops
-- them. Names are compared in lower case, as unquoted names are kept.

DO $$
BEGIN
  RAISE NOTICE 'The database is the one connected to; recovery model and automatic closing have no counterpart on this engine and are left as they are.';
END
$$;

CREATE OR REPLACE FUNCTION upgrade_has_column(tableName text, columnName text) RETURNS boolean
LANGUAGE sql STABLE AS $$
  SELECT EXISTS (SELECT 1 FROM pg_attribute a
                 WHERE a.attrelid = to_regclass(quote_ident(lower(tableName))) AND a.attname = lower(columnName)
                   AND a.attnum > 0 AND NOT a.attisdropped)
$$;

CREATE OR REPLACE FUNCTION upgrade_has_constraint(tableName text, constraintName text) RETURNS boolean
LANGUAGE sql STABLE AS $$
  SELECT EXISTS (SELECT 1 FROM pg_constraint c
                 WHERE c.conrelid = to_regclass(quote_ident(lower(tableName))) AND c.conname = lower(constraintName))
$$;

-- Adds a column when the table lacks it; true when it did.
CREATE OR REPLACE FUNCTION upgrade_add_column(tableName text, columnName text, definition text) RETURNS boolean
LANGUAGE plpgsql AS $$
BEGIN
  IF upgrade_has_column(tableName, columnName) THEN
    RETURN false;
  END IF;
  EXECUTE format('ALTER TABLE %I ADD COLUMN %I %s', lower(tableName), lower(columnName), definition);
  RETURN true;
END
$$;

CREATE OR REPLACE FUNCTION upgrade_drop_column(tableName text, columnName text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  IF upgrade_has_column(tableName, columnName) THEN
    EXECUTE format('ALTER TABLE %I DROP COLUMN %I', lower(tableName), lower(columnName));
  END IF;
END
$$;

CREATE OR REPLACE FUNCTION upgrade_add_constraint(tableName text, constraintName text, definition text) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  IF NOT upgrade_has_constraint(tableName, constraintName) THEN
    EXECUTE format('ALTER TABLE %I ADD CONSTRAINT %I %s', lower(tableName), lower(constraintName), definition);
  END IF;
END
$$;

CREATE OR REPLACE FUNCTION upgrade_drop_constraint(tableName text, constraintName text) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  IF upgrade_has_constraint(tableName, constraintName) THEN
    EXECUTE format('ALTER TABLE %I DROP CONSTRAINT %I', lower(tableName), lower(constraintName));
  END IF;
END
$$;

-- Drops the defaults of task columns, found through TASK_DEFAULT_CONSTRAINTS.
CREATE OR REPLACE FUNCTION upgrade_drop_task_defaults(columnNames text[]) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  item record;
BEGIN
  FOR item IN SELECT d.ColumnName FROM TASK_DEFAULT_CONSTRAINTS d
              WHERE d.ColumnName = ANY (SELECT lower(n) FROM unnest(columnNames) AS n) LOOP
    EXECUTE format('ALTER TABLE task ALTER COLUMN %I DROP DEFAULT', item.ColumnName);
  END LOOP;
END
$$;

-- Drops the functions and procedures whose arguments or result use the type
-- (or an array of it), and the views over a column of the type or over the
-- table it is the row of, so that the type or the table can change; script
-- 112, which follows the upgrade, makes them again.
CREATE OR REPLACE FUNCTION upgrade_drop_routines_using(typeOid oid) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  item record;
BEGIN
  FOR item IN
    SELECT DISTINCT p.oid::regprocedure AS signature,
           CASE p.prokind WHEN 'p' THEN 'PROCEDURE' ELSE 'FUNCTION' END AS keyword
    FROM pg_depend d INNER JOIN pg_proc p ON p.oid = d.objid
    WHERE d.classid = 'pg_proc'::regclass AND d.refclassid = 'pg_type'::regclass
      AND d.refobjid IN (typeOid, (SELECT t.typarray FROM pg_type t WHERE t.oid = typeOid))
  LOOP
    EXECUTE format('DROP %s %s', item.keyword, item.signature);
  END LOOP;
  FOR item IN
    SELECT DISTINCT v.oid::regclass AS view
    FROM pg_depend d INNER JOIN pg_rewrite r ON r.oid = d.objid
    INNER JOIN pg_class v ON v.oid = r.ev_class
    LEFT JOIN pg_attribute a ON a.attrelid = d.refobjid AND a.attnum = d.refobjsubid
    WHERE d.classid = 'pg_rewrite'::regclass AND d.refclassid = 'pg_class'::regclass
      AND v.relkind = 'v' AND v.oid <> d.refobjid
      AND (a.atttypid = typeOid OR d.refobjid = (SELECT t.typrelid FROM pg_type t WHERE t.oid = typeOid))
  LOOP
    EXECUTE format('DROP VIEW IF EXISTS %s CASCADE', item.view);
  END LOOP;
END
$$;

-- Points every reference to location `fromId` at location `toId`, then
-- deletes `fromId`: two locations that are one place become one.
CREATE OR REPLACE FUNCTION upgrade_move_location(fromId integer, toId integer) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  UPDATE Pool SET StorageLocation1ID = toId WHERE StorageLocation1ID = fromId;
  UPDATE Pool SET StorageLocation2ID = toId WHERE StorageLocation2ID = fromId;
  UPDATE Pool SET StorageLocation3ID = toId WHERE StorageLocation3ID = fromId;
  UPDATE task SET SynchFilesStorageLocationID = toId WHERE SynchFilesStorageLocationID = fromId;
  UPDATE customercomputer SET ComputerStorageLocationID = toId WHERE ComputerStorageLocationID = fromId;
  DELETE FROM storagelocations WHERE LocationID = fromId;
END
$$;

-- The online storage of older releases (online groups and work groups)
-- becomes one online group "SG01": a location whose path an earlier location
-- of those groups has is merged into it, the others move into the first
-- online group, and the other groups go.
CREATE OR REPLACE FUNCTION upgrade_merge_online_storage() RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  item record;
  target integer;
BEGIN
  FOR item IN
    SELECT l.LocationID AS duplicate,
           (SELECT min(k.LocationID) FROM storagelocations k
            INNER JOIN storagegroups kg ON kg.StorageGroupID = k.StorageGroupID
            WHERE kg.Type IN ('O', 'W') AND k.Path = l.Path AND k.LocationID < l.LocationID) AS kept
    FROM storagelocations l
    INNER JOIN storagegroups g ON g.StorageGroupID = l.StorageGroupID
    WHERE g.Type IN ('O', 'W')
  LOOP
    IF item.kept IS NOT NULL THEN
      PERFORM upgrade_move_location(item.duplicate, item.kept);
    END IF;
  END LOOP;
  SELECT min(g.StorageGroupID) INTO target FROM storagegroups g WHERE g.Type = 'O';
  IF target IS NULL THEN
    RETURN;
  END IF;
  UPDATE storagelocations l SET StorageGroupID = target
    FROM storagegroups g
    WHERE g.StorageGroupID = l.StorageGroupID AND g.Type IN ('O', 'W') AND g.StorageGroupID <> target;
  DELETE FROM storagegroups g WHERE g.Type IN ('O', 'W') AND g.StorageGroupID <> target;
  UPDATE storagegroups g SET Name = 'SG01' WHERE g.StorageGroupID = target;
END
$$;

DO $$ BEGIN RAISE NOTICE 'Adding new backup types...'; END $$;
INSERT INTO backuptypelookup (BackupTypeID, BackupType, Description) VALUES
  (6, 'ESXFarm', 'VMWare ESX Cluster'),
  (111, 'DPM', 'Microsoft DPM')
  ON CONFLICT (BackupTypeID) DO NOTHING;
