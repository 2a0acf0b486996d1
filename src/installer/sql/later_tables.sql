-- Tables that later releases added. Each is made only when missing, so the
-- creation script and the upgrade script share this file; an older table of
-- the same name keeps its rows and gets the columns it lacks.

-- Other names of backup types, mapped to the name in backuptypelookup.
CREATE TABLE IF NOT EXISTS BackupTypeAlias (
  aliasBackupType varchar(20) COLLATE vault_ci NOT NULL PRIMARY KEY,
  BackupType varchar(20) COLLATE vault_ci NOT NULL
);

DO $$ BEGIN RAISE NOTICE 'Adding new backup types aliases...'; END $$;
INSERT INTO BackupTypeAlias (aliasBackupType, BackupType) VALUES ('EXCHANGE_VSS', 'EXCH')
  ON CONFLICT DO NOTHING;

-- Nodes of a vault made of several servers, with the roles each holds.
CREATE TABLE IF NOT EXISTS vaultnode (
  VaultNodeId integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  IpAddress varchar(64) COLLATE vault_ci NULL,
  IsBackupMaster integer NOT NULL DEFAULT 0,
  IsMaintenanceMaster integer NOT NULL DEFAULT 0,
  IsReplicationMaster integer NOT NULL DEFAULT 0,
  CONSTRAINT CU_IpAddress UNIQUE NULLS NOT DISTINCT (IpAddress)
);

-- Read and write cache sizes of pool files by file-type filter and memory usage band.
CREATE TABLE IF NOT EXISTS FileCacheConfiguration (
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
ALTER TABLE FileCacheConfiguration ADD COLUMN IF NOT EXISTS ReadCachePerFreeGb FLAG NOT NULL DEFAULT 0;
ALTER TABLE FileCacheConfiguration ADD COLUMN IF NOT EXISTS WriteCachePerFreeGb FLAG NOT NULL DEFAULT 0;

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

-- Limits on how a location is filled and which file classes it prefers.
-- The creation script adds the policies "DATA" and "SYSTEM"; on an upgraded
-- database the storage procedures make "DATA" on first use.
CREATE TABLE IF NOT EXISTS storagePolicy (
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
ALTER TABLE storagePolicy ADD COLUMN IF NOT EXISTS PreferIndex FLAG NULL;
ALTER TABLE storagePolicy ADD COLUMN IF NOT EXISTS PreferData FLAG NULL;
ALTER TABLE storagePolicy ADD COLUMN IF NOT EXISTS PreferLog FLAG NULL;

-- Per pool format version, which file-name extensions are index, data or
-- log files; the rows come with the table.
DO $$
BEGIN
  IF to_regclass('filetypes') IS NOT NULL THEN
    RETURN;
  END IF;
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
END
$$;
