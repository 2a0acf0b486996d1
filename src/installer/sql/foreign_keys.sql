-- The foreign keys of all tables, one row each, added once every table
-- exists. Keys without an action refuse to delete or change a row that is
-- still referenced; the check runs at the end of the statement, after the
-- cascades, so a delete whose cascades remove the referencing rows too passes.

DO $$ BEGIN RAISE NOTICE 'Creating Foreign Keys...'; END $$;

CREATE TEMPORARY TABLE vault_foreign_keys (
  table_name text, constraint_name text, columns text, referenced_table text, referenced_columns text,
  actions text);
INSERT INTO vault_foreign_keys VALUES
  -- The account tree.
  ('billingmap', 'FK_billingmap_customer', 'CustomerID', 'customer', 'CustomerID',
   'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('customerlocation', 'FK_customerlocation_billingmap', 'BillingID', 'billingmap', 'BillingID',
   'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('customerlocation', 'FK_customerlocation_customer', 'CustomerID', 'customer', 'CustomerID', ''),
  ('vaultaccount', 'FK_vaultaccount_archive_storagegroups', 'ArchiveGroupID', 'storagegroups', 'StorageGroupID', ''),
  ('vaultaccount', 'FK_vaultaccount_secondary_storagegroups', 'SecondaryGroupID', 'storagegroups', 'StorageGroupID',
   ''),
  ('vaultaccount', 'FK_vaultaccount_customerlocation', 'CustomerLocationID', 'customerlocation',
   'CustomerLocationID', 'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('vaultaccount', 'FK_vaultaccount_vault', 'VaultID', 'vault', 'VaultID', 'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('user', 'FK_user_archive_storagegroups', 'ArchiveGroupID', 'storagegroups', 'StorageGroupID', ''),
  ('user', 'FK_user_secondary_storagegroups', 'SecondaryGroupID', 'storagegroups', 'StorageGroupID', ''),
  ('user', 'FK_user_vaultaccount', 'VaultAccountID', 'vaultaccount', 'VaultAccountID', ''),
  ('restriction', 'FK_restriction_restrictiontypelookup', 'RestrictionTypeID', 'restrictiontypelookup',
   'RestrictionTypeID', ''),
  ('restriction', 'FK_restriction_user', 'UserID', 'user', 'UserID', 'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('customercomputer', 'FK_customercomputer_customerlocation', 'CustomerLocationID', 'customerlocation',
   'CustomerLocationID', 'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('customercomputer', 'FK_customercomputer_storagelocation', 'ComputerStorageLocationID', 'storagelocations',
   'LocationID', ''),
  ('computeruser', 'FK_computeruser_customercomputer', 'ComputerID', 'customercomputer', 'CustomerComputerID',
   'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('computeruser', 'FK_computeruser_user', 'UserID', 'user', 'UserID', 'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('computeralias', 'FK_computeralias_customercomputer', 'ComputerID', 'customercomputer', 'CustomerComputerID',
   'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('computeralias', 'FK_computeralias_vault', 'VaultID', 'vault', 'VaultID', 'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('computersbackuptypes', 'FK_computersbackuptypes_backuptypelookup', 'BackupTypeID', 'backuptypelookup',
   'BackupTypeID', ''),
  ('computersbackuptypes', 'FK_computersbackuptypes_computer', 'ComputerID', 'customercomputer',
   'CustomerComputerID', 'ON DELETE CASCADE ON UPDATE CASCADE'),
  -- Tasks, pools and storage.
  ('task', 'FK_Task_Pool', 'PoolGUIDForNewSS', 'Pool', 'PoolGUID', ''),
  ('task', 'FK_task_archive_storagegroups', 'ArchiveGroupID', 'storagegroups', 'StorageGroupID', ''),
  ('task', 'FK_task_customercomputer', 'CustomerComputerID', 'customercomputer', 'CustomerComputerID',
   'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('task', 'FK_task_secondary_storagegroups', 'SecondaryGroupID', 'storagegroups', 'StorageGroupID', ''),
  ('task', 'FK_task_syncfiles_storagelocations', 'SynchFilesStorageLocationID', 'storagelocations', 'LocationID',
   ''),
  ('task', 'FK_task_vault', 'VaultID', 'vault', 'VaultID', ''),
  ('taskalias', 'FK_taskalias_task', 'TaskID', 'task', 'TaskID', 'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('taskalias', 'FK_taskalias_vault', 'VaultID', 'vault', 'VaultID', 'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('Pool', 'FK_pool_1_storagelocations', 'StorageLocation1ID', 'storagelocations', 'LocationID', ''),
  ('Pool', 'FK_pool_2_storagelocations', 'StorageLocation2ID', 'storagelocations', 'LocationID', ''),
  ('Pool', 'FK_pool_3_storagelocations', 'StorageLocation3ID', 'storagelocations', 'LocationID', ''),
  ('Pool', 'FK_Pool_Customer', 'CustomerID', 'customer', 'CustomerID', ''),
  ('Pool', 'FK_Pool_Vault', 'VaultID', 'vault', 'VaultID', ''),
  ('TaskPool', 'FK_TaskPool_Pool', 'PoolGUID', 'Pool', 'PoolGUID', ''),
  ('TaskPool', 'FK_TaskPool_Task', 'TaskID', 'task', 'TaskID', ''),
  ('secondarystorage', 'FK_secondarystorage_task1', 'TaskID', 'task', 'TaskID',
   'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('storagegroups', 'FK_storagegroups_vault', 'VaultID', 'vault', 'VaultID', 'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('storagelocations', 'FK_StorageLocations_StorageGroups', 'StorageGroupID', 'storagegroups', 'StorageGroupID',
   'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('storagelocations', 'FK_StorageLocations_StoragePolicy', 'StoragePolicyID', 'storagePolicy', 'StoragePolicyID',
   'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('archive', 'FK_archive_task', 'TaskID', 'task', 'TaskID', 'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('archive', 'FK_archive_vault', 'VaultID', 'vault', 'VaultID', ''),
  ('archivetapemap', 'FK_archivetapemap_archive', 'ArchiveID', 'archive', 'ArchiveID',
   'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('archivetapemap', 'FK_archivetapemap_tape', 'TapeID', 'tape', 'TapeID', 'ON DELETE CASCADE ON UPDATE CASCADE'),
  ('activityentries', 'FK_activityentries_activitytype', 'ActivityType', 'activitytype', 'TypeCode', ''),
  ('activityentries', 'FK_activityentries_entrytype', 'EntryType', 'entrytype', 'TypeCode', ''),
  ('activityentries', 'FK_activityentries_locationtype', 'LocationType', 'locationtype', 'TypeCode', ''),
  ('activityentries', 'FK_activityentries_resourcetype', 'ResourceType', 'resourcetype', 'TypeCode', ''),
  ('activityentries', 'FK_activityentries_task', 'TaskId', 'task', 'TaskID', 'ON DELETE CASCADE ON UPDATE CASCADE'),
  -- Replication.
  ('ReplicationNode', 'FK_ReplicationNode_ReplicationChannel', 'RChannelID', 'ReplicationChannel', 'RChannelID',
   'ON DELETE CASCADE'),
  ('ReplicationChannel', 'FK_ReplicationChannel_ReplicationNode', 'RNode1ID', 'ReplicationNode', 'RNodeID', ''),
  ('ReplicationChannel', 'FK_ReplicationChannel_ReplicationNode1', 'RNode2ID', 'ReplicationNode', 'RNodeID', ''),
  ('ReplicationPackage', 'FK_ReplicationPackage_ReplicationChannel', 'RChannelID', 'ReplicationChannel',
   'RChannelID', 'ON DELETE CASCADE'),
  ('ReplicationChannelThrottling', 'FK_ReplicationChannelThrottling_ReplicationChannel', 'RChannelID',
   'ReplicationChannel', 'RChannelID', 'ON DELETE CASCADE'),
  ('ReplicationEvent', 'FK_ReplicationEvent_ReplicationChannel', 'RChannelID', 'ReplicationChannel', 'RChannelID',
   'ON DELETE CASCADE'),
  ('ReplicationSessionEvents', 'FK_ReplicationSessionEvents_ReplicationEvent', 'REventID', 'ReplicationEvent',
   'REventID', ''),
  ('ReplicationSessionEvents', 'FK_ReplicationSessionEvents_ReplicationSession', 'RSessionID', 'ReplicationSession',
   'RSessionID', ''),
  -- The replication-property tables: each row goes with its object and with its package.
  ('CustomerReplProp', 'FK_Customer_ID', 'ObjectID', 'customer', 'CustomerID', 'ON DELETE CASCADE'),
  ('CustomerLocationReplProp', 'FK_CustomerLocation_ID', 'ObjectID', 'customerlocation', 'CustomerLocationID',
   'ON DELETE CASCADE'),
  ('BillingMapReplProp', 'FK_BillingMap_ID', 'ObjectID', 'billingmap', 'BillingID', 'ON DELETE CASCADE'),
  ('VaultAccountReplProp', 'FK_VaultAccount_ID', 'ObjectID', 'vaultaccount', 'VaultAccountID', 'ON DELETE CASCADE'),
  ('UserReplProp', 'FK_User_ID', 'ObjectID', 'user', 'UserID', 'ON DELETE CASCADE'),
  ('CustomerComputerReplProp', 'FK_CustomerComputer_ID', 'ObjectID', 'customercomputer', 'CustomerComputerID',
   'ON DELETE CASCADE'),
  ('ComputerUserReplProp', 'FK_ReplProp_Computer_ID', 'ComputerID', 'customercomputer', 'CustomerComputerID',
   'ON DELETE CASCADE'),
  ('ComputerUserReplProp', 'FK_ReplProp_User_ID', 'UserID', 'user', 'UserID', 'ON DELETE CASCADE'),
  ('ComputerAliasReplProp', 'FK_ComputerAlias_ID', 'ObjectID', 'computeralias', 'ComputerAliasID',
   'ON DELETE CASCADE'),
  ('ComputerBackupTypesReplProp', 'FK_replProp_backuptypes_ID', 'BackupTypeID, ComputerID', 'computersbackuptypes',
   'BackupTypeID, ComputerID', 'ON DELETE CASCADE'),
  ('TaskReplProp', 'FK_Task_ID', 'ObjectID', 'task', 'TaskID', 'ON DELETE CASCADE'),
  ('TaskAliasReplProp', 'FK_TaskAlias_ID', 'ObjectID', 'taskalias', 'TaskAliasID', 'ON DELETE CASCADE'),
  ('PoolReplProp', 'FK_Pool_GUID', 'ObjectGUID', 'Pool', 'PoolGUID', 'ON DELETE CASCADE'),
  ('VaultReplProp', 'FK_Vault_ID', 'ObjectID', 'vault', 'VaultID', 'ON DELETE CASCADE'),
  ('VaultAliasReplProp', 'FK_VaultAlias_ID', 'ObjectID', 'vaultalias', 'VaultAliasID', 'ON DELETE CASCADE'),
  ('SatelliteVaultReplProp', 'FK_SatelliteVault_ID', 'ObjectID', 'satellitevault', 'SatelliteID',
   'ON DELETE CASCADE');
INSERT INTO vault_foreign_keys
  SELECT table_name, package_key, 'PackID', 'ReplicationPackage', 'RPackageID', 'ON DELETE CASCADE'
  FROM repl_prop_tables;

DO $$
DECLARE
  item record;
BEGIN
  FOR item IN SELECT * FROM vault_foreign_keys LOOP
    EXECUTE format('ALTER TABLE %I ADD CONSTRAINT %I FOREIGN KEY (%s) REFERENCES %I (%s) %s',
                   lower(item.table_name), lower(item.constraint_name), item.columns,
                   lower(item.referenced_table), item.referenced_columns, item.actions);
  END LOOP;
END
$$;

DROP TABLE vault_foreign_keys, repl_prop_tables;
