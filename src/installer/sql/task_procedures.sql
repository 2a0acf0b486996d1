-- Tasks, the deduplication pool that takes a task's new safesets, task
-- aliases and the tasks' usage records.

-- Chooses the pool that receives the task's new safesets, by the
-- deduplication level: T the task's own pool, C its customer's, V the
-- vault's. The level's pool is found or made, the task given a share in it
-- and pointed at it. Answers 1, or 0 when a change failed (nothing kept).
CREATE FUNCTION sp_setTaskDeduplicationType(TaskID integer, CustomerID integer DEFAULT NULL,
                                            VaultID integer DEFAULT NULL, DedupType char(1) DEFAULT 'T',
                                            IsDedupInheritanceAllowed integer DEFAULT NULL)
RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
  task integer := sp_setTaskDeduplicationType.TaskID;
  customer integer := sp_setTaskDeduplicationType.CustomerID;
  vault integer := sp_setTaskDeduplicationType.VaultID;
  level char(1) := sp_setTaskDeduplicationType.DedupType;
  keyCustomer integer;
  keyVault integer;
  chosen varchar(255);
  hasShare boolean := false;
  version integer;
BEGIN
  IF customer IS NULL OR vault IS NULL THEN
    SELECT t.VaultID, l.CustomerID INTO vault, customer
      FROM task t
      INNER JOIN customercomputer c ON c.CustomerComputerID = t.CustomerComputerID
      INNER JOIN customerlocation l ON l.CustomerLocationID = c.CustomerLocationID
      WHERE t.TaskID = task;
  END IF;
  IF level IS NULL THEN
    SELECT c.DedupType INTO level FROM customer c WHERE c.CustomerID = customer;
  END IF;
  IF level = 'C' THEN
    keyCustomer := customer;
  ELSIF level = 'V' THEN
    keyVault := vault;
  END IF;

  IF sp_setTaskDeduplicationType.IsDedupInheritanceAllowed IS NOT NULL THEN
    UPDATE task t SET IsDedupInheritanceAllowed = sp_setTaskDeduplicationType.IsDedupInheritanceAllowed
      WHERE t.TaskID = task;
  END IF;

  -- Nothing to do when the current pool already has the level's key.
  IF EXISTS (SELECT 1 FROM task t INNER JOIN Pool p ON p.PoolGUID = t.PoolGUIDForNewSS
             WHERE t.TaskID = task AND coalesce(p.CustomerID, 0) = coalesce(keyCustomer, 0)
               AND coalesce(p.VaultID, 0) = coalesce(keyVault, 0)) THEN
    RETURN 1;
  END IF;

  -- Several candidates: the one read last in key order, as a scan gives them.
  IF level IN ('C', 'V') THEN
    SELECT p.PoolGUID, EXISTS (SELECT 1 FROM TaskPool s WHERE s.PoolGUID = p.PoolGUID AND s.TaskID = task)
      INTO chosen, hasShare
      FROM Pool p
      WHERE coalesce(p.CustomerID, 0) = coalesce(keyCustomer, 0) AND coalesce(p.VaultID, 0) = coalesce(keyVault, 0)
      ORDER BY p.PoolGUID DESC LIMIT 1;
  ELSE
    SELECT p.PoolGUID, true INTO chosen, hasShare
      FROM Pool p INNER JOIN TaskPool s ON s.PoolGUID = p.PoolGUID AND s.TaskID = task
      WHERE p.CustomerID IS NULL AND p.VaultID IS NULL
        AND NOT EXISTS (SELECT 1 FROM secondarystorage x WHERE x.poolGUID = p.PoolGUID)
      ORDER BY p.PoolGUID DESC LIMIT 1;
  END IF;

  IF chosen IS NULL THEN
    hasShare := false;
    IF level IN ('C', 'V') THEN
      version := 60;
    ELSE
      SELECT coalesce(max(p.PoolVersion), 50) INTO version FROM Pool p;
    END IF;
    chosen := upper(gen_random_uuid()::text);
    IF version = 50 THEN
      chosen := 'UPGV5_' || chosen;
    END IF;
    INSERT INTO Pool (PoolGUID, PoolVersion, PhysicalPoolSize, UsedPoolSize, VaultID, CustomerID)
      VALUES (chosen, version, 0, 0, keyVault, keyCustomer);
  END IF;
  IF NOT hasShare THEN
    INSERT INTO TaskPool (PoolGUID, TaskID, PhysicalSize, UsedSize) VALUES (chosen, task, 0, 0);
  END IF;
  UPDATE task t SET PoolGUIDForNewSS = chosen WHERE t.TaskID = task;
  RETURN 1;
EXCEPTION WHEN OTHERS THEN
  RETURN 0;
END
$$;

-- Answers the new task's id. The task takes its customer's deduplication level.
CREATE FUNCTION sp_addtask(vaultID integer, customerComputerID integer, taskName varchar(65), creationDate timestamp,
                           archivePath varchar(256), guid uuid, status integer, secondaryGroup varchar(256),
                           poolGUIDForNewSS varchar(255), operatingMode integer) RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
  groups record;
  id integer;
BEGIN
  SELECT * INTO groups FROM sp_getStorageGroups(archivePath, secondaryGroup);
  INSERT INTO task AS t (VaultID, CustomerComputerID, TaskName, CreationDate, ArchiveGroupID, GUID, Status,
                         SecondaryGroupID, PoolGUIDForNewSS, OperatingMode)
    VALUES (vaultID, customerComputerID, taskName, creationDate, groups.ArchiveGroupID, guid, status,
            groups.SecondaryGroupID, poolGUIDForNewSS, operatingMode)
    RETURNING t.TaskID INTO id;
  PERFORM sp_setTaskDeduplicationType(id, NULL, NULL, NULL);
  RETURN id;
END
$$;

CREATE FUNCTION sp_updateTask(taskID integer, vaultID integer, customerComputerID integer, taskName varchar(65),
                              creationDate timestamp, archivePath varchar(256), guid uuid, status integer,
                              secondaryGroup varchar(256), poolGUIDForNewSS varchar(255), operatingMode integer,
                              isOperatingModeCompletelySupported integer) RETURNS void LANGUAGE sql AS $$
  UPDATE task t
  SET VaultID = sp_updateTask.vaultID, CustomerComputerID = sp_updateTask.customerComputerID,
      TaskName = sp_updateTask.taskName, CreationDate = sp_updateTask.creationDate, ArchiveGroupID = g.ArchiveGroupID,
      GUID = sp_updateTask.guid, Status = sp_updateTask.status, SecondaryGroupID = g.SecondaryGroupID,
      PoolGUIDForNewSS = sp_updateTask.poolGUIDForNewSS, OperatingMode = sp_updateTask.operatingMode,
      IsOperatingModeCompletelySupported = sp_updateTask.isOperatingModeCompletelySupported
  FROM sp_getStorageGroups(sp_updateTask.archivePath, sp_updateTask.secondaryGroup) g
  WHERE t.TaskID = sp_updateTask.taskID
$$;

CREATE FUNCTION sp_updateTaskSynchFilesLocation(taskID integer, synchFilesStorageLocationPath varchar(256))
RETURNS void LANGUAGE sql AS $$
  UPDATE task t
  SET SynchFilesStorageLocationID = sp_getStorageLocationID(sp_updateTaskSynchFilesLocation.synchFilesStorageLocationPath)
  WHERE t.TaskID = sp_updateTaskSynchFilesLocation.taskID
$$;

CREATE FUNCTION sp_updateTaskOriginalSize(taskID integer, originalSize numeric(18, 0)) RETURNS void LANGUAGE sql AS $$
  UPDATE task t SET OriginalSize = sp_updateTaskOriginalSize.originalSize WHERE t.TaskID = sp_updateTaskOriginalSize.taskID
$$;

-- The row every task lookup answers: groups by name, the synchronisation
-- files' location by path. Made here with the lookups, which return its rows.
DROP VIEW IF EXISTS taskdetails;
CREATE VIEW taskdetails AS
  SELECT t.TaskID, t.VaultID, t.CustomerComputerID, t.TaskName, t.CreationDate, a.Name AS ArchivePath, t.GUID,
         t.Status, s.Name AS SecondaryGroup, l.Path AS SynchFilesStorageLocationPath, l.PathFormattingPolicy,
         t.PoolGUIDForNewSS, t.OperatingMode, t.IsOperatingModeCompletelySupported, t.OriginalSize
  FROM task t
  LEFT JOIN storagegroups a ON a.StorageGroupID = t.ArchiveGroupID
  LEFT JOIN storagegroups s ON s.StorageGroupID = t.SecondaryGroupID
  LEFT JOIN storagelocations l ON l.LocationID = t.SynchFilesStorageLocationID;

CREATE FUNCTION sp_SelectTaskByID(taskID integer) RETURNS SETOF taskdetails LANGUAGE sql STABLE AS $$
  SELECT * FROM taskdetails d WHERE d.TaskID = sp_SelectTaskByID.taskID
$$;

CREATE FUNCTION sp_SelectTaskByVaultID(vaultID integer) RETURNS SETOF taskdetails LANGUAGE sql STABLE AS $$
  SELECT * FROM taskdetails d WHERE d.VaultID = sp_SelectTaskByVaultID.vaultID ORDER BY d.TaskName
$$;

CREATE FUNCTION sp_SelectTaskByComputerID(customerComputerID integer) RETURNS SETOF taskdetails
LANGUAGE sql STABLE AS $$
  SELECT * FROM taskdetails d WHERE d.CustomerComputerID = sp_SelectTaskByComputerID.customerComputerID
  ORDER BY d.TaskName
$$;

-- The text must be a GUID; anything else raises the cast's error.
CREATE FUNCTION sp_SelectTaskByGUID(guid char(64)) RETURNS SETOF taskdetails LANGUAGE sql STABLE AS $$
  SELECT * FROM taskdetails d WHERE d.GUID = rtrim(sp_SelectTaskByGUID.guid)::uuid
$$;

CREATE FUNCTION sp_SelectTaskByComputerIDAndName(customerComputerID integer, taskName varchar(65))
RETURNS SETOF taskdetails LANGUAGE sql STABLE AS $$
  SELECT * FROM taskdetails d
  WHERE d.CustomerComputerID = sp_SelectTaskByComputerIDAndName.customerComputerID
    AND d.TaskName = sp_SelectTaskByComputerIDAndName.taskName
$$;

-- The tasks that have a share in the pool.
CREATE FUNCTION sp_selectTasksByPoolGUID(poolGUID varchar(255)) RETURNS SETOF taskdetails LANGUAGE sql STABLE AS $$
  SELECT d.* FROM taskdetails d
  WHERE EXISTS (SELECT 1 FROM TaskPool s WHERE s.TaskID = d.TaskID AND s.PoolGUID = sp_selectTasksByPoolGUID.poolGUID)
  ORDER BY d.TaskName
$$;

-- "customer/location/computer/task"; an unknown task leaves taskHierarchy as it came.
CREATE FUNCTION sp_getTaskHierarchyByTaskID(taskID integer, INOUT taskHierarchy varchar(255)) LANGUAGE plpgsql STABLE AS $$
DECLARE
  found_text varchar(255);
BEGIN
  SELECT cu.ShortName || '/' || l.LocationName || '/' || c.HostName || '/' || t.TaskName INTO found_text
    FROM task t
    INNER JOIN customercomputer c ON c.CustomerComputerID = t.CustomerComputerID
    INNER JOIN customerlocation l ON l.CustomerLocationID = c.CustomerLocationID
    INNER JOIN customer cu ON cu.CustomerID = l.CustomerID
    WHERE t.TaskID = sp_getTaskHierarchyByTaskID.taskID;
  IF FOUND THEN
    taskHierarchy := found_text;
  END IF;
END
$$;

CREATE FUNCTION sp_getTaskHierarchyByTaskGUID(taskGUID uuid, INOUT taskHierarchy varchar(255)) LANGUAGE sql STABLE AS $$
  SELECT sp_getTaskHierarchyByTaskID(coalesce((SELECT t.TaskID FROM task t WHERE t.GUID = sp_getTaskHierarchyByTaskGUID.taskGUID), -1),
                                     sp_getTaskHierarchyByTaskGUID.taskHierarchy)
$$;

-- Deletes the task with its shares (its records, archives, secondary storage
-- and aliases follow by cascade), then each of its pools that no other task
-- has a share in.
CREATE FUNCTION sp_removeTaskByTaskID(taskID integer) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  pools varchar(255)[];
BEGIN
  WITH gone AS (DELETE FROM TaskPool s WHERE s.TaskID = sp_removeTaskByTaskID.taskID RETURNING s.PoolGUID)
  SELECT array_agg(gone.PoolGUID) INTO pools FROM gone;
  DELETE FROM task t WHERE t.TaskID = sp_removeTaskByTaskID.taskID;
  DELETE FROM Pool p
    WHERE p.PoolGUID = ANY (pools) AND NOT EXISTS (SELECT 1 FROM TaskPool s WHERE s.PoolGUID = p.PoolGUID);
END
$$;

-- Answers the new alias's id.
CREATE FUNCTION sp_addtaskalias(VaultID integer, TaskID integer, TaskGUID uuid) RETURNS integer LANGUAGE sql AS $$
  INSERT INTO taskalias (VaultID, TaskID, TaskGUID)
    VALUES (sp_addtaskalias.VaultID, sp_addtaskalias.TaskID, sp_addtaskalias.TaskGUID) RETURNING TaskAliasID
$$;

-- Answers the new record's id; taskType is the record's activity type.
CREATE FUNCTION sp_addActivity(mediaCode varchar(2), quantity numeric(18, 2), entryTime timestamp, synchnum integer,
                               taskId integer, taskType integer, resourceType integer, entryType integer,
                               locationType integer) RETURNS integer LANGUAGE sql AS $$
  INSERT INTO activityentries (MediaCode, Quantity, EntryTime, SyncNo, TaskId, ActivityType, ResourceType, EntryType,
                               LocationType)
    VALUES (sp_addActivity.mediaCode, sp_addActivity.quantity, sp_addActivity.entryTime, sp_addActivity.synchnum,
            sp_addActivity.taskId, sp_addActivity.taskType, sp_addActivity.resourceType, sp_addActivity.entryType,
            sp_addActivity.locationType)
  RETURNING Id
$$;

CREATE FUNCTION sp_getActivityByTaskID(taskID integer)
RETURNS TABLE (ResourceType integer, EntryType integer, LocationType integer, ActivityType integer,
               MediaCode varchar, Quantity numeric, EntryTime timestamp, SyncNo integer, TaskId integer, Id integer)
LANGUAGE sql STABLE AS $$
  SELECT e.ResourceType, e.EntryType, e.LocationType, e.ActivityType, e.MediaCode, e.Quantity, e.EntryTime, e.SyncNo,
         e.TaskId, e.Id
  FROM activityentries e WHERE e.TaskId = sp_getActivityByTaskID.taskID ORDER BY e.EntryTime, e.Id
$$;

-- The task's records with entry times from start to end, both included.
CREATE FUNCTION sp_removeActivityEntries(taskID integer, startEntryTime timestamp, endEntryTime timestamp)
RETURNS void LANGUAGE sql AS $$
  DELETE FROM activityentries e
  WHERE e.TaskId = sp_removeActivityEntries.taskID
    AND e.EntryTime BETWEEN sp_removeActivityEntries.startEntryTime AND sp_removeActivityEntries.endEntryTime
$$;
