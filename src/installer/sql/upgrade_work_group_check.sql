-- Before tasks get pools: every task's work group must have a storage
-- location, which becomes the location of the task's pool. A batch of its
-- own, so its error stops the script before the pools are made.

DO $$
BEGIN
  IF upgrade_has_column('task', 'WorkGroupId') THEN
    IF EXISTS (SELECT 1 FROM task t
               WHERE NOT EXISTS (SELECT 1 FROM storagelocations l WHERE l.StorageGroupID = t.WorkGroupId)) THEN
      RAISE EXCEPTION 'Tasks found with WorkGroupId that does not exist in the StorageLocations table';
    END IF;
  END IF;
END
$$;
