-- Deduplication pools and each task's share of them, made when missing: the
-- upgrade script makes them once it has checked the tasks' work groups, and
-- then moves each task's pool into them.

-- A deduplication pool. VaultID and CustomerID give the sharing level: both
-- NULL a task's own pool, CustomerID alone a customer's, VaultID alone the vault's.
CREATE TABLE IF NOT EXISTS Pool (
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
ALTER TABLE Pool ADD COLUMN IF NOT EXISTS VaultID integer NULL;
ALTER TABLE Pool ADD COLUMN IF NOT EXISTS CustomerID integer NULL;
CREATE INDEX IF NOT EXISTS IX_Pool_Customer ON Pool (CustomerID);
CREATE INDEX IF NOT EXISTS IX_Pool_Vault ON Pool (VaultID);

-- A task's share of a pool.
CREATE TABLE IF NOT EXISTS TaskPool (
  PoolGUID varchar(255) COLLATE vault_ci NOT NULL,
  TaskID integer NOT NULL,
  Replicated integer NULL,
  PhysicalSize numeric(18, 0) NOT NULL DEFAULT 0,
  UsedSize numeric(18, 0) NOT NULL DEFAULT 0,
  CONSTRAINT PK_TaskPool PRIMARY KEY (PoolGUID, TaskID),
  CONSTRAINT CC_TaskPool_sizes CHECK (UsedSize <= PhysicalSize)
);
