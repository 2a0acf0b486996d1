-- The replication-property tables: one row per (object, package) with the
-- package's RPackageID as PackID and Replicated 1 once the object has been
-- replicated in that package. They share one shape, so they are made from
-- this table, each when missing (the upgrade script runs this file too);
-- foreign_key_list.sql takes their package keys from it and drops it. A plain
-- table, not a temporary one: each file runs in a session of its own.
DROP TABLE IF EXISTS repl_prop_tables;
CREATE TABLE repl_prop_tables (
  table_name text, key_columns text, key_names text, extra_columns text, primary_key text, package_key text);
INSERT INTO repl_prop_tables VALUES
  ('CustomerReplProp', 'ObjectID integer NOT NULL DEFAULT 0', 'ObjectID', '', 'PK_C_objectpack',
   'FK_Customer_PACKID'),
  ('CustomerLocationReplProp', 'ObjectID integer NOT NULL DEFAULT 0', 'ObjectID', '', 'PK_CL_objectpack',
   'FK_CustomerLocation_PACKID'),
  ('BillingMapReplProp', 'ObjectID integer NOT NULL DEFAULT 0', 'ObjectID', '', 'PK_BM_objectpack',
   'FK_BillingMap_PACKID'),
  ('VaultAccountReplProp', 'ObjectID integer NOT NULL DEFAULT 0', 'ObjectID',
   'OperatingMode integer NOT NULL DEFAULT 0', 'PK_VA_objectpack', 'FK_VaultAccount_PACKID'),
  ('UserReplProp', 'ObjectID integer NOT NULL DEFAULT 0', 'ObjectID', '', 'PK_User_objectpack', 'FK_User_PACKID'),
  ('CustomerComputerReplProp', 'ObjectID integer NOT NULL DEFAULT 0', 'ObjectID', '', 'PK_CC_objectpack',
   'FK_CustomerComputer_PACKID'),
  ('ComputerUserReplProp', 'ComputerID integer NOT NULL DEFAULT 0, UserID integer NOT NULL DEFAULT 0',
   'ComputerID, UserID', '', 'PK_CU_objectpack', 'FK_ComputerUser_PACKID'),
  ('ComputerAliasReplProp', 'ObjectID integer NOT NULL DEFAULT 0', 'ObjectID', '', 'PK_CA_objectpack',
   'FK_ComputerAlias_PACKID'),
  ('ComputerBackupTypesReplProp', 'ComputerID integer NOT NULL DEFAULT 0, BackupTypeID integer NOT NULL DEFAULT 0',
   'ComputerID, BackupTypeID', '', 'PK_BT_objectpack', 'FK_computerbackuptypes_PACKID'),
  ('TaskReplProp', 'ObjectID integer NOT NULL DEFAULT 0', 'ObjectID',
   'OperatingMode integer NOT NULL DEFAULT 0, ReplicationBandwidthKBps integer NOT NULL DEFAULT 0',
   'PK_Task_objectpack', 'FK_Task_PACKID'),
  ('TaskAliasReplProp', 'ObjectID integer NOT NULL DEFAULT 0', 'ObjectID', '', 'PK_TA_objectpack',
   'FK_TaskAlias_PACKID'),
  ('PoolReplProp', 'ObjectGUID varchar(255) COLLATE vault_ci NOT NULL', 'ObjectGUID', '', 'PK_Pool_objectpack',
   'FK_Pool_PACKID'),
  ('VaultReplProp', 'ObjectID integer NOT NULL DEFAULT 0', 'ObjectID', '', 'PK_Vault_objectpack',
   'FK_Vault_PACKID'),
  ('VaultAliasReplProp', 'ObjectID integer NOT NULL DEFAULT 0', 'ObjectID', '', 'PK_VAlias_objectpack',
   'FK_VaultAlias_PACKID'),
  ('SatelliteVaultReplProp', 'ObjectID integer NOT NULL DEFAULT 0', 'ObjectID', '', 'PK_SV_objectpack',
   'FK_SatelliteVault_PACKID');

-- Columns in the order PackID, object key, extra columns, Replicated.
DO $$
DECLARE
  item record;
BEGIN
  FOR item IN SELECT * FROM repl_prop_tables LOOP
    EXECUTE format('CREATE TABLE IF NOT EXISTS %I (PackID integer NOT NULL DEFAULT 0, %s, %s Replicated FLAG NOT NULL DEFAULT 0, '
                   'CONSTRAINT %I PRIMARY KEY (%s, PackID))',
                   lower(item.table_name), item.key_columns,
                   CASE WHEN item.extra_columns = '' THEN '' ELSE item.extra_columns || ',' END,
                   lower(item.primary_key), item.key_names);
  END LOOP;
END
$$;
