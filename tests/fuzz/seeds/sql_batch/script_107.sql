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
GO
-- The account tree: vaults, customers with their locations and billing
-- codes, vault accounts and users, computers with their users, aliases and
-- backup types. Foreign keys follow in foreign_keys.sql. Every object table
-- has the replication flag Replicated of older schemas, NULL by default.

-- A vault known to this database; VaultID is given by the caller.
CREATE TABLE vault (
  VaultID integer NOT NULL PRIMARY KEY,
  HostName varchar(64) COLLATE vault_ci NULL,
  Domain DOMAIN NOT NULL,
  NetworkAddress varchar(20) COLLATE vault_ci NOT NULL,
  Description DESCRIPTION NOT NULL,
  CreationDate timestamp(3) NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  GUID uuid NOT NULL,
  Replicated integer NULL,
  DedupType char(1) COLLATE vault_ci NOT NULL DEFAULT 'T',  -- T task, C customer, V vault
  CONSTRAINT CU_HostName UNIQUE NULLS NOT DISTINCT (HostName),
  CONSTRAINT CU_VaultGUID UNIQUE NULLS NOT DISTINCT (GUID),
  CONSTRAINT CC_VaultDedupType CHECK (DedupType = 'T' OR DedupType = 'C' OR DedupType = 'V')
);

-- Further GUIDs under which a vault is known.
CREATE TABLE vaultalias (
  VaultAliasID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  VaultID integer NOT NULL DEFAULT 0,
  isPrimary FLAG NOT NULL DEFAULT 0,
  VaultGUID uuid NOT NULL,
  Replicated integer NULL,
  CONSTRAINT CU_VaultAlias_VaultID_VaultGUID UNIQUE NULLS NOT DISTINCT (VaultID, VaultGUID)
);

-- Nodes of a vault made of several servers, with the roles each holds.
CREATE TABLE vaultnode (
  VaultNodeId integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  IpAddress varchar(64) COLLATE vault_ci NULL,
  IsBackupMaster integer NOT NULL DEFAULT 0,
  IsMaintenanceMaster integer NOT NULL DEFAULT 0,
  IsReplicationMaster integer NOT NULL DEFAULT 0,
  CONSTRAINT CU_IpAddress UNIQUE NULLS NOT DISTINCT (IpAddress)
);

-- LEN of the original ignores trailing blanks, hence the rtrim in the name checks.
CREATE TABLE customer (
  CustomerID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  CustomerName USERNAME NOT NULL,
  ShortName USERNAME NOT NULL,
  Phone varchar(30) COLLATE vault_ci NOT NULL,
  Email varchar(80) COLLATE vault_ci NOT NULL,
  Address varchar(120) COLLATE vault_ci NOT NULL,
  City varchar(30) COLLATE vault_ci NOT NULL,
  PostalCode varchar(10) COLLATE vault_ci NOT NULL,
  State varchar(30) COLLATE vault_ci NOT NULL,
  Country varchar(30) COLLATE vault_ci NOT NULL,
  URL varchar(80) COLLATE vault_ci NOT NULL,
  ContactPerson varchar(30) COLLATE vault_ci NOT NULL,
  Note DESCRIPTION NOT NULL,
  Replicated integer NULL,
  DedupType char(1) COLLATE vault_ci NOT NULL DEFAULT 'T',
  IsDedupInheritanceAllowed FLAG NOT NULL DEFAULT 1,
  CONSTRAINT CU_ShortName UNIQUE NULLS NOT DISTINCT (ShortName),
  CONSTRAINT CU_Customer UNIQUE NULLS NOT DISTINCT (ShortName, CustomerName),
  CONSTRAINT CC_CustomerShortName CHECK (length(rtrim(ShortName, ' ')) > 0),
  CONSTRAINT CC_CustomerDedupType CHECK (DedupType = 'T' OR DedupType = 'C' OR DedupType = 'V')
);

-- Billing codes: each belongs to one customer and is unique in the vault.
CREATE TABLE billingmap (
  BillingID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  CustomerID integer NOT NULL,
  BillingCode varchar(20) COLLATE vault_ci NULL,
  Replicated integer NULL,
  CONSTRAINT CU_BillingMap UNIQUE NULLS NOT DISTINCT (BillingCode)
);

CREATE TABLE customerlocation (
  CustomerLocationID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  CustomerID integer NOT NULL,
  LocationName varchar(40) COLLATE vault_ci NOT NULL,
  Phone varchar(30) COLLATE vault_ci NOT NULL,
  Email varchar(80) COLLATE vault_ci NOT NULL,
  Address varchar(120) COLLATE vault_ci NOT NULL,
  City varchar(30) COLLATE vault_ci NOT NULL,
  PostalCode varchar(10) COLLATE vault_ci NOT NULL,
  State varchar(30) COLLATE vault_ci NOT NULL,
  Country varchar(30) COLLATE vault_ci NOT NULL,
  URL varchar(80) COLLATE vault_ci NOT NULL,
  ContactPerson varchar(30) COLLATE vault_ci NOT NULL,
  Note DESCRIPTION NOT NULL,
  BillingID integer NOT NULL,
  Replicated integer NULL,
  CONSTRAINT IX_customerlocation UNIQUE NULLS NOT DISTINCT (CustomerID, LocationName),
  CONSTRAINT CC_LocationName CHECK (length(rtrim(LocationName, ' ')) > 0)
);

CREATE TABLE vaultaccount (
  VaultAccountID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  CustomerLocationID integer NOT NULL,
  VaultID integer NOT NULL,
  ShortName USERNAME NULL,
  Description DESCRIPTION NOT NULL,
  ArchiveGroupID integer NULL,
  CreationDate timestamp(3) NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  IsActive FLAG NOT NULL,
  SecondaryGroupID integer NULL,
  Replicated integer NULL,
  OperatingMode integer NOT NULL DEFAULT 0,
  CONSTRAINT CU_VaultAccount_ShortName UNIQUE NULLS NOT DISTINCT (ShortName),
  CONSTRAINT IX_aultaccount1 UNIQUE NULLS NOT DISTINCT (CustomerLocationID, ShortName),
  CONSTRAINT IX_aultaccount2 UNIQUE NULLS NOT DISTINCT (VaultID, ShortName),
  CONSTRAINT CC_ShortName CHECK (length(rtrim(ShortName, ' ')) > 0)
);

-- A login of a vault account; isActive 1 enabled, 0 disabled.
CREATE TABLE "user" (
  UserID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  VaultAccountID integer NOT NULL,
  UserName USERNAME NOT NULL,
  Password PASSWORD NOT NULL,
  Description DESCRIPTION NOT NULL,
  ArchiveGroupID integer NULL,
  CreationDate timestamp(3) NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  isActive FLAG NOT NULL DEFAULT 1,
  SecondaryGroupID integer NULL,
  Replicated integer NULL,
  CONSTRAINT IX_uservaultaccount UNIQUE NULLS NOT DISTINCT (VaultAccountID, UserName),
  CONSTRAINT CC_UserName CHECK (length(rtrim(UserName, ' ')) > 0)
);

CREATE TABLE restrictiontypelookup (
  RestrictionTypeID integer NOT NULL PRIMARY KEY,
  RestrictionType varchar(5) COLLATE vault_ci NOT NULL,
  Description DESCRIPTION NOT NULL
);

INSERT INTO restrictiontypelookup (RestrictionTypeID, RestrictionType, Description) VALUES
  (999, 'None', 'No Restriction'),
  (1, 'IP', 'Restrict Access to the IP Address'),
  (2, 'Node', 'Restrict Access to the Nodename');

-- At most one restriction of each kind per user.
CREATE TABLE restriction (
  UserID integer NOT NULL,
  RestrictionTypeID integer NOT NULL,
  RestrictionValue varchar(30) COLLATE vault_ci NOT NULL,
  Replicated integer NULL,
  CONSTRAINT PK_restriction PRIMARY KEY (UserID, RestrictionTypeID)
);

-- A computer (agent) of a customer location; GUID is the agent's identity.
CREATE TABLE customercomputer (
  CustomerComputerID integer GENERATED ALWAYS AS IDENTITY,
  CustomerLocationID integer NOT NULL,
  HostName varchar(64) COLLATE vault_ci NOT NULL,
  SystemName varchar(64) COLLATE vault_ci NOT NULL,
  Domain DOMAIN NOT NULL,
  NetworkAddress varchar(20) COLLATE vault_ci NOT NULL,
  OSType varchar(20) COLLATE vault_ci NOT NULL,
  OSVersion varchar(80) COLLATE vault_ci NOT NULL,
  AgentVersion varchar(20) COLLATE vault_ci NOT NULL,
  ComputerStorageLocationID integer NULL,
  GUID uuid NOT NULL,
  Replicated integer NULL,
  CONSTRAINT PK_customercomputer PRIMARY KEY (CustomerComputerID),
  CONSTRAINT CU_CustomerComputerGUID UNIQUE NULLS NOT DISTINCT (GUID),
  CONSTRAINT IX_customercomputer UNIQUE NULLS NOT DISTINCT (CustomerLocationID, HostName)
);

-- Which users may use which computer; the registering user has Mode 1.
CREATE TABLE computeruser (
  ComputerID integer NOT NULL,
  UserID integer NOT NULL,
  Mode integer NOT NULL,
  DateTime timestamp(3) NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  Replicated integer NULL,
  CONSTRAINT PK_computeruser PRIMARY KEY (ComputerID, UserID)
);

-- Other GUIDs under which a computer is known on another vault.
CREATE TABLE computeralias (
  ComputerAliasID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  VaultID integer NOT NULL DEFAULT 0,
  ComputerID integer NOT NULL DEFAULT 0,
  ComputerGUID uuid NOT NULL,
  Replicated integer NULL,
  CONSTRAINT CU_ComputerAlias UNIQUE NULLS NOT DISTINCT (ComputerGUID)
);

-- Agent types (below 100) and plug-in types (100 to 999).
CREATE TABLE backuptypelookup (
  BackupTypeID integer NOT NULL PRIMARY KEY,
  BackupType varchar(20) COLLATE vault_ci NOT NULL DEFAULT 'Server Agent',
  Description DESCRIPTION NOT NULL DEFAULT 'Generic Server Agent'
);

INSERT INTO backuptypelookup (BackupTypeID, BackupType, Description) VALUES
  (1, 'Server Agent', 'Server Backup Agent'),
  (2, 'NUV Agent', 'Harrowmere Backup Agent'),
  (3, 'Desktop Agent', 'Desktop Backup Agent'),
  (4, 'iSeries Agent', 'IBM iSeries Backup Agent'),
  (5, 'Archive Agent', 'Archive Server'),
  (6, 'ESXFarm', 'VMWare ESX Cluster'),
  (100, 'FileBackup', 'Files and Folders'),
  (101, 'EXCH', 'Microsoft Exchange (DR)'),
  (102, 'EXCHMAPI', 'Microsoft Exchange (Mailbox)'),
  (103, 'SQL_SERVER', 'Microsoft SQL Database'),
  (104, 'ORACLE', 'Oracle Database'),
  (105, 'CLUSTER', 'Cluster Node'),
  (106, 'OTM', 'Open Transaction Manager'),
  (107, 'VBA', 'Vault Backup Agent'),
  (108, 'VMWR', 'VMware'),
  (109, 'SHAREPOINT', 'Sharepoint'),
  (110, 'BMR', 'Bramwick'),
  (111, 'DPM', 'Microsoft DPM');

-- Other names of backup types, mapped to the name in backuptypelookup.
CREATE TABLE BackupTypeAlias (
  aliasBackupType varchar(20) COLLATE vault_ci NOT NULL PRIMARY KEY,
  BackupType varchar(20) COLLATE vault_ci NOT NULL
);

DO $$ BEGIN RAISE NOTICE 'Adding new backup types aliases...'; END $$;
INSERT INTO BackupTypeAlias (aliasBackupType, BackupType) VALUES ('EXCHANGE_VSS', 'EXCH')
  ON CONFLICT DO NOTHING;

-- The backup types of a computer: at most one agent type, any number of
-- plug-in types, with the number of units the computer reported.
CREATE TABLE computersbackuptypes (
  BackupTypeID integer NOT NULL,
  ComputerID integer NOT NULL,
  Replicated integer NULL,
  ClaimCount integer NOT NULL,
  CONSTRAINT PK_computersbackuptypes PRIMARY KEY (BackupTypeID, ComputerID)
);
GO
-- Tasks, pools and storage: tasks and their aliases, pools and each task's
-- share of them, secondary storage, storage groups, locations and policies,
-- file types and caching of pool files, archives on removable media and the
-- usage records of tasks with their kinds. Sizes are byte counts, each used
-- size at most its physical size. Foreign keys follow in foreign_keys.sql.

-- Status 1 enabled, 0 disabled, 2 suspect; OriginalSize -1 when unknown.
CREATE TABLE task (
  TaskID integer GENERATED ALWAYS AS IDENTITY,
  VaultID integer NOT NULL,
  CustomerComputerID integer NOT NULL,
  TaskName TASKNAME NOT NULL,
  CreationDate timestamp(3) NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  ArchiveGroupID integer NULL,
  GUID uuid NOT NULL,
  Status integer NOT NULL DEFAULT 1,
  SecondaryGroupID integer NULL,
  Replicated integer NULL,
  SynchFilesStorageLocationID integer NULL,
  PoolGUIDForNewSS varchar(255) COLLATE vault_ci NULL,
  IsDedupInheritanceAllowed FLAG NOT NULL DEFAULT 1,
  OperatingMode integer NOT NULL DEFAULT 0,
  IsOperatingModeCompletelySupported FLAG NOT NULL DEFAULT 0,
  OriginalSize numeric(18, 0) NOT NULL DEFAULT -1,
  CONSTRAINT PK_task PRIMARY KEY (TaskID),
  CONSTRAINT CU_TaskGUID UNIQUE NULLS NOT DISTINCT (GUID),
  CONSTRAINT IX_task UNIQUE NULLS NOT DISTINCT (CustomerComputerID, TaskName),
  CONSTRAINT CC_TaskName CHECK (length(rtrim(TaskName, ' ')) > 0)
);

-- Further GUIDs under which a task is known on another vault.
CREATE TABLE taskalias (
  TaskAliasID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  VaultID integer NOT NULL DEFAULT 0,
  TaskID integer NOT NULL DEFAULT 0,
  TaskGUID uuid NOT NULL,
  Replicated integer NULL,
  CONSTRAINT CU_TaskAliasGUID UNIQUE NULLS NOT DISTINCT (TaskGUID)
);

-- A deduplication pool. VaultID and CustomerID give the sharing level: both
-- NULL a task's own pool, CustomerID alone a customer's, VaultID alone the vault's.
CREATE TABLE Pool (
  PoolGUID varchar(255) COLLATE vault_ci NOT NULL,
  PoolVersion integer NOT NULL DEFAULT 50,
  PhysicalPoolSize numeric(18, 0) NOT NULL DEFAULT 0,
  UsedPoolSize numeric(18, 0) NOT NULL DEFAULT 0,
  StorageLocation1ID integer NULL,
  StorageLocation2ID integer NULL,
  StorageLocation3ID integer NULL,
  Replicated integer NULL,
  VaultID integer NULL,
  CustomerID integer NULL,
  CONSTRAINT PK_Pool PRIMARY KEY (PoolGUID),
  CONSTRAINT CC_pool_sizes CHECK (UsedPoolSize <= PhysicalPoolSize)
);
CREATE INDEX IX_Pool_Customer ON Pool (CustomerID);
CREATE INDEX IX_Pool_Vault ON Pool (VaultID);

-- A task's share of a pool.
CREATE TABLE TaskPool (
  PoolGUID varchar(255) COLLATE vault_ci NOT NULL,
  TaskID integer NOT NULL,
  Replicated integer NULL,
  PhysicalSize numeric(18, 0) NOT NULL DEFAULT 0,
  UsedSize numeric(18, 0) NOT NULL DEFAULT 0,
  CONSTRAINT PK_TaskPool PRIMARY KEY (PoolGUID, TaskID),
  CONSTRAINT CC_TaskPool_sizes CHECK (UsedSize <= PhysicalSize)
);

-- Secondary storage of a task: a pool on a secondary location given by its alias path.
CREATE TABLE secondarystorage (
  SecondaryStorageID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  StorageLocationAlias PATHNAME NOT NULL,
  PhysicalSize numeric(18, 0) NOT NULL DEFAULT 0,
  UsedSize numeric(18, 0) NOT NULL DEFAULT 0,
  Detached FLAG NOT NULL DEFAULT 0,
  TaskID integer NOT NULL,
  poolGUID varchar(255) COLLATE vault_ci NULL,
  CONSTRAINT DT_secondarystoragesize CHECK (UsedSize <= PhysicalSize)
);
CREATE INDEX IX_secondarystorage_PoolGUID ON secondarystorage (poolGUID);

-- Type O online, S secondary, A archive, W work (older schemas). The pool
-- file figures belong to O and S groups only.
CREATE TABLE storagegroups (
  StorageGroupID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  VaultID integer NOT NULL,
  Type char(1) COLLATE vault_ci NOT NULL CHECK (Type IN ('W', 'O', 'A', 'S')),
  Name PATHNAME NOT NULL,
  MaxPoolFileSize integer NULL,
  MinPoolFileUsage integer NULL,
  CONSTRAINT CC_MaxPoolFileSize1 CHECK ((MaxPoolFileSize IS NOT NULL AND Type IN ('O', 'S')
      AND (MaxPoolFileSize >= 1 AND MaxPoolFileSize <= 2097152))
    OR (MaxPoolFileSize IS NULL AND Type NOT IN ('O', 'S'))),
  CONSTRAINT CC_MinPoolFileUsage1 CHECK ((MinPoolFileUsage IS NOT NULL AND Type IN ('O', 'S')
      AND (5 <= MinPoolFileUsage AND 95 >= MinPoolFileUsage))
    OR (MinPoolFileUsage IS NULL AND Type NOT IN ('O', 'S'))),
  CONSTRAINT CU_StorageGroupName UNIQUE NULLS NOT DISTINCT (VaultID, Name, Type)
);

-- Type S local path, U UNC share, R removable storage, C cloud storage.
-- Shares and cloud locations carry credentials unless DefaultUserCredentials is 1.
CREATE TABLE storagelocations (
  LocationID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  StorageGroupID integer NOT NULL,
  StoragePolicyID integer NOT NULL,
  Type char(1) COLLATE vault_ci NOT NULL DEFAULT 'S'
    CONSTRAINT CC_StorageLocationType CHECK (Type IN ('S', 'U', 'R', 'C')),
  Path PATHNAME NOT NULL,
  ReadOnly FLAG NOT NULL,
  MaxJobs integer NULL,
  DefaultUserCredentials FLAG NULL DEFAULT 1,
  Domain DOMAIN NULL,
  UserName USERNAME NULL,
  Password PASSWORD NULL,
  PathFormattingPolicy integer NOT NULL CHECK (PathFormattingPolicy IN (0, 1, 2, 3, 4)),
  CONSTRAINT CC_PathLength CHECK (length(rtrim(Path, ' ')) >= 1),
  CONSTRAINT CC_Domain CHECK ((Domain IS NULL AND Type NOT IN ('U', 'C'))
    OR (Domain IS NULL AND Type IN ('U', 'C') AND DefaultUserCredentials = 1) OR (Type IN ('U', 'C'))),
  CONSTRAINT CC_StoragelocationUserName CHECK ((((UserName IS NOT NULL AND DefaultUserCredentials = 0)
      OR DefaultUserCredentials = 1) AND Type IN ('U', 'C'))
    OR (UserName IS NULL AND Type NOT IN ('U', 'C'))),
  CONSTRAINT CC_Password CHECK ((((Password IS NOT NULL AND DefaultUserCredentials = 0)
      OR DefaultUserCredentials = 1) AND Type IN ('U', 'C'))
    OR (UserName IS NULL AND Type NOT IN ('U', 'C'))),
  CONSTRAINT CC_MaxJobs CHECK ((MaxJobs IS NOT NULL AND Type IN ('R') AND (MaxJobs >= 1 AND MaxJobs <= 256))
    OR ((Type NOT IN ('R')) AND (MaxJobs IS NULL))),
  CONSTRAINT CU_StorageLocationPath UNIQUE NULLS NOT DISTINCT (Path, StorageGroupID, Type)
);

-- Limits on how a location is filled and which file classes it prefers.
CREATE TABLE storagePolicy (
  StoragePolicyID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  StoragePolicyName varchar(50) COLLATE vault_ci NOT NULL,
  AbsoluteUsageSize integer NULL,
  RelativeUsageSize integer NULL,
  MinFreeSpace integer NULL,
  PreferIndex FLAG NULL,
  PreferData FLAG NULL,
  PreferLog FLAG NULL,
  CONSTRAINT CC_StoragePolicyName CHECK (length(rtrim(StoragePolicyName, ' ')) > 0),
  CONSTRAINT CC_StoragePolicyRelativeUsageSize CHECK (RelativeUsageSize >= 0 AND RelativeUsageSize <= 100),
  CONSTRAINT CC_StoragePolicyAnyNotNull CHECK (RelativeUsageSize IS NOT NULL OR AbsoluteUsageSize IS NOT NULL
    OR MinFreeSpace IS NOT NULL),
  CONSTRAINT CU_StoragePolicyName UNIQUE NULLS NOT DISTINCT (StoragePolicyName)
);

INSERT INTO storagePolicy (StoragePolicyName, AbsoluteUsageSize, RelativeUsageSize, MinFreeSpace,
                           PreferIndex, PreferData, PreferLog) VALUES
  ('DATA', 0, 95, 0, 0, 0, 0),
  ('SYSTEM', 0, 0, 20480, 0, 0, 0);

-- Per pool format version, which file-name extensions are index, data or log files.
CREATE TABLE FileTypes (
  PoolVersion integer NOT NULL DEFAULT 50,
  Extension varchar(50) COLLATE vault_ci NOT NULL,
  Index FLAG NOT NULL,
  Data FLAG NOT NULL,
  Log FLAG NOT NULL,
  CONSTRAINT CC_Extension CHECK (length(rtrim(Extension, ' ')) > 0),
  CONSTRAINT PK_Extension PRIMARY KEY (PoolVersion, Extension),
  CONSTRAINT CC_FileTypes_Type CHECK (CAST(Index AS integer) + CAST(Data AS integer) + CAST(Log AS integer) < 2)
);

INSERT INTO FileTypes (PoolVersion, Extension, Index, Data, Log) VALUES
  (50, 'dat', 1, 0, 0),
  (50, 'files', 1, 0, 0),
  (50, 'file-names', 1, 0, 0),
  (50, 'segments', 1, 0, 0),
  (50, 'streams', 1, 0, 0),
  (50, 'stream-names', 1, 0, 0),
  (50, 'optimized-stream-names', 1, 0, 0),
  (50, 'optimized-streams', 1, 0, 0),
  (50, 'optimized-files', 1, 0, 0),
  (50, 'optimized-segments', 1, 0, 0),
  (50, 'optimized-file-names', 1, 0, 0),
  (50, 'pf', 0, 1, 0),
  (50, 'pf-map', 0, 1, 0),
  (50, 'ssi', 0, 1, 0),
  (50, 'log', 0, 0, 1);

-- Read and write cache sizes of pool files by file-type filter and memory usage band.
CREATE TABLE FileCacheConfiguration (
  Id integer GENERATED ALWAYS AS IDENTITY,
  FileTypeFilter varchar(128) COLLATE vault_ci NOT NULL DEFAULT '*',
  ReadCacheSizeKb integer NOT NULL,
  ReadCachePerFreeGb FLAG NOT NULL DEFAULT 0,
  WriteCacheSizeKb integer NOT NULL,
  WriteCachePerFreeGb FLAG NOT NULL DEFAULT 0,
  MinMemoryUsageThreshold integer NOT NULL,
  MaxMemoryUsageThreshold integer NOT NULL,
  CONSTRAINT PK_FileCacheConfiguration PRIMARY KEY (Id)
);

-- Filled on a 64-bit server only.
DO $$
BEGIN
  IF version() LIKE '%64-bit%' AND NOT EXISTS (SELECT 1 FROM FileCacheConfiguration) THEN
    INSERT INTO FileCacheConfiguration (FileTypeFilter, ReadCacheSizeKb, ReadCachePerFreeGb, WriteCacheSizeKb,
                                        WriteCachePerFreeGb, MinMemoryUsageThreshold, MaxMemoryUsageThreshold)
    VALUES ('pf', 256, 0, 1024, 0, 0, 90),
           ('pf', 64, 0, 256, 0, 91, 100);
  END IF;
END
$$;

-- A safeset archived to removable media.
CREATE TABLE archive (
  ArchiveID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  SynchSerialNumber varchar(64) COLLATE vault_ci NOT NULL,
  VaultID integer NOT NULL DEFAULT 0,
  TaskID integer NOT NULL DEFAULT 0,
  SafesetNumber integer NOT NULL DEFAULT 0,
  ExpiryTime timestamp(3) NOT NULL,
  Timestamp timestamp(3) NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  Commited FLAG NOT NULL DEFAULT 0,
  Format integer NOT NULL DEFAULT 0
);

-- The tapes that hold an archive, in sequence.
CREATE TABLE archivetapemap (
  ArchiveTapeMapID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  ArchiveID integer NOT NULL DEFAULT 0,
  TapeID integer NOT NULL DEFAULT 0,
  TapeSequence integer NOT NULL DEFAULT 0,
  CreationTime timestamp(3) NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  fileMarks integer NOT NULL DEFAULT 0
);

CREATE TABLE tape (
  TapeID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  Label varchar(64) COLLATE vault_ci NOT NULL,
  InitTime timestamp(3) NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  LastModifiedTime timestamp(3) NULL,
  Guid uuid NULL,
  Format integer NOT NULL DEFAULT 0
);

-- The kinds of usage records, each with its lookup rows.
CREATE TABLE activitytype (
  Id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  TypeCode integer NULL,
  Description DESCRIPTION NULL,
  CONSTRAINT CU_ActivityType UNIQUE NULLS NOT DISTINCT (TypeCode)
);

INSERT INTO activitytype (TypeCode, Description) VALUES
  (0, 'Unknown Activity'), (1, 'Backup'), (2, 'Restore'), (3, 'Verify'), (4, 'Lookup'), (5, 'Pool Opt'),
  (11, 'Update'), (12, 'Migrate'), (13, 'Import'), (14, 'Export'), (15, 'Recall'),
  (101, 'Failed Backup'), (102, 'Failed Restore'), (111, 'Failed Update'), (112, 'Failed Migrate'),
  (113, 'Failed Import'), (114, 'Failed Export'), (115, 'Failed Pool Op'),
  (201, 'Mount Media'), (202, 'Dismount');

CREATE TABLE entrytype (
  TypeCode integer NOT NULL PRIMARY KEY,
  Description DESCRIPTION NULL
);

INSERT INTO entrytype (TypeCode, Description) VALUES
  (0, 'Unknown Entry'),
  (1, 'Addition of a relative quantity'),
  (2, 'Removal of a relative quantity'),
  (3, 'ETypeSPARE'),
  (4, 'Size of pool (or compressed size IF not in pool)'),
  (5, 'Total original size'),
  (6, 'Total compressed size'),
  (7, 'An actual quantity taken at face value');

CREATE TABLE locationtype (
  Id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  TypeCode integer NULL,
  Description DESCRIPTION NULL,
  CONSTRAINT UQ_locationtype_typecode UNIQUE NULLS NOT DISTINCT (TypeCode)
);

INSERT INTO locationtype (TypeCode, Description) VALUES
  (0, 'Unknown Location'), (1, 'Online Location'), (2, 'Secondary Location'), (3, 'LocTypeSPARE'),
  (4, 'Offline Location');

CREATE TABLE resourcetype (
  Id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  TypeCode integer NULL,
  Description DESCRIPTION NULL,
  ChargeUnitId integer NULL,
  CONSTRAINT UQ_typecode UNIQUE NULLS NOT DISTINCT (TypeCode)
);

INSERT INTO resourcetype (TypeCode, Description, ChargeUnitId) VALUES
  (0, 'Unknown Resource', 0),
  (1, 'Network connection time (seconds)', 0),
  (2, 'Storage quantity (bytes)', 0),
  (3, 'Network transfer (bytes)', 0),
  (4, 'Processor time (1/10 seconds)', 0),
  (5, 'Media purchase (units)', 0),
  (6, 'Removable media device usage (seconds)', 0),
  (7, 'Job completion, failure, etc. (units)', 0),
  (8, 'Creating or expiring media (units)', 0),
  (9, 'Shipping or receiving media (units)', 0),
  (10, 'Number of versions (units)', 0);

-- Usage records of tasks, entry time in UTC with milliseconds apart.
CREATE TABLE activityentries (
  Id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  TaskId integer NOT NULL,
  SyncNo integer NULL,
  Quantity numeric(18, 0) NULL,
  MediaCode varchar(2) COLLATE vault_ci NULL,
  EntryTime timestamp(3) NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  Millisec smallint NULL,
  ActivityType integer NULL,
  ResourceType integer NULL,
  EntryType integer NULL,
  LocationType integer NULL
);
GO
-- Replication: nodes, channels between them, packages over a channel,
-- bandwidth limits, events to replicate and the sessions that carried them,
-- satellite vaults, and per package whether each object has been replicated.
-- Foreign keys follow in foreign_keys.sql.

-- An end point of replication; isLocal is 1 for the local vault's own node.
CREATE TABLE ReplicationNode (
  RNodeID integer GENERATED ALWAYS AS IDENTITY,
  InternalAddress varchar(50) COLLATE vault_ci NOT NULL,
  DataPort smallint NOT NULL,
  CommandPort smallint NOT NULL,
  UserName USERNAME NULL,
  Domain DOMAIN NOT NULL,
  Password PASSWORD NULL,
  ExternalAddress varchar(50) COLLATE vault_ci NOT NULL,
  isLocal FLAG NOT NULL DEFAULT 0,
  VaultGUID uuid NULL,
  RChannelID integer NULL,
  CONSTRAINT PK_ReplicationPoint PRIMARY KEY (RNodeID),
  CONSTRAINT UNIQUE_ReplicationNode_Address UNIQUE NULLS NOT DISTINCT (InternalAddress, DataPort, CommandPort)
);

-- A connection between two nodes; SatelliteID is set when it serves a satellite.
CREATE TABLE ReplicationChannel (
  RChannelID integer GENERATED ALWAYS AS IDENTITY,
  Name varchar(50) COLLATE vault_ci NOT NULL,
  RNode1ID integer NULL,
  RNode2ID integer NULL,
  Enabled FLAG NOT NULL DEFAULT 1,
  SatelliteID integer NULL,
  CONSTRAINT PK_ReplicationChannel PRIMARY KEY (RChannelID),
  CONSTRAINT UNIQUE_ReplicationChannel_NAME UNIQUE NULLS NOT DISTINCT (Name)
);

-- What a channel replicates. ReplicationMode 0 active, 1 passive, 3 satellite.
CREATE TABLE ReplicationPackage (
  RPackageID integer GENERATED ALWAYS AS IDENTITY,
  RChannelID integer NOT NULL,
  PackageName varchar(50) COLLATE vault_ci NOT NULL,
  Enabled FLAG NOT NULL DEFAULT 1,
  ActiveCount integer NOT NULL,
  Encrypted FLAG NOT NULL DEFAULT 0,
  Deferred FLAG NOT NULL DEFAULT 0,
  ReplicationMode integer NOT NULL,
  GUID uuid NOT NULL DEFAULT gen_random_uuid(),
  CONSTRAINT PK_ReplicationPackage PRIMARY KEY (RPackageID),
  CONSTRAINT UNIQUE_ReplicationPackage_NAME UNIQUE NULLS NOT DISTINCT (RPackageID)
);

-- Bandwidth limits of a channel by week day and time of day.
CREATE TABLE ReplicationChannelThrottling (
  RThrottlingID integer GENERATED ALWAYS AS IDENTITY,
  RChannelID integer NOT NULL,
  weekDay TINYINT NOT NULL,
  startRestrictionTime timestamp(3) NOT NULL,
  endRestrictionTime timestamp(3) NOT NULL,
  maxBandwidthUsageKbps integer NOT NULL,
  CONSTRAINT PK_ReplicationChannelThrottling PRIMARY KEY (RThrottlingID)
);

-- A change to replicate (EventType 0 for configuration events).
CREATE TABLE ReplicationEvent (
  REventID integer GENERATED ALWAYS AS IDENTITY,
  ReplicationToken text COLLATE vault_ci NOT NULL,
  EventTime timestamp(3) NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  Recursive FLAG NOT NULL DEFAULT 0,
  Processed FLAG NOT NULL DEFAULT 0,
  ProcessedAt timestamp(3) NOT NULL,
  RetryCount integer NULL,
  Status integer NOT NULL,
  Result text COLLATE vault_ci NULL,
  RChannelID integer NOT NULL,
  EventType integer NOT NULL,
  RecursionLevel integer NOT NULL,
  CONSTRAINT CK_EventTimeProcessedTime CHECK (EventTime <= ProcessedAt),
  CONSTRAINT PK_ReplicationEvent PRIMARY KEY (REventID)
);

-- One replication run of a package; CurrentStatus 6 is completed.
CREATE TABLE ReplicationSession (
  RSessionID integer GENERATED ALWAYS AS IDENTITY,
  sessionGUID uuid NULL,
  RPackage integer NULL,
  StartTime timestamp(3) NOT NULL,
  TotalReplicated integer NOT NULL,
  Replicated integer NOT NULL,
  Traffic numeric(18, 0) NOT NULL,
  CurrentStatus smallint NOT NULL,
  LastMessage text COLLATE vault_ci NULL,
  TopObject varchar(100) COLLATE vault_ci NULL,
  CONSTRAINT PK_ReplicationSession PRIMARY KEY (RSessionID)
);

CREATE TABLE ReplicationSessionEvents (
  RSessionID integer NOT NULL,
  REventID integer NOT NULL,
  CONSTRAINT PK_ReplicationSessionEvents PRIMARY KEY (RSessionID, REventID)
);

-- A satellite vault of a customer as the base vault sees it. It has no
-- foreign key: the delete triggers keep its links to customers and channels.
CREATE TABLE satellitevault (
  SatelliteID integer GENERATED ALWAYS AS IDENTITY,
  CustomerID integer NOT NULL,
  Hostnames varchar(1024) COLLATE vault_ci NULL,
  UDTPort smallint NULL,
  OTRK varchar(50) COLLATE vault_ci NULL,
  OTRKExpiry timestamp(3) NULL,
  LastHeartbeat timestamp(3) NULL,
  HeartbeatInterval integer NULL,
  HeartbeatPayload text COLLATE vault_ci NULL,
  BackupOption integer NULL,
  SafesetPolicy integer NULL,
  RetentionDays integer NULL,
  RetentionCopies integer NULL,
  DateInstalled timestamp(3) NULL,
  DateUpgraded timestamp(3) NULL,
  DisableReplication integer NULL,
  EncryptionType integer NULL,
  RetryCount integer NULL,
  RetryTimeoutMin integer NULL,
  TransferProtocol varchar(64) COLLATE vault_ci NULL,
  VaultGUID uuid NULL,
  ReplicationPackageId integer NULL,
  Statistics text COLLATE vault_ci NULL,
  DateCollected timestamp(3) NULL,
  AllowSatelliteSettings integer NULL,
  SatelliteMode integer NULL DEFAULT 0,
  Replicated integer NULL,
  CONSTRAINT PK_satellitevault PRIMARY KEY (SatelliteID)
);

-- The replication-property tables: one row per (object, package) with the
-- package's RPackageID as PackID and Replicated 1 once the object has been
-- replicated in that package. They share one shape, so they are made from
-- this table; foreign_keys.sql adds their keys and drops it. A plain table,
-- not a temporary one: each file runs in a session of its own.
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
    EXECUTE format('CREATE TABLE %I (PackID integer NOT NULL DEFAULT 0, %s, %s Replicated FLAG NOT NULL DEFAULT 0, '
                   'CONSTRAINT %I PRIMARY KEY (%s, PackID))',
                   lower(item.table_name), item.key_columns,
                   CASE WHEN item.extra_columns = '' THEN '' ELSE item.extra_columns || ',' END,
                   lower(item.primary_key), item.key_names);
  END LOOP;
END
$$;
GO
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
GO
-- Triggers, views, the procedures over the bookkeeping tables, the global
-- parameters and the schema revision.

DO $$ BEGIN RAISE NOTICE 'Creating Triggers...'; END $$;

-- Deleting a customer deletes its satellites first (and through their own
-- trigger their channels), then the customer's cascades run. The original
-- engine runs every cascade of a statement before it checks the keys without
-- one; here a key is checked before the cascades that the cascades start, so
-- the billing codes, which take the customer's locations with them, go here
-- already and the key from the locations to the customer sees them gone.
CREATE FUNCTION T_DELETE_SATELLITE_ON_CUSTOMER() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  DELETE FROM satellitevault WHERE CustomerID = OLD.CustomerID;
  DELETE FROM billingmap WHERE CustomerID = OLD.CustomerID;
  RETURN OLD;
END
$$;
CREATE TRIGGER T_DELETE_SATELLITE_ON_CUSTOMER BEFORE DELETE ON customer
  FOR EACH ROW EXECUTE FUNCTION T_DELETE_SATELLITE_ON_CUSTOMER();

-- Deleting a satellite deletes the channels that serve it first; their
-- packages, throttling rows, events and nodes follow by cascade.
CREATE FUNCTION T_DELETE_CHANNEL_ON_SATELLITE() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  DELETE FROM ReplicationChannel WHERE SatelliteID = OLD.SatelliteID;
  RETURN OLD;
END
$$;
CREATE TRIGGER T_DELETE_CHANNEL_ON_SATELLITE BEFORE DELETE ON satellitevault
  FOR EACH ROW EXECUTE FUNCTION T_DELETE_CHANNEL_ON_SATELLITE();

DO $$ BEGIN RAISE NOTICE 'Creating Views...'; END $$;

-- One row per computer and backup type; a computer without any is listed
-- once as a server agent with claim count 1.
CREATE VIEW backuptypesbycomputer AS
  SELECT l.CustomerID, c.CustomerLocationID, c.CustomerComputerID,
         COALESCE(b.BackupTypeID, 1) AS BackupTypeID,
         COALESCE(t.BackupType, 'Server Agent') AS BackupType,
         COALESCE(b.ClaimCount, 1) AS ClaimCount
  FROM customercomputer c
  INNER JOIN customerlocation l ON l.CustomerLocationID = c.CustomerLocationID
  LEFT JOIN (computersbackuptypes b INNER JOIN backuptypelookup t ON t.BackupTypeID = b.BackupTypeID)
    ON b.ComputerID = c.CustomerComputerID;

CREATE VIEW storagegrouplocations AS
  SELECT g.StorageGroupID, g.VaultID, g.Type, g.Name, g.MaxPoolFileSize, g.MinPoolFileUsage,
         l.LocationID, l.Type AS LocationType, l.Path, l.ReadOnly
  FROM storagegroups g
  INNER JOIN storagelocations l ON l.StorageGroupID = g.StorageGroupID;

DO $$ BEGIN RAISE NOTICE 'Creating Functions...'; END $$;

-- Sets a global parameter, adding it when missing; answers the rows touched.
CREATE FUNCTION updateGlobalParam(paramName varchar(32), paramValue varchar(512)) RETURNS integer
LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO GlobalParameters AS g (ParamName, ParamValue)
    VALUES (updateGlobalParam.paramName, updateGlobalParam.paramValue)
    ON CONFLICT ON CONSTRAINT PK_GlobalParameters DO UPDATE SET ParamValue = EXCLUDED.ParamValue;
  RETURN 1;
END
$$;

-- Records a schema revision. The newest row must not be above the revision
-- nor dated in the future: a script older than the database stops here.
CREATE FUNCTION updateRevision(revision integer) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  utcNow timestamp(3) := clock_timestamp() AT TIME ZONE 'UTC';
  latest RevisionHistory%ROWTYPE;
BEGIN
  LOCK TABLE RevisionHistory IN SHARE ROW EXCLUSIVE MODE;
  SELECT * INTO latest FROM RevisionHistory r ORDER BY r.Revision DESC LIMIT 1;
  IF NOT FOUND THEN
    INSERT INTO RevisionHistory (Revision, DateModified) VALUES (updateRevision.revision, utcNow);
  ELSIF latest.Revision <= updateRevision.revision AND latest.DateModified <= utcNow THEN
    IF latest.Revision <> updateRevision.revision THEN
      INSERT INTO RevisionHistory (Revision, DateModified) VALUES (updateRevision.revision, utcNow);
    ELSE
      UPDATE RevisionHistory r SET DateModified = utcNow WHERE r.Revision = latest.Revision;
    END IF;
  ELSE
    RAISE EXCEPTION 'Could not set the schema revision. Check if you are upgrading with an obsolete schema';
  END IF;
END
$$;

-- The global parameters, both dates the same UTC time as year-month-day hours:minutes:seconds.
DO $$
DECLARE
  installed varchar(512) := to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS');
BEGIN
  PERFORM updateGlobalParam(p.name, p.value)
  FROM (VALUES (1, 'DateInstalled', installed),
               (2, 'DateUpgraded', installed),
               (3, 'DisableReplication1to1', '0'),
               (4, 'DisableReplicationNto1', '0'),
               (5, 'ListenCommandPort', '2547'),
               (6, 'ListenDataPort', '12547'),
               (7, 'TransferProtocol', 'ptcp'),
               (8, 'Encryption', '1'),
               (9, 'RetryTimeoutMin', '5'),
               (10, 'RetryCount', '96'),
               (11, 'ProcessedEventLifetime', '1800'),
               (12, 'CompletedSessionLifetime', '1800')) AS p(position, name, value)
  ORDER BY p.position;
END
$$;

DO $$
BEGIN
  PERFORM updateRevision(701000002);
  RAISE NOTICE 'Finished CreateAndInitSqlSvr.';
END
$$;
GO
