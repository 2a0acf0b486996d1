-- Cascade deletions that became triggers, the vault alias key, and the
-- columns later releases added, each when missing. The triggers themselves
-- are made again by triggers_and_views.sql further on.

DO $$
BEGIN
  RAISE NOTICE 'Replacing cascade deletion to triggers...';
  PERFORM upgrade_drop_constraint('ReplicationChannel', 'FK_ReplicationChannel_satellitevault');
  PERFORM upgrade_drop_constraint('satellitevault', 'FK_satellitevault_customer');

  RAISE NOTICE 'Altering Existing Tables...';
  PERFORM upgrade_drop_constraint('vaultalias', 'CU_VaultAlias_GUID');
  PERFORM upgrade_add_constraint('vaultalias', 'CU_VaultAlias_VaultID_VaultGUID',
                                 'UNIQUE NULLS NOT DISTINCT (VaultID, VaultGUID)');

  PERFORM upgrade_add_column('vault', 'DedupType', $d$char(1) COLLATE vault_ci NOT NULL DEFAULT 'T'$d$);
  PERFORM upgrade_add_constraint('vault', 'CC_VaultDedupType',
                                 $d$CHECK (DedupType = 'T' OR DedupType = 'C' OR DedupType = 'V')$d$);
  PERFORM upgrade_add_column('customer', 'DedupType', $d$char(1) COLLATE vault_ci NOT NULL DEFAULT 'T'$d$);
  PERFORM upgrade_add_constraint('customer', 'CC_CustomerDedupType',
                                 $d$CHECK (DedupType = 'T' OR DedupType = 'C' OR DedupType = 'V')$d$);
  PERFORM upgrade_add_column('customer', 'IsDedupInheritanceAllowed', 'FLAG NOT NULL DEFAULT 1');
  PERFORM upgrade_add_column('task', 'IsDedupInheritanceAllowed', 'FLAG NOT NULL DEFAULT 1');
  -- Packages that were there get mode 255 (not yet set) and a GUID of their own.
  PERFORM upgrade_add_column('ReplicationPackage', 'ReplicationMode', 'integer NOT NULL DEFAULT 255');
  PERFORM upgrade_add_column('ReplicationPackage', 'GUID', 'uuid NOT NULL DEFAULT gen_random_uuid()');
  PERFORM upgrade_add_column('ReplicationEvent', 'EventType', 'integer NULL');
  PERFORM upgrade_add_column('ReplicationEvent', 'RecursionLevel', 'integer NOT NULL DEFAULT -1');
END
$$;

-- The default of each column of task, under the name the original engine
-- gave it ("DF_task_" and the column); the upgrade drops defaults through it.
DROP VIEW IF EXISTS TASK_DEFAULT_CONSTRAINTS;
CREATE VIEW TASK_DEFAULT_CONSTRAINTS AS
  SELECT current_database()::text AS CatalogName, c.relname::text AS TableName,
         ('DF_task_' || a.attname)::text AS ConstraintName, a.attname::text AS ColumnName
  FROM pg_attrdef d
  INNER JOIN pg_class c ON c.oid = d.adrelid
  INNER JOIN pg_attribute a ON a.attrelid = d.adrelid AND a.attnum = d.adnum
  WHERE c.relname = 'task' AND c.relnamespace = current_schema()::regnamespace;
