#pragma once
// A vault database of an earlier release, for the upgrade script's tests. No
// database of an earlier release exists on PostgreSQL, so this one is made
// from what the upgrade's steps imply of the old shape: the creation
// script's result taken back (tasks with work and RAID groups, their own pool
// version and sizes, IsActive and IsReplicationPaused; work groups on users,
// accounts and computers; path formatting on groups; no Pool, no later
// tables; narrow passwords and billing codes), then rows in it.

namespace vault_test {

// Run on a database the creation script made, as one script.
constexpr const char* kOldVaultShape = R"sql(
DROP TABLE customerreplprop, customerlocationreplprop, billingmapreplprop, vaultaccountreplprop, userreplprop,
  customercomputerreplprop, computeruserreplprop, computeraliasreplprop, computerbackuptypesreplprop, taskreplprop,
  taskaliasreplprop, poolreplprop, vaultreplprop, vaultaliasreplprop, satellitevaultreplprop,
  FileTypes, vaultnode, BackupTypeAlias, TaskPool, Pool, storagePolicy CASCADE;
ALTER TABLE storagelocations DROP COLUMN StoragePolicyID;
DELETE FROM backuptypelookup WHERE BackupTypeID IN (6, 111);
ALTER TABLE FileCacheConfiguration DROP COLUMN ReadCachePerFreeGb, DROP COLUMN WriteCachePerFreeGb;

DROP TRIGGER T_DELETE_SATELLITE_ON_CUSTOMER ON customer;
DROP TRIGGER T_DELETE_CHANNEL_ON_SATELLITE ON satellitevault;
DROP FUNCTION T_DELETE_SATELLITE_ON_CUSTOMER(), T_DELETE_CHANNEL_ON_SATELLITE();
ALTER TABLE satellitevault DROP COLUMN AllowSatelliteSettings, DROP COLUMN SatelliteMode, DROP COLUMN Replicated,
  ADD CONSTRAINT FK_satellitevault_customer FOREIGN KEY (CustomerID) REFERENCES customer (CustomerID) ON DELETE CASCADE;
ALTER TABLE ReplicationChannel ADD CONSTRAINT FK_ReplicationChannel_satellitevault FOREIGN KEY (SatelliteID)
  REFERENCES satellitevault (SatelliteID) ON DELETE CASCADE;
ALTER TABLE vaultalias DROP CONSTRAINT CU_VaultAlias_VaultID_VaultGUID, ADD CONSTRAINT CU_VaultAlias_GUID UNIQUE (VaultGUID);
ALTER TABLE vault DROP COLUMN DedupType;
ALTER TABLE customer DROP COLUMN DedupType, DROP COLUMN IsDedupInheritanceAllowed;
ALTER TABLE ReplicationPackage DROP COLUMN ReplicationMode, DROP COLUMN GUID;
ALTER TABLE ReplicationEvent DROP COLUMN EventType, DROP COLUMN RecursionLevel;

-- Tasks keep their own pool, work and RAID groups, and the flags that came before operating modes and status.
ALTER TABLE task DROP COLUMN SynchFilesStorageLocationID, DROP COLUMN PoolGUIDForNewSS,
  DROP COLUMN IsDedupInheritanceAllowed, DROP COLUMN OperatingMode, DROP COLUMN IsOperatingModeCompletelySupported,
  DROP COLUMN OriginalSize, DROP COLUMN Status,
  ADD COLUMN WorkGroupId integer NOT NULL CONSTRAINT FK_task_work_storagegroups REFERENCES storagegroups (StorageGroupID),
  ADD COLUMN RaidGroupId integer NULL CONSTRAINT FK_task_raid__storagegroups REFERENCES storagegroups (StorageGroupID),
  ADD COLUMN PoolVersion integer NOT NULL DEFAULT 40 CONSTRAINT CK_TASK_POOLVERSION CHECK (PoolVersion IN (40, 50)),
  ADD COLUMN PhysicalPoolSize numeric(18, 0) NOT NULL DEFAULT 0,
  ADD COLUMN UsedPoolSize numeric(18, 0) NOT NULL DEFAULT 0,
  ADD COLUMN IsActive FLAG NOT NULL DEFAULT 1,
  ADD COLUMN IsReplicationPaused FLAG NOT NULL DEFAULT 0,
  ADD CONSTRAINT CC_task_sizes CHECK (UsedPoolSize <= PhysicalPoolSize);
ALTER TABLE vaultaccount DROP COLUMN OperatingMode,
  ADD COLUMN WorkGroupId integer NULL CONSTRAINT FK_vaultaccount_work_storagegroups REFERENCES storagegroups (StorageGroupID),
  ADD COLUMN RaidGroupId integer NULL CONSTRAINT FK_vaultaccount_raid__storagegroups REFERENCES storagegroups (StorageGroupID);
ALTER TABLE "user"
  ADD COLUMN WorkGroupId integer NULL CONSTRAINT FK_user_work_storagegroups REFERENCES storagegroups (StorageGroupID),
  ADD COLUMN RaidGroupId integer NULL CONSTRAINT FK_user_raid__storagegroups REFERENCES storagegroups (StorageGroupID);
ALTER TABLE customercomputer DROP COLUMN ComputerStorageLocationID,
  ADD COLUMN WorkGroupId integer NULL CONSTRAINT FK_customercomputer_work_storagegroups REFERENCES storagegroups (StorageGroupID);

-- Path formatting belonged to groups; no cloud locations.
ALTER TABLE storagegroups ADD COLUMN PathFormattingPolicy integer NOT NULL DEFAULT 0
  CONSTRAINT CC_PathFormattingPolicy CHECK (PathFormattingPolicy IN (0, 1, 2, 3, 4));
ALTER TABLE storagelocations DROP COLUMN PathFormattingPolicy, DROP CONSTRAINT CC_StorageLocationType,
  ADD CONSTRAINT CC_StorageLocationType CHECK (Type IN ('S', 'U', 'R'));

-- Secondary pools were named by GUIDs; backup types of a computer had no claim count.
DROP INDEX IX_secondarystorage_PoolGUID;
ALTER TABLE secondarystorage ALTER COLUMN poolGUID TYPE uuid USING poolGUID::uuid;
ALTER TABLE computersbackuptypes DROP COLUMN ClaimCount CASCADE;
CREATE VIEW backuptypesbycomputer AS
  SELECT b.ComputerID, b.BackupTypeID FROM computersbackuptypes b;

-- Narrow passwords, and procedures that take them.
ALTER TABLE storagelocations ALTER COLUMN Password TYPE varchar(256);
ALTER TABLE ReplicationNode ALTER COLUMN Password TYPE varchar(256);
ALTER TABLE "user" ALTER COLUMN Password TYPE varchar(256);
DROP DOMAIN PASSWORD;
CREATE DOMAIN PASSWORD AS varchar(40);
ALTER TABLE storagelocations ALTER COLUMN Password TYPE PASSWORD;
ALTER TABLE ReplicationNode ALTER COLUMN Password TYPE PASSWORD;
ALTER TABLE "user" ALTER COLUMN Password TYPE PASSWORD;
CREATE FUNCTION sp_addvaultuser(userName USERNAME, password PASSWORD) RETURNS integer LANGUAGE sql AS $$ SELECT 1 $$;
CREATE FUNCTION sp_checkOldPassword(password PASSWORD) RETURNS integer LANGUAGE sql AS $$ SELECT 1 $$;

-- Narrow billing codes, the replication switch of old, a table that went.
ALTER TABLE billingmap ALTER COLUMN BillingCode TYPE varchar(10) COLLATE vault_ci;
DELETE FROM GlobalParameters WHERE ParamName IN ('DisableReplication1to1', 'DisableReplicationNto1');
INSERT INTO GlobalParameters (ParamName, ParamValue) VALUES ('DisableReplication', '0');
UPDATE GlobalParameters SET ParamValue = '0' WHERE ParamName IN ('ListenCommandPort', 'ListenDataPort');
CREATE TABLE ReplicationSelection (SelectionID integer);
UPDATE RevisionHistory SET Revision = 600000001, DateModified = DateModified - interval '1 year';
)sql";

// Groups 1 and 2 online, 3 and 4 work groups (4 without a location), 5
// secondary, 6 archive; "D:\Vault" (1) and "D:\Vault\" (5) in different
// groups, "E:\Data\" (2) and "e:\data\" (3) in two online groups, computer
// 2 on the group of the second; task 1 on work group 3, paused, pool version
// 40; task 2 on online group 1, inactive; one secondary pool that both tasks
// name (rows 7 and 8).
constexpr const char* kOldVaultRows = R"sql(
INSERT INTO vault (VaultID, HostName, Domain, NetworkAddress, Description, GUID)
  VALUES (1, 'vault1', '', '', '', gen_random_uuid());
INSERT INTO storagegroups (StorageGroupID, VaultID, Type, Name, MaxPoolFileSize, MinPoolFileUsage, PathFormattingPolicy)
  OVERRIDING SYSTEM VALUE VALUES
  (1, 1, 'O', 'online', 512, 85, 2), (2, 1, 'O', 'online2', 512, 85, 3), (3, 1, 'W', 'work', NULL, NULL, 1),
  (4, 1, 'W', 'empty work', NULL, NULL, 1), (5, 1, 'S', 'sec', 512, 85, 4), (6, 1, 'A', 'arch', NULL, NULL, 0);
INSERT INTO storagelocations (LocationID, StorageGroupID, Type, Path, ReadOnly, MaxJobs) OVERRIDING SYSTEM VALUE VALUES
  (1, 1, 'S', 'D:\Vault', 0, NULL), (2, 1, 'S', 'E:\Data\', 0, NULL), (3, 2, 'S', 'e:\data\', 0, NULL),
  (4, 2, 'S', 'F:\More\', 0, NULL), (5, 3, 'S', 'D:\Vault\', 0, NULL), (6, 5, 'S', 'S:\Sec', 0, NULL),
  (7, 6, 'R', 'R:\', 0, 4);
INSERT INTO customer (CustomerID, CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country,
                      URL, ContactPerson, Note, Replicated) OVERRIDING SYSTEM VALUE
  VALUES (1, 'Acme', 'acme', '', '', '', '', '', '', '', '', '', '', 1);
INSERT INTO billingmap (BillingID, CustomerID, BillingCode) OVERRIDING SYSTEM VALUE VALUES (1, 1, 'B-0123456');
INSERT INTO customerlocation (CustomerLocationID, CustomerID, LocationName, Phone, Email, Address, City, PostalCode,
                              State, Country, URL, ContactPerson, Note, BillingID) OVERRIDING SYSTEM VALUE
  VALUES (1, 1, 'HQ', '', '', '', '', '', '', '', '', '', '', 1);
INSERT INTO customercomputer (CustomerComputerID, CustomerLocationID, HostName, SystemName, Domain, NetworkAddress,
                              OSType, OSVersion, AgentVersion, GUID, WorkGroupId) OVERRIDING SYSTEM VALUE
  VALUES (1, 1, 'host1', '', '', '', '', '', '', gen_random_uuid(), 3),
         (2, 1, 'host2', '', '', '', '', '', '', gen_random_uuid(), 2);
INSERT INTO vaultaccount (VaultAccountID, CustomerLocationID, VaultID, ShortName, Description, IsActive, WorkGroupId)
  OVERRIDING SYSTEM VALUE VALUES (1, 1, 1, 'acct', '', 1, 3);
INSERT INTO "user" (UserID, VaultAccountID, UserName, Password, Description, WorkGroupId) OVERRIDING SYSTEM VALUE
  VALUES (1, 1, 'bob', 'S3cret pw ''"\', '', 3);
INSERT INTO computeruser (ComputerID, UserID, Mode) VALUES (1, 1, 1);
INSERT INTO computersbackuptypes (BackupTypeID, ComputerID) VALUES (3, 1);
INSERT INTO task (TaskID, VaultID, CustomerComputerID, TaskName, GUID, WorkGroupId, PoolVersion, PhysicalPoolSize,
                  UsedPoolSize, IsActive, IsReplicationPaused, Replicated) OVERRIDING SYSTEM VALUE
  VALUES (1, 1, 1, 'Daily', gen_random_uuid(), 3, 40, 100, 60, 1, 1, 1),
         (2, 1, 2, 'Weekly', gen_random_uuid(), 1, 50, 10, 5, 0, 0, NULL);
INSERT INTO taskalias (TaskAliasID, VaultID, TaskID, TaskGUID) OVERRIDING SYSTEM VALUE
  VALUES (5, 1, 1, gen_random_uuid());
INSERT INTO secondarystorage (SecondaryStorageID, StorageLocationAlias, PhysicalSize, UsedSize, TaskID, poolGUID)
  OVERRIDING SYSTEM VALUE VALUES (7, 'S:\Sec\alias', 20, 8, 1, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'),
  (8, 'S:\Sec\other', 30, 9, 2, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11');
-- New rows continue after the ids given here.
DO $$
DECLARE
  item record;
BEGIN
  FOR item IN SELECT c.table_name, c.column_name FROM information_schema.columns c
              WHERE c.table_schema = current_schema() AND c.is_identity = 'YES' LOOP
    EXECUTE format('SELECT setval(pg_get_serial_sequence(%L, %L), max(%I), true) FROM %I HAVING max(%I) IS NOT NULL',
                   item.table_name, item.column_name, item.column_name, item.table_name, item.column_name);
  END LOOP;
END
$$;
)sql";

}  // namespace vault_test
