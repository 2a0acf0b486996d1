-- Tasks and storage: tasks and their aliases, secondary storage, storage
-- groups, locations and their policies' rows, archives on removable media and
-- the usage records of tasks with their kinds. Sizes are byte counts, each
-- used size at most its physical size. Pools are in pool_tables.sql, the
-- tables later releases added in later_tables.sql, the checks of a location's
-- type and credentials in location_checks.sql, foreign keys in foreign_keys.sql.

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
  Type char(1) COLLATE vault_ci NOT NULL DEFAULT 'S',
  Path PATHNAME NOT NULL,
  ReadOnly FLAG NOT NULL,
  MaxJobs integer NULL,
  DefaultUserCredentials FLAG NULL DEFAULT 1,
  Domain DOMAIN NULL,
  UserName USERNAME NULL,
  Password PASSWORD NULL,
  PathFormattingPolicy integer NOT NULL
    CONSTRAINT CC_PathFormattingPolicy CHECK (PathFormattingPolicy IN (0, 1, 2, 3, 4)),
  CONSTRAINT CC_PathLength CHECK (length(rtrim(Path, ' ')) >= 1),
  CONSTRAINT CC_MaxJobs CHECK ((MaxJobs IS NOT NULL AND Type IN ('R') AND (MaxJobs >= 1 AND MaxJobs <= 256))
    OR ((Type NOT IN ('R')) AND (MaxJobs IS NULL))),
  CONSTRAINT CU_StorageLocationPath UNIQUE NULLS NOT DISTINCT (Path, StorageGroupID, Type)
);

INSERT INTO storagePolicy (StoragePolicyName, AbsoluteUsageSize, RelativeUsageSize, MinFreeSpace,
                           PreferIndex, PreferData, PreferLog) VALUES
  ('DATA', 0, 95, 0, 0, 0, 0),
  ('SYSTEM', 0, 0, 20480, 0, 0, 0);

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
