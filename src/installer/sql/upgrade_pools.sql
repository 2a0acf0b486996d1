-- Multiple pools per task: the pool each task kept in its own columns becomes
-- a Pool row of its own with a TaskPool share; work and RAID groups leave
-- tasks, users, accounts and computers; the online storage becomes one
-- group; path formatting moves from groups to locations.

DO $$
BEGIN
  IF upgrade_has_column('task', 'WorkGroupId') THEN
    -- One pool per task, on the first location of the task's work group.
    CREATE TEMPORARY TABLE upgrade_task_pools ON COMMIT DROP AS
      SELECT t.TaskID, 'UPGV5_' || upper(gen_random_uuid()::text) AS PoolGUID,
             (SELECT min(l.LocationID) FROM storagelocations l WHERE l.StorageGroupID = t.WorkGroupId) AS LocationID
      FROM task t;
    INSERT INTO Pool (PoolGUID, PoolVersion, PhysicalPoolSize, UsedPoolSize, StorageLocation1ID, StorageLocation2ID)
      SELECT n.PoolGUID, t.PoolVersion, t.PhysicalPoolSize, t.UsedPoolSize, n.LocationID, n.LocationID
      FROM upgrade_task_pools n INNER JOIN task t ON t.TaskID = n.TaskID;
    INSERT INTO TaskPool (PoolGUID, TaskID, PhysicalSize, UsedSize)
      SELECT n.PoolGUID, t.TaskID, t.PhysicalPoolSize, t.UsedPoolSize
      FROM upgrade_task_pools n INNER JOIN task t ON t.TaskID = n.TaskID;

    PERFORM upgrade_add_column('task', 'SynchFilesStorageLocationID', 'integer NULL');
    PERFORM upgrade_add_column('task', 'PoolGUIDForNewSS', 'varchar(255) COLLATE vault_ci NULL');
    UPDATE task t SET SynchFilesStorageLocationID = n.LocationID, PoolGUIDForNewSS = n.PoolGUID
      FROM upgrade_task_pools n WHERE n.TaskID = t.TaskID;

    PERFORM upgrade_drop_constraint('task', 'FK_task_work_storagegroups');
    PERFORM upgrade_drop_constraint('task', 'FK_task_raid__storagegroups');
    PERFORM upgrade_drop_constraint('task', 'CC_task_sizes');
    PERFORM upgrade_drop_constraint('task', 'CK_TASK_POOLVERSION');
    PERFORM upgrade_drop_task_defaults(ARRAY['PoolVersion', 'PhysicalPoolSize', 'UsedPoolSize']);
    PERFORM upgrade_drop_column('task', 'WorkGroupId');
    PERFORM upgrade_drop_column('task', 'RaidGroupId');
    PERFORM upgrade_drop_column('task', 'PoolVersion');
    PERFORM upgrade_drop_column('task', 'PhysicalPoolSize');
    PERFORM upgrade_drop_column('task', 'UsedPoolSize');
  END IF;

  IF upgrade_has_column('user', 'WorkGroupID') THEN
    PERFORM upgrade_drop_constraint('user', 'FK_user_raid__storagegroups');
    PERFORM upgrade_drop_column('user', 'RaidGroupId');
    PERFORM upgrade_drop_constraint('user', 'FK_user_work_storagegroups');
    PERFORM upgrade_drop_column('user', 'WorkGroupId');
  END IF;
  IF upgrade_has_column('vaultaccount', 'WorkGroupID') THEN
    PERFORM upgrade_drop_constraint('vaultaccount', 'FK_vaultaccount_work_storagegroups');
    PERFORM upgrade_drop_column('vaultaccount', 'WorkGroupId');
    PERFORM upgrade_drop_constraint('vaultaccount', 'FK_vaultaccount_raid__storagegroups');
    PERFORM upgrade_drop_column('vaultaccount', 'RaidGroupId');
  END IF;

  PERFORM upgrade_add_column('customercomputer', 'ComputerStorageLocationID', 'integer NULL');
  IF upgrade_has_column('customercomputer', 'WorkGroupID') THEN
    UPDATE customercomputer c SET ComputerStorageLocationID =
      (SELECT min(l.LocationID) FROM storagelocations l WHERE l.StorageGroupID = c.WorkGroupId);
    PERFORM upgrade_drop_constraint('customercomputer', 'FK_customercomputer_work_storagegroups');
    PERFORM upgrade_drop_column('customercomputer', 'WorkGroupId');
    PERFORM upgrade_merge_online_storage();
  END IF;

  PERFORM upgrade_add_column('storagelocations', 'PathFormattingPolicy', 'integer NULL');
  IF upgrade_has_column('storagegroups', 'PathFormattingPolicy') THEN
    UPDATE storagelocations l SET PathFormattingPolicy = g.PathFormattingPolicy
      FROM storagegroups g WHERE g.StorageGroupID = l.StorageGroupID;
    PERFORM upgrade_drop_constraint('storagegroups', 'CC_PathFormattingPolicy');
    PERFORM upgrade_drop_column('storagegroups', 'PathFormattingPolicy');
    PERFORM upgrade_add_constraint('storagelocations', 'CC_PathFormattingPolicy',
                                   'CHECK (PathFormattingPolicy IN (0, 1, 2, 3, 4))');
  END IF;

  -- Locations carried over have no storage policy until one is set.
  PERFORM upgrade_add_column('storagelocations', 'StoragePolicyID', 'integer NULL');

  PERFORM upgrade_add_column('satellitevault', 'AllowSatelliteSettings', 'integer NULL');
  PERFORM upgrade_add_column('satellitevault', 'SatelliteMode', 'integer NULL DEFAULT 0');
  PERFORM upgrade_add_column('satellitevault', 'Replicated', 'integer NULL DEFAULT 0');
END
$$;
