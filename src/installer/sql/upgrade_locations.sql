-- Location paths end with a backslash; operating modes and task status take
-- the place of the replication pause and active flags; backup types of a
-- computer get a claim count.

DO $$
DECLARE
  item record;
BEGIN
  -- "D:\Vault" and "D:\Vault\" of one group and type are one location: the
  -- one with the backslash stays and takes every reference.
  FOR item IN
    SELECT bare.LocationID AS bareId, slashed.LocationID AS slashedId
    FROM storagelocations bare
    INNER JOIN storagelocations slashed ON slashed.StorageGroupID = bare.StorageGroupID
      AND slashed.Type = bare.Type AND slashed.Path = bare.Path || '\'
  LOOP
    PERFORM upgrade_move_location(item.bareId, item.slashedId);
  END LOOP;
  UPDATE storagelocations SET Path = Path || '\' WHERE right(Path, 1) <> '\';

  PERFORM upgrade_add_column('vaultaccount', 'OperatingMode', 'integer NOT NULL DEFAULT 0');
  PERFORM upgrade_add_column('task', 'OperatingMode', 'integer NOT NULL DEFAULT 0');
  PERFORM upgrade_add_column('task', 'IsOperatingModeCompletelySupported', 'FLAG NOT NULL DEFAULT 0');
  PERFORM upgrade_add_column('task', 'OriginalSize', 'numeric(18, 0) NOT NULL DEFAULT -1');
  -- Whatever the default of OriginalSize was, it is -1 now (DF_task_OriginalSize).
  ALTER TABLE task ALTER COLUMN OriginalSize SET DEFAULT -1;

  IF upgrade_has_column('task', 'IsReplicationPaused') THEN
    UPDATE task SET OperatingMode = CASE WHEN IsReplicationPaused <> 0 THEN 2 ELSE 0 END;
    PERFORM upgrade_drop_task_defaults(ARRAY['IsReplicationPaused']);
    PERFORM upgrade_drop_column('task', 'IsReplicationPaused');
  END IF;

  PERFORM upgrade_add_column('task', 'Status', 'integer NOT NULL DEFAULT 1');
  IF upgrade_has_column('task', 'IsActive') THEN
    UPDATE task SET Status = IsActive;
    PERFORM upgrade_drop_task_defaults(ARRAY['IsActive']);
    PERFORM upgrade_drop_column('task', 'IsActive');
  END IF;

  IF upgrade_add_column('computersbackuptypes', 'ClaimCount', 'integer NULL') THEN
    UPDATE computersbackuptypes SET ClaimCount = 1;
    ALTER TABLE computersbackuptypes ALTER COLUMN ClaimCount SET NOT NULL;
  END IF;
END
$$;
