-- Deduplication pools, the tasks' shares of them, secondary storage and the
-- size totals. Pool locations are given by path (see sp_getStorageLocationID);
-- no path or an empty one means no location.

-- Answers 1 when the pool was added.
CREATE FUNCTION sp_addPool(poolGUID varchar(255), poolVersion integer, physicalPoolSize numeric(18, 0),
                           usedPoolSize numeric(18, 0), StorageLocation1Path varchar(256),
                           StorageLocation2Path varchar(256), StorageLocation3Path varchar(256),
                           vaultID integer DEFAULT NULL, customerID integer DEFAULT NULL)
RETURNS integer LANGUAGE sql AS $$
  INSERT INTO Pool (PoolGUID, PoolVersion, PhysicalPoolSize, UsedPoolSize, StorageLocation1ID, StorageLocation2ID,
                    StorageLocation3ID, VaultID, CustomerID)
    VALUES (sp_addPool.poolGUID, sp_addPool.poolVersion, sp_addPool.physicalPoolSize, sp_addPool.usedPoolSize,
            sp_getStorageLocationID(sp_addPool.StorageLocation1Path),
            sp_getStorageLocationID(sp_addPool.StorageLocation2Path),
            sp_getStorageLocationID(sp_addPool.StorageLocation3Path), sp_addPool.vaultID, sp_addPool.customerID)
  RETURNING 1
$$;

CREATE FUNCTION sp_updatePool(poolGUID varchar(255), poolVersion integer, physicalPoolSize numeric(18, 0),
                              usedPoolSize numeric(18, 0), StorageLocation1Path varchar(256),
                              StorageLocation2Path varchar(256), StorageLocation3Path varchar(256))
RETURNS void LANGUAGE sql AS $$
  UPDATE Pool p
  SET PoolVersion = sp_updatePool.poolVersion, PhysicalPoolSize = sp_updatePool.physicalPoolSize,
      UsedPoolSize = sp_updatePool.usedPoolSize,
      StorageLocation1ID = sp_getStorageLocationID(sp_updatePool.StorageLocation1Path),
      StorageLocation2ID = sp_getStorageLocationID(sp_updatePool.StorageLocation2Path),
      StorageLocation3ID = sp_getStorageLocationID(sp_updatePool.StorageLocation3Path)
  WHERE p.PoolGUID = sp_updatePool.poolGUID
$$;

CREATE FUNCTION sp_updatePoolStorageLocation1(poolGUID varchar(255), path varchar(256)) RETURNS void LANGUAGE sql AS $$
  UPDATE Pool p SET StorageLocation1ID = sp_getStorageLocationID(sp_updatePoolStorageLocation1.path)
  WHERE p.PoolGUID = sp_updatePoolStorageLocation1.poolGUID
$$;

CREATE FUNCTION sp_updatePoolStorageLocation2(poolGUID varchar(255), path varchar(256)) RETURNS void LANGUAGE sql AS $$
  UPDATE Pool p SET StorageLocation2ID = sp_getStorageLocationID(sp_updatePoolStorageLocation2.path)
  WHERE p.PoolGUID = sp_updatePoolStorageLocation2.poolGUID
$$;

CREATE FUNCTION sp_updatePoolStorageLocation3(poolGUID varchar(255), path varchar(256)) RETURNS void LANGUAGE sql AS $$
  UPDATE Pool p SET StorageLocation3ID = sp_getStorageLocationID(sp_updatePoolStorageLocation3.path)
  WHERE p.PoolGUID = sp_updatePoolStorageLocation3.poolGUID
$$;

-- Clears location 1, 2 or 3 for kind 0, 1 or 2.
CREATE FUNCTION sp_resetPoolStorageLocation(poolGUID varchar(255), locationType integer) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  kind integer := sp_resetPoolStorageLocation.locationType;
BEGIN
  IF kind IS NULL OR kind NOT IN (0, 1, 2) THEN
    RAISE EXCEPTION 'Invalid Storage Location Type';
  END IF;
  UPDATE Pool p
  SET StorageLocation1ID = CASE WHEN kind = 0 THEN NULL ELSE p.StorageLocation1ID END,
      StorageLocation2ID = CASE WHEN kind = 1 THEN NULL ELSE p.StorageLocation2ID END,
      StorageLocation3ID = CASE WHEN kind = 2 THEN NULL ELSE p.StorageLocation3ID END
  WHERE p.PoolGUID = sp_resetPoolStorageLocation.poolGUID;
END
$$;

-- A share with sizes 0; answers 1.
CREATE FUNCTION sp_associateTaskAndPool(poolGUID varchar(255), taskID integer) RETURNS integer LANGUAGE sql AS $$
  INSERT INTO TaskPool (PoolGUID, TaskID, PhysicalSize, UsedSize)
    VALUES (sp_associateTaskAndPool.poolGUID, sp_associateTaskAndPool.taskID, 0, 0)
  RETURNING 1
$$;

-- A pool with its locations by path; IsSecondary tells whether secondary
-- storage names it.
CREATE FUNCTION sp_selectPoolByPoolGUID(poolGUID varchar(255))
RETURNS TABLE (PoolGUID varchar, IsSecondary integer, PoolVersion integer, PhysicalPoolSize numeric,
               UsedPoolSize numeric, StorageLocation1Path varchar, StorageLocation1PathFormattingPolicy integer,
               StorageLocation2Path varchar, StorageLocation2PathFormattingPolicy integer,
               StorageLocation3Path varchar, StorageLocation3PathFormattingPolicy integer)
LANGUAGE sql STABLE AS $$
  SELECT p.PoolGUID, EXISTS (SELECT 1 FROM secondarystorage x WHERE x.poolGUID = p.PoolGUID)::integer,
         p.PoolVersion, p.PhysicalPoolSize, p.UsedPoolSize, l1.Path, l1.PathFormattingPolicy, l2.Path,
         l2.PathFormattingPolicy, l3.Path, l3.PathFormattingPolicy
  FROM Pool p
  LEFT JOIN storagelocations l1 ON l1.LocationID = p.StorageLocation1ID
  LEFT JOIN storagelocations l2 ON l2.LocationID = p.StorageLocation2ID
  LEFT JOIN storagelocations l3 ON l3.LocationID = p.StorageLocation3ID
  WHERE p.PoolGUID = sp_selectPoolByPoolGUID.poolGUID
$$;

-- The pools the task has shares in; IsSecondary from that task's secondary storage.
CREATE FUNCTION sp_selectPoolsByTask(taskID integer)
RETURNS TABLE (PoolGUID varchar, IsSecondary integer, PoolVersion integer, PhysicalPoolSize numeric,
               UsedPoolSize numeric, StorageLocation1Path varchar, StorageLocation1PathFormattingPolicy integer,
               StorageLocation2Path varchar, StorageLocation2PathFormattingPolicy integer,
               StorageLocation3Path varchar, StorageLocation3PathFormattingPolicy integer)
LANGUAGE sql STABLE AS $$
  SELECT p.PoolGUID,
         EXISTS (SELECT 1 FROM secondarystorage x
                 WHERE x.poolGUID = p.PoolGUID AND x.TaskID = sp_selectPoolsByTask.taskID)::integer,
         p.PoolVersion, p.PhysicalPoolSize, p.UsedPoolSize, p.StorageLocation1Path,
         p.StorageLocation1PathFormattingPolicy, p.StorageLocation2Path, p.StorageLocation2PathFormattingPolicy,
         p.StorageLocation3Path, p.StorageLocation3PathFormattingPolicy
  FROM TaskPool s CROSS JOIN LATERAL sp_selectPoolByPoolGUID(s.PoolGUID) p
  WHERE s.TaskID = sp_selectPoolsByTask.taskID
  ORDER BY p.PoolGUID
$$;

-- The task's sizes in the pool; no share leaves both as they came.
CREATE FUNCTION sp_getTaskShareInPool(taskID integer, poolGUID varchar(255), INOUT physicalSize numeric(18, 0),
                                      INOUT usedSize numeric(18, 0)) LANGUAGE plpgsql STABLE AS $$
DECLARE
  share record;
BEGIN
  SELECT s.PhysicalSize, s.UsedSize INTO share FROM TaskPool s
    WHERE s.TaskID = sp_getTaskShareInPool.taskID AND s.PoolGUID = sp_getTaskShareInPool.poolGUID;
  IF FOUND THEN
    physicalSize := share.PhysicalSize;
    usedSize := share.UsedSize;
  END IF;
END
$$;

CREATE FUNCTION sp_updateTaskShareInPool(taskID integer, poolGUID varchar(255), physicalSize numeric(18, 0),
                                         usedSize numeric(18, 0)) RETURNS void LANGUAGE sql AS $$
  UPDATE TaskPool s
  SET PhysicalSize = sp_updateTaskShareInPool.physicalSize, UsedSize = sp_updateTaskShareInPool.usedSize
  WHERE s.TaskID = sp_updateTaskShareInPool.taskID AND s.PoolGUID = sp_updateTaskShareInPool.poolGUID
$$;

-- storageLocation is the alias path of the secondary location; answers the new id.
CREATE FUNCTION sp_addtasksecondarystorage(storageLocation varchar(256), physicalSize numeric(18, 0),
                                           usedSize numeric(18, 0), detached integer, taskID integer,
                                           poolGUID varchar(255)) RETURNS integer LANGUAGE sql AS $$
  INSERT INTO secondarystorage (StorageLocationAlias, PhysicalSize, UsedSize, Detached, TaskID, poolGUID)
    VALUES (sp_addtasksecondarystorage.storageLocation, sp_addtasksecondarystorage.physicalSize,
            sp_addtasksecondarystorage.usedSize, sp_addtasksecondarystorage.detached,
            sp_addtasksecondarystorage.taskID, sp_addtasksecondarystorage.poolGUID)
  RETURNING SecondaryStorageID
$$;

CREATE FUNCTION sp_updatetasksecondarystorage(storageID integer, storageLocation varchar(256),
                                              physicalSize numeric(18, 0), usedSize numeric(18, 0), detached integer,
                                              taskID integer, poolGUID varchar(255)) RETURNS void LANGUAGE sql AS $$
  UPDATE secondarystorage x
  SET StorageLocationAlias = sp_updatetasksecondarystorage.storageLocation,
      PhysicalSize = sp_updatetasksecondarystorage.physicalSize, UsedSize = sp_updatetasksecondarystorage.usedSize,
      Detached = sp_updatetasksecondarystorage.detached, TaskID = sp_updatetasksecondarystorage.taskID,
      poolGUID = sp_updatetasksecondarystorage.poolGUID
  WHERE x.SecondaryStorageID = sp_updatetasksecondarystorage.storageID
$$;

CREATE FUNCTION sp_gettasksecondarystoragesizebytaskid(taskID integer)
RETURNS TABLE (PhysicalSize numeric, UsedSize numeric) LANGUAGE sql STABLE AS $$
  SELECT sum(x.PhysicalSize), sum(x.UsedSize) FROM secondarystorage x
  WHERE x.TaskID = sp_gettasksecondarystoragesizebytaskid.taskID
$$;

-- Size totals, one row each, 0 where nothing counts. A detached secondary
-- pool is one that secondary storage marked Detached names.
CREATE FUNCTION sp_calculatePrimaryAndSecondarySize(taskID integer)
RETURNS TABLE (PhysicalSize numeric, UsedSize numeric) LANGUAGE sql STABLE AS $$
  SELECT coalesce(sum(s.PhysicalSize), 0), coalesce(sum(s.UsedSize), 0) FROM TaskPool s
  WHERE s.TaskID = sp_calculatePrimaryAndSecondarySize.taskID
$$;

CREATE FUNCTION sp_calculatePrimaryAndOnlineSecondarySize(taskID integer)
RETURNS TABLE (PhysicalSize numeric, UsedSize numeric) LANGUAGE sql STABLE AS $$
  SELECT coalesce(sum(s.PhysicalSize), 0), coalesce(sum(s.UsedSize), 0) FROM TaskPool s
  WHERE s.TaskID = sp_calculatePrimaryAndOnlineSecondarySize.taskID
    AND NOT EXISTS (SELECT 1 FROM secondarystorage x WHERE x.poolGUID = s.PoolGUID AND x.Detached = 1)
$$;

CREATE FUNCTION sp_getAttachedStorage() RETURNS TABLE (AttachedStorage numeric) LANGUAGE sql STABLE AS $$
  SELECT coalesce(sum(x.UsedSize), 0) FROM secondarystorage x WHERE x.Detached = 0
$$;

-- Used size of enabled tasks' shares, of one customer's tasks.
CREATE FUNCTION sp_getPrimaryStorageByCustomerID(CustomerId integer) RETURNS TABLE (PrimaryStorage numeric)
LANGUAGE sql STABLE AS $$
  SELECT coalesce(sum(s.UsedSize), 0)
  FROM TaskPool s
  INNER JOIN task t ON t.TaskID = s.TaskID AND t.Status = 1
  INNER JOIN customercomputer c ON c.CustomerComputerID = t.CustomerComputerID
  INNER JOIN customerlocation l ON l.CustomerLocationID = c.CustomerLocationID
  WHERE l.CustomerID = sp_getPrimaryStorageByCustomerID.CustomerId
    AND NOT EXISTS (SELECT 1 FROM secondarystorage x WHERE x.poolGUID = s.PoolGUID AND x.Detached = 1)
$$;

-- Every task belongs to a customer, so all customers' figures add up to the vault's.
CREATE FUNCTION sp_getPrimaryStorage() RETURNS TABLE (PrimaryStorage numeric) LANGUAGE sql STABLE AS $$
  SELECT coalesce(sum(p.PrimaryStorage), 0) FROM customer c CROSS JOIN LATERAL sp_getPrimaryStorageByCustomerID(c.CustomerID) p
$$;

-- Original size of enabled tasks whose size is known; -1 when enabled tasks
-- exist but none knows its size, 0 when no task is enabled.
CREATE FUNCTION sp_getProtectedStorageByCustomerID(CustomerId integer) RETURNS TABLE (ProtectedStorage numeric)
LANGUAGE sql STABLE AS $$
  SELECT CASE WHEN count(*) = 0 THEN 0
              ELSE coalesce(sum(t.OriginalSize) FILTER (WHERE t.OriginalSize >= 0), -1) END
  FROM task t
  INNER JOIN customercomputer c ON c.CustomerComputerID = t.CustomerComputerID
  INNER JOIN customerlocation l ON l.CustomerLocationID = c.CustomerLocationID
  WHERE t.Status = 1 AND l.CustomerID = sp_getProtectedStorageByCustomerID.CustomerId
$$;

CREATE FUNCTION sp_getProtectedStorage() RETURNS TABLE (ProtectedStorage numeric) LANGUAGE sql STABLE AS $$
  SELECT CASE WHEN count(*) = 0 THEN 0
              ELSE coalesce(sum(t.OriginalSize) FILTER (WHERE t.OriginalSize >= 0), -1) END
  FROM task t WHERE t.Status = 1
$$;
