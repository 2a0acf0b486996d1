-- Storage groups, locations and policies. Callers name groups, locations and
-- policies by name or path; the three resolvers first turn them into ids and
-- raise for an unknown one. Names compare by the columns' collation, so case
-- is ignored.

-- Each non-NULL name is looked up among groups of its type (A archive, S secondary).
CREATE FUNCTION sp_getStorageGroups(archivePath varchar(256) DEFAULT NULL, secondaryGroup varchar(256) DEFAULT NULL,
                                    INOUT ArchiveGroupID integer DEFAULT NULL,
                                    INOUT SecondaryGroupID integer DEFAULT NULL) LANGUAGE plpgsql AS $$
BEGIN
  sp_getStorageGroups.ArchiveGroupID := NULL;
  sp_getStorageGroups.SecondaryGroupID := NULL;
  IF sp_getStorageGroups.archivePath IS NOT NULL THEN
    SELECT g.StorageGroupID INTO sp_getStorageGroups.ArchiveGroupID FROM storagegroups g
      WHERE g.Name = sp_getStorageGroups.archivePath AND g.Type = 'A' ORDER BY g.StorageGroupID LIMIT 1;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'Not existing archive group "%" specified', sp_getStorageGroups.archivePath;
    END IF;
  END IF;
  IF sp_getStorageGroups.secondaryGroup IS NOT NULL THEN
    SELECT g.StorageGroupID INTO sp_getStorageGroups.SecondaryGroupID FROM storagegroups g
      WHERE g.Name = sp_getStorageGroups.secondaryGroup AND g.Type = 'S' ORDER BY g.StorageGroupID LIMIT 1;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'Not existing secondary group "%" specified', sp_getStorageGroups.secondaryGroup;
    END IF;
  END IF;
END
$$;

-- The location of a path, whatever its group or type; NULL for no path. Given
-- and stored paths are compared as written first, then each without one final
-- backslash, so "D:\Vault" finds "D:\Vault\" and the other way round.
CREATE FUNCTION sp_getStorageLocationID(storageLocationPath varchar(256) DEFAULT NULL,
                                        INOUT StorageLocationID integer DEFAULT NULL) LANGUAGE plpgsql STABLE AS $$
DECLARE
  given varchar(256) := sp_getStorageLocationID.storageLocationPath;
BEGIN
  sp_getStorageLocationID.StorageLocationID := NULL;
  IF given IS NULL OR given = '' THEN
    RETURN;
  END IF;
  SELECT l.LocationID INTO sp_getStorageLocationID.StorageLocationID FROM storagelocations l
    WHERE l.Path = given ORDER BY l.LocationID LIMIT 1;
  IF FOUND THEN
    RETURN;
  END IF;
  IF right(given, 1) = '\' THEN
    given := left(given, -1);
  END IF;
  SELECT l.LocationID INTO sp_getStorageLocationID.StorageLocationID FROM storagelocations l
    WHERE (CASE WHEN right(l.Path, 1) = '\' THEN left(l.Path, -1) ELSE l.Path END) = given
    ORDER BY l.LocationID LIMIT 1;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'Not existing Storage Location Path "%" specified', sp_getStorageLocationID.storageLocationPath;
  END IF;
END
$$;

-- The policy of that name. No name, an empty one or "Data" means the policy
-- "DATA", made when it is missing.
CREATE FUNCTION sp_getStoragePolicyID(storagePolicyName varchar(50), INOUT StoragePolicyID integer)
LANGUAGE plpgsql AS $$
DECLARE
  name varchar(50) := sp_getStoragePolicyID.storagePolicyName;
BEGIN
  SELECT p.StoragePolicyID INTO sp_getStoragePolicyID.StoragePolicyID FROM storagePolicy p
    WHERE p.StoragePolicyName = name;
  IF FOUND THEN
    RETURN;
  END IF;
  IF name IS NOT NULL AND name <> '' AND name COLLATE vault_ci <> 'Data' THEN
    RAISE EXCEPTION 'Not existing storage policy "%" specified', name;
  END IF;
  SELECT p.StoragePolicyID INTO sp_getStoragePolicyID.StoragePolicyID FROM storagePolicy p
    WHERE p.StoragePolicyName = 'DATA';
  IF NOT FOUND THEN
    INSERT INTO storagePolicy AS p (StoragePolicyName, AbsoluteUsageSize, RelativeUsageSize, MinFreeSpace,
                                    PreferIndex, PreferData, PreferLog)
      VALUES ('DATA', 0, 95, 0, 1, 1, 1) RETURNING p.StoragePolicyID INTO sp_getStoragePolicyID.StoragePolicyID;
  END IF;
END
$$;

-- A group and its first location in one go; an R (removable) location only in
-- an archive group. Any failure leaves neither behind.
CREATE FUNCTION sp_addStorageGroupAndLocation(
    VaultID integer, GroupName varchar(256), GroupType char(1), MaxPoolFileSize integer DEFAULT NULL,
    MinPoolFileUsage integer DEFAULT NULL, StoragePolicyName varchar(50) DEFAULT NULL,
    LocationType char(1) DEFAULT NULL, Path varchar(256) DEFAULT NULL, ReadOnly integer DEFAULT NULL,
    MaxJobs integer DEFAULT NULL, DefaultUserCredentials integer DEFAULT 1, Domain varchar(256) DEFAULT NULL,
    UserName varchar(41) DEFAULT NULL, Password PASSWORD DEFAULT NULL, PathFormattingPolicy integer DEFAULT NULL,
    INOUT storageGroupID integer DEFAULT 0, INOUT storageLocationID integer DEFAULT 0) LANGUAGE plpgsql AS $$
DECLARE
  policy integer;
BEGIN
  BEGIN
    INSERT INTO storagegroups AS g (VaultID, Type, Name, MaxPoolFileSize, MinPoolFileUsage)
      VALUES (VaultID, GroupType, GroupName, MaxPoolFileSize, MinPoolFileUsage)
      RETURNING g.StorageGroupID INTO storageGroupID;
  EXCEPTION WHEN OTHERS THEN
    RAISE EXCEPTION 'Could not create storage group "%"', GroupName USING DETAIL = SQLERRM;
  END;
  policy := sp_getStoragePolicyID(StoragePolicyName, NULL);
  BEGIN
    INSERT INTO storagelocations AS l (StorageGroupID, StoragePolicyID, Type, Path, ReadOnly, MaxJobs,
                                       DefaultUserCredentials, Domain, UserName, Password, PathFormattingPolicy)
      VALUES (storageGroupID, policy, LocationType, Path, ReadOnly, MaxJobs, DefaultUserCredentials, Domain,
              UserName, Password, PathFormattingPolicy)
      RETURNING l.LocationID INTO storageLocationID;
  EXCEPTION WHEN OTHERS THEN
    RAISE EXCEPTION 'Could not create storage location "%" within storage group "%"', Path, GroupName
      USING DETAIL = SQLERRM;
  END;
  IF LocationType = 'R' AND GroupType <> 'A' THEN
    RAISE EXCEPTION 'Could not create the RSM storage location outside Archive storage group';
  END IF;
END
$$;

-- A further location of a group; archive and work groups hold only one.
CREATE FUNCTION sp_addStorageLocation(
    storageGroupID integer, StoragePolicyName varchar(50), LocationType char(1), Path varchar(256),
    ReadOnly integer, MaxJobs integer DEFAULT NULL, DefaultUserCredentials integer DEFAULT 1,
    Domain varchar(256) DEFAULT NULL, UserName varchar(41) DEFAULT NULL, Password PASSWORD DEFAULT NULL,
    PathFormattingPolicy integer DEFAULT NULL, INOUT storageLocationID integer DEFAULT NULL)
LANGUAGE plpgsql AS $$
DECLARE
  policy integer;
BEGIN
  IF EXISTS (SELECT 1 FROM storagegroups g
             WHERE g.StorageGroupID = sp_addStorageLocation.storageGroupID AND g.Type IN ('W', 'A')) THEN
    RAISE EXCEPTION 'Could not create storage location for this storage group because only one storage location '
                    'is allowed for this group type';
  END IF;
  policy := sp_getStoragePolicyID(StoragePolicyName, NULL);
  BEGIN
    INSERT INTO storagelocations AS l (StorageGroupID, StoragePolicyID, Type, Path, ReadOnly, MaxJobs,
                                       DefaultUserCredentials, Domain, UserName, Password, PathFormattingPolicy)
      VALUES (storageGroupID, policy, LocationType, Path, ReadOnly, MaxJobs, DefaultUserCredentials, Domain,
              UserName, Password, PathFormattingPolicy)
      RETURNING l.LocationID INTO storageLocationID;
  EXCEPTION WHEN OTHERS THEN
    -- The text lacks its closing quote, as it always has.
    RAISE EXCEPTION 'Could not create storage location "%', Path USING DETAIL = SQLERRM;
  END;
END
$$;

-- Name and pool-file figures; vault and type stay.
CREATE FUNCTION sp_updateStorageGroup(storageGroupID integer, VaultID integer, GroupName varchar(256),
                                      GroupType char(1), MaxPoolFileSize integer, MinPoolFileUsage integer)
RETURNS void LANGUAGE sql AS $$
  UPDATE storagegroups g
  SET Name = sp_updateStorageGroup.GroupName, MaxPoolFileSize = sp_updateStorageGroup.MaxPoolFileSize,
      MinPoolFileUsage = sp_updateStorageGroup.MinPoolFileUsage
  WHERE g.StorageGroupID = sp_updateStorageGroup.storageGroupID
$$;

-- Everything but the group and the type.
CREATE FUNCTION sp_updateStorageLocation(
    storageLocationID integer, storageGroupID integer, StoragePolicyName varchar(50), LocationType char(1),
    Path varchar(256), ReadOnly integer, MaxJobs integer DEFAULT NULL, DefaultUserCredentials integer DEFAULT 1,
    Domain varchar(256) DEFAULT NULL, UserName varchar(41) DEFAULT NULL, Password PASSWORD DEFAULT NULL,
    PathFormattingPolicy integer DEFAULT NULL) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  policy integer := sp_getStoragePolicyID(StoragePolicyName, NULL);
BEGIN
  UPDATE storagelocations l
  SET StoragePolicyID = policy, Path = sp_updateStorageLocation.Path, ReadOnly = sp_updateStorageLocation.ReadOnly,
      MaxJobs = sp_updateStorageLocation.MaxJobs,
      DefaultUserCredentials = sp_updateStorageLocation.DefaultUserCredentials,
      Domain = sp_updateStorageLocation.Domain, UserName = sp_updateStorageLocation.UserName,
      Password = sp_updateStorageLocation.Password,
      PathFormattingPolicy = sp_updateStorageLocation.PathFormattingPolicy
  WHERE l.LocationID = sp_updateStorageLocation.storageLocationID;
END
$$;

-- Updates the group of that vault, name and type and its location of that
-- path and type, or makes both.
CREATE FUNCTION sp_addUpdateStorageGroup(
    VaultID integer, GroupName varchar(256), GroupType char(1), MaxPoolFileSize integer DEFAULT NULL,
    MinPoolFileUsage integer DEFAULT NULL, StoragePolicyName varchar(50) DEFAULT NULL,
    LocationType char(1) DEFAULT NULL, Path varchar(256) DEFAULT NULL, ReadOnly integer DEFAULT NULL,
    MaxJobs integer DEFAULT NULL, DefaultUserCredentials integer DEFAULT 1, Domain varchar(256) DEFAULT NULL,
    UserName varchar(41) DEFAULT NULL, Password PASSWORD DEFAULT NULL, PathFormattingPolicy integer DEFAULT NULL,
    INOUT storageGroupID integer DEFAULT 0, INOUT storageLocationID integer DEFAULT 0) LANGUAGE plpgsql AS $$
DECLARE
  groupID integer;
  locationID integer;
BEGIN
  SELECT g.StorageGroupID INTO groupID FROM storagegroups g
    WHERE g.VaultID = sp_addUpdateStorageGroup.VaultID AND g.Name = GroupName AND g.Type = GroupType;
  IF NOT FOUND THEN
    BEGIN
      SELECT a.storageGroupID, a.storageLocationID INTO storageGroupID, storageLocationID
        FROM sp_addStorageGroupAndLocation(VaultID, GroupName, GroupType, MaxPoolFileSize, MinPoolFileUsage,
                                           StoragePolicyName, LocationType, Path, ReadOnly, MaxJobs,
                                           DefaultUserCredentials, Domain, UserName, Password,
                                           PathFormattingPolicy) a;
    EXCEPTION WHEN OTHERS THEN
      RAISE EXCEPTION 'Failed to create the storage group and location.' USING DETAIL = SQLERRM;
    END;
    RETURN;
  END IF;
  BEGIN
    PERFORM sp_updateStorageGroup(groupID, VaultID, GroupName, GroupType, MaxPoolFileSize, MinPoolFileUsage);
  EXCEPTION WHEN OTHERS THEN
    RAISE EXCEPTION 'Failed to update the storage group.' USING DETAIL = SQLERRM;
  END;
  SELECT l.LocationID INTO locationID FROM storagelocations l
    WHERE l.StorageGroupID = groupID AND l.Path = sp_addUpdateStorageGroup.Path AND l.Type = LocationType;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'Failed to find the storage location.';
  END IF;
  BEGIN
    PERFORM sp_updateStorageLocation(locationID, groupID, StoragePolicyName, LocationType, Path, ReadOnly, MaxJobs,
                                     DefaultUserCredentials, Domain, UserName, Password, PathFormattingPolicy);
  EXCEPTION WHEN OTHERS THEN
    RAISE EXCEPTION 'Failed to update the storage location.' USING DETAIL = SQLERRM;
  END;
  storageGroupID := groupID;
  storageLocationID := locationID;
END
$$;

-- Updates the group's location of that path and type, or adds it.
CREATE FUNCTION sp_addUpdateStorageLocation(
    storageGroupID integer, StoragePolicyName varchar(50), LocationType char(1), Path varchar(256),
    ReadOnly integer, MaxJobs integer DEFAULT NULL, DefaultUserCredentials integer DEFAULT 1,
    Domain varchar(256) DEFAULT NULL, UserName varchar(41) DEFAULT NULL, Password PASSWORD DEFAULT NULL,
    PathFormattingPolicy integer DEFAULT NULL, INOUT storageLocationID integer DEFAULT NULL)
LANGUAGE plpgsql AS $$
BEGIN
  SELECT l.LocationID INTO storageLocationID FROM storagelocations l
    WHERE l.StorageGroupID = sp_addUpdateStorageLocation.storageGroupID AND l.Path = sp_addUpdateStorageLocation.Path
      AND l.Type = LocationType;
  IF FOUND THEN
    PERFORM sp_updateStorageLocation(storageLocationID, storageGroupID, StoragePolicyName, LocationType, Path,
                                     ReadOnly, MaxJobs, DefaultUserCredentials, Domain, UserName, Password,
                                     PathFormattingPolicy);
  ELSE
    storageLocationID := sp_addStorageLocation(storageGroupID, StoragePolicyName, LocationType, Path, ReadOnly,
                                               MaxJobs, DefaultUserCredentials, Domain, UserName, Password,
                                               PathFormattingPolicy, NULL);
  END IF;
END
$$;

-- Refuses to leave a group without locations; an unknown location is no error.
CREATE FUNCTION sp_removeStorageLocation(storageLocationID integer) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  groupID integer;
BEGIN
  SELECT l.StorageGroupID INTO groupID FROM storagelocations l
    WHERE l.LocationID = sp_removeStorageLocation.storageLocationID;
  IF NOT FOUND THEN
    RETURN;
  END IF;
  -- Locks the group's locations, so two removals cannot empty it together.
  IF (SELECT count(*) FROM (SELECT 1 FROM storagelocations l WHERE l.StorageGroupID = groupID FOR UPDATE) s) <= 1 THEN
    RAISE EXCEPTION 'The deletion of this storage location(s) will lead to empty storage group.';
  END IF;
  DELETE FROM storagelocations l WHERE l.LocationID = sp_removeStorageLocation.storageLocationID;
END
$$;

-- All groups for no type or "?", else the groups of that type.
CREATE FUNCTION sp_getStorageGroupsByType(Type char(1) DEFAULT NULL)
RETURNS TABLE (StorageGroupID integer, VaultID integer, Type char(1), Name varchar, MaxPoolFileSize integer,
               MinPoolFileUsage integer) LANGUAGE sql STABLE AS $$
  SELECT g.StorageGroupID, g.VaultID, g.Type, g.Name, g.MaxPoolFileSize, g.MinPoolFileUsage FROM storagegroups g
  WHERE sp_getStorageGroupsByType.Type IS NULL OR sp_getStorageGroupsByType.Type = '?'
     OR g.Type = sp_getStorageGroupsByType.Type
  ORDER BY g.StorageGroupID
$$;

CREATE FUNCTION sp_getStorageLocationsByStorageGroup(StorageGroupID integer)
RETURNS TABLE (LocationID integer, StorageGroupID integer, StoragePolicyName varchar, Type char(1), Path varchar,
               ReadOnly integer, MaxJobs integer, DefaultUserCredentials integer, Domain varchar, UserName varchar,
               Password varchar, PathFormattingPolicy integer) LANGUAGE sql STABLE AS $$
  SELECT l.LocationID, l.StorageGroupID, p.StoragePolicyName, l.Type, l.Path, l.ReadOnly, l.MaxJobs,
         l.DefaultUserCredentials, l.Domain, l.UserName, l.Password, l.PathFormattingPolicy
  FROM storagelocations l LEFT JOIN storagePolicy p ON p.StoragePolicyID = l.StoragePolicyID
  WHERE l.StorageGroupID = sp_getStorageLocationsByStorageGroup.StorageGroupID
  ORDER BY l.LocationID
$$;

-- Whether a secondary (S) or archive (A) group is assigned to an account,
-- a user or a task of the vault, looked at in that order; the first owner
-- found is named and gives 1. With an empty path the group is the secondary
-- group of that name, else the group of that name holding that path. A group
-- that does not exist is assigned to nothing.
CREATE FUNCTION sp_checkGroupInUse(VaultID integer, Path PATHNAME, GroupName varchar(255),
                                   INOUT OwnerType varchar(20) DEFAULT NULL, INOUT OwnerName varchar(255) DEFAULT NULL,
                                   OUT return_value integer) LANGUAGE plpgsql STABLE AS $$
DECLARE
  groupID integer;
  groupType char(1);
BEGIN
  OwnerType := NULL;
  OwnerName := NULL;
  return_value := 0;
  IF coalesce(sp_checkGroupInUse.Path, '') = '' THEN
    SELECT g.StorageGroupID, g.Type INTO groupID, groupType FROM storagegroups g
      WHERE g.Name = GroupName AND g.Type = 'S' ORDER BY g.StorageGroupID LIMIT 1;
  ELSE
    SELECT g.StorageGroupID, g.Type INTO groupID, groupType
      FROM storagegroups g INNER JOIN storagelocations l ON l.StorageGroupID = g.StorageGroupID
      WHERE g.Name = GroupName AND l.Path = sp_checkGroupInUse.Path ORDER BY g.StorageGroupID LIMIT 1;
  END IF;
  IF NOT FOUND THEN
    RETURN;
  END IF;
  IF groupType NOT IN ('S', 'A') THEN
    RAISE EXCEPTION 'Unsupported storage group type(%:%)', GroupName, groupType;
  END IF;
  SELECT 'Account', a.ShortName INTO OwnerType, OwnerName FROM vaultaccount a
    WHERE a.VaultID = sp_checkGroupInUse.VaultID
      AND CASE groupType WHEN 'S' THEN a.SecondaryGroupID ELSE a.ArchiveGroupID END = groupID
    ORDER BY a.VaultAccountID LIMIT 1;
  IF NOT FOUND THEN
    SELECT 'User', u.UserName INTO OwnerType, OwnerName
      FROM "user" u INNER JOIN vaultaccount a ON a.VaultAccountID = u.VaultAccountID
      WHERE a.VaultID = sp_checkGroupInUse.VaultID
        AND CASE groupType WHEN 'S' THEN u.SecondaryGroupID ELSE u.ArchiveGroupID END = groupID
      ORDER BY u.UserID LIMIT 1;
  END IF;
  IF NOT FOUND THEN
    SELECT 'Task', t.TaskName INTO OwnerType, OwnerName FROM task t
      WHERE t.VaultID = sp_checkGroupInUse.VaultID
        AND CASE groupType WHEN 'S' THEN t.SecondaryGroupID ELSE t.ArchiveGroupID END = groupID
      ORDER BY t.TaskID LIMIT 1;
  END IF;
  IF FOUND THEN
    return_value := 1;
  END IF;
END
$$;

-- Answers the new policy's id.
CREATE FUNCTION sp_addStoragePolicy(StoragePolicyName varchar(50), AbsoluteUsageSize integer DEFAULT NULL,
                                    RelativeUsageSize integer DEFAULT NULL, MinFreeSpace integer DEFAULT NULL,
                                    PreferIndex integer DEFAULT 0, PreferData integer DEFAULT 0,
                                    PreferLog integer DEFAULT 0) RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
  id integer;
BEGIN
  INSERT INTO storagePolicy AS p (StoragePolicyName, AbsoluteUsageSize, RelativeUsageSize, MinFreeSpace,
                                  PreferIndex, PreferData, PreferLog)
    VALUES (StoragePolicyName, AbsoluteUsageSize, RelativeUsageSize, MinFreeSpace, PreferIndex, PreferData,
            PreferLog)
    RETURNING p.StoragePolicyID INTO id;
  RETURN id;
EXCEPTION WHEN OTHERS THEN
  RAISE EXCEPTION 'Could not create storage policy %', StoragePolicyName USING DETAIL = SQLERRM;
END
$$;

CREATE FUNCTION sp_updateStoragePolicy(StoragePolicyID integer, StoragePolicyName varchar(50),
                                       AbsoluteUsageSize integer DEFAULT NULL, RelativeUsageSize integer DEFAULT NULL,
                                       MinFreeSpace integer DEFAULT NULL, PreferIndex integer DEFAULT 0,
                                       PreferData integer DEFAULT 0, PreferLog integer DEFAULT 0)
RETURNS void LANGUAGE sql AS $$
  UPDATE storagePolicy p
  SET StoragePolicyName = sp_updateStoragePolicy.StoragePolicyName,
      AbsoluteUsageSize = sp_updateStoragePolicy.AbsoluteUsageSize,
      RelativeUsageSize = sp_updateStoragePolicy.RelativeUsageSize, MinFreeSpace = sp_updateStoragePolicy.MinFreeSpace,
      PreferIndex = sp_updateStoragePolicy.PreferIndex, PreferData = sp_updateStoragePolicy.PreferData,
      PreferLog = sp_updateStoragePolicy.PreferLog
  WHERE p.StoragePolicyID = sp_updateStoragePolicy.StoragePolicyID
$$;

-- A policy that a location uses stays.
CREATE FUNCTION sp_removeStoragePolicy(StoragePolicyID integer) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  -- Locked first: a location added meanwhile would go with the policy by cascade.
  PERFORM 1 FROM storagePolicy p WHERE p.StoragePolicyID = sp_removeStoragePolicy.StoragePolicyID FOR UPDATE;
  IF EXISTS (SELECT 1 FROM storagelocations l WHERE l.StoragePolicyID = sp_removeStoragePolicy.StoragePolicyID) THEN
    RAISE EXCEPTION 'Unable to delete the Storage Policy. It is in use by at least one of the Storage Locations';
  END IF;
  DELETE FROM storagePolicy p WHERE p.StoragePolicyID = sp_removeStoragePolicy.StoragePolicyID;
END
$$;
