-- Vault accounts and their users with restrictions, the access check of a
-- user on a task. Storage groups are given by name and resolved by
-- sp_getStorageGroups; lookups answer them by name.

-- The row every account lookup answers.
DROP VIEW IF EXISTS accountdetails;
CREATE VIEW accountdetails AS
  SELECT a.VaultAccountID, a.CustomerLocationID, a.VaultID, a.ShortName, a.Description, g.Name AS ArchivePath,
         a.CreationDate, a.IsActive, s.Name AS SecondaryGroup, a.OperatingMode
  FROM vaultaccount a
  LEFT JOIN storagegroups g ON g.StorageGroupID = a.ArchiveGroupID
  LEFT JOIN storagegroups s ON s.StorageGroupID = a.SecondaryGroupID;

-- The rows every user lookup answers: one per restriction, NULLs without one.
DROP VIEW IF EXISTS userdetails;
CREATE VIEW userdetails AS
  SELECT u.UserID, u.VaultAccountID, u.UserName, u.Password, u.Description, g.Name AS ArchivePath, u.CreationDate,
         u.isActive, s.Name AS SecondaryGroup, r.RestrictionTypeID, r.RestrictionValue
  FROM "user" u
  LEFT JOIN storagegroups g ON g.StorageGroupID = u.ArchiveGroupID
  LEFT JOIN storagegroups s ON s.StorageGroupID = u.SecondaryGroupID
  LEFT JOIN restriction r ON r.UserID = u.UserID;

-- Answers the new account's id.
CREATE FUNCTION sp_addvaultaccount(customerLocationID integer, vaultID integer, shortName varchar(41),
                                   description varchar(256), qoArchive varchar(256), creationDate timestamp,
                                   isActive integer, secondaryGroup varchar(256), operatingMode integer)
RETURNS integer LANGUAGE sql AS $$
  INSERT INTO vaultaccount (CustomerLocationID, VaultID, ShortName, Description, ArchiveGroupID, CreationDate, IsActive,
                            SecondaryGroupID, OperatingMode)
    SELECT sp_addvaultaccount.customerLocationID, sp_addvaultaccount.vaultID, sp_addvaultaccount.shortName,
           sp_addvaultaccount.description, g.ArchiveGroupID, sp_addvaultaccount.creationDate,
           sp_addvaultaccount.isActive, g.SecondaryGroupID, sp_addvaultaccount.operatingMode
    FROM sp_getStorageGroups(sp_addvaultaccount.qoArchive, sp_addvaultaccount.secondaryGroup) g
  RETURNING VaultAccountID
$$;

CREATE FUNCTION sp_updateAccount(vaultID integer, vaultAccountID integer, customerLocationID integer,
                                 shortName varchar(41), description varchar(256), qoArchive varchar(256),
                                 creationDate timestamp, isActive integer, secondaryGroup varchar(256),
                                 operatingMode integer) RETURNS void LANGUAGE sql AS $$
  UPDATE vaultaccount a
  SET VaultID = sp_updateAccount.vaultID, CustomerLocationID = sp_updateAccount.customerLocationID,
      ShortName = sp_updateAccount.shortName, Description = sp_updateAccount.description,
      ArchiveGroupID = g.ArchiveGroupID, CreationDate = sp_updateAccount.creationDate,
      IsActive = sp_updateAccount.isActive, SecondaryGroupID = g.SecondaryGroupID,
      OperatingMode = sp_updateAccount.operatingMode
  FROM sp_getStorageGroups(sp_updateAccount.qoArchive, sp_updateAccount.secondaryGroup) g
  WHERE a.VaultAccountID = sp_updateAccount.vaultAccountID
$$;

CREATE FUNCTION sp_SelectAccountsByVaultID(vaultID integer) RETURNS SETOF accountdetails LANGUAGE sql STABLE AS $$
  SELECT * FROM accountdetails d WHERE d.VaultID = sp_SelectAccountsByVaultID.vaultID ORDER BY d.ShortName
$$;

CREATE FUNCTION sp_SelectAccountsByID(vaultAccountID integer) RETURNS SETOF accountdetails LANGUAGE sql STABLE AS $$
  SELECT * FROM accountdetails d WHERE d.VaultAccountID = sp_SelectAccountsByID.vaultAccountID
$$;

CREATE FUNCTION sp_SelectAccountByName(shortName varchar(41)) RETURNS SETOF accountdetails LANGUAGE sql STABLE AS $$
  SELECT * FROM accountdetails d WHERE d.ShortName = sp_SelectAccountByName.shortName
$$;

CREATE FUNCTION sp_SelectAccountByLocationID(customerLocationID integer) RETURNS SETOF accountdetails
LANGUAGE sql STABLE AS $$
  SELECT * FROM accountdetails d WHERE d.CustomerLocationID = sp_SelectAccountByLocationID.customerLocationID
  ORDER BY d.ShortName
$$;

CREATE FUNCTION sp_SelectAccountsByCustomerLocationAndName(customerShortName varchar(41), locationName varchar(41),
                                                           accountName varchar(41)) RETURNS SETOF accountdetails
LANGUAGE sql STABLE AS $$
  SELECT d.* FROM accountdetails d
  INNER JOIN customerlocation l ON l.CustomerLocationID = d.CustomerLocationID
  INNER JOIN customer c ON c.CustomerID = l.CustomerID
  WHERE c.ShortName = sp_SelectAccountsByCustomerLocationAndName.customerShortName
    AND l.LocationName = sp_SelectAccountsByCustomerLocationAndName.locationName
    AND d.ShortName = sp_SelectAccountsByCustomerLocationAndName.accountName
  ORDER BY d.ShortName
$$;

-- Answers the new user's id. The restriction is added only when both its
-- type and value are given; one that cannot be added undoes the user too.
CREATE FUNCTION sp_addvaultuser(vaultAccountID integer, userName varchar(41), password PASSWORD,
                                description varchar(256), qoArchive varchar(256), creationDate timestamp,
                                isActive integer, secondaryGroup varchar(256), restrictionType integer DEFAULT NULL,
                                restrictionValue varchar(256) DEFAULT NULL) RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
  groups record;
  id integer;
BEGIN
  SELECT * INTO groups FROM sp_getStorageGroups(qoArchive, secondaryGroup);
  INSERT INTO "user" AS u (VaultAccountID, UserName, Password, Description, ArchiveGroupID, CreationDate, isActive,
                           SecondaryGroupID)
    VALUES (vaultAccountID, userName, password, description, groups.ArchiveGroupID, creationDate, isActive,
            groups.SecondaryGroupID)
    RETURNING u.UserID INTO id;
  IF restrictionType IS NOT NULL AND restrictionValue IS NOT NULL THEN
    BEGIN
      INSERT INTO restriction (UserID, RestrictionTypeID, RestrictionValue) VALUES (id, restrictionType, restrictionValue);
    EXCEPTION WHEN OTHERS THEN
      RAISE EXCEPTION 'Could not add user restriction';
    END;
  END IF;
  RETURN id;
END
$$;

-- Overwrites the user and replaces its restrictions by the one given; answers 1.
CREATE FUNCTION sp_updateUser(userID integer, vaultAccountID integer, userName varchar(41), password PASSWORD,
                              description varchar(256), qoArchive varchar(256), creationDate timestamp,
                              isActive integer, secondaryGroup varchar(256), restrictionType integer DEFAULT NULL,
                              restrictionValue varchar(256) DEFAULT NULL) RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
  groups record;
BEGIN
  SELECT * INTO groups FROM sp_getStorageGroups(qoArchive, secondaryGroup);
  UPDATE "user" u
  SET VaultAccountID = sp_updateUser.vaultAccountID, UserName = sp_updateUser.userName,
      Password = sp_updateUser.password, Description = sp_updateUser.description, ArchiveGroupID = groups.ArchiveGroupID,
      CreationDate = sp_updateUser.creationDate, isActive = sp_updateUser.isActive,
      SecondaryGroupID = groups.SecondaryGroupID
  WHERE u.UserID = sp_updateUser.userID;
  BEGIN
    DELETE FROM restriction r WHERE r.UserID = sp_updateUser.userID;
    IF restrictionType IS NOT NULL AND restrictionValue IS NOT NULL THEN
      INSERT INTO restriction (UserID, RestrictionTypeID, RestrictionValue)
        VALUES (sp_updateUser.userID, restrictionType, restrictionValue);
    END IF;
  EXCEPTION WHEN OTHERS THEN
    RAISE EXCEPTION 'Could not update user restriction';
  END;
  RETURN 1;
END
$$;

CREATE FUNCTION sp_SelectUserByAccountID(vaultAccountID integer) RETURNS SETOF userdetails LANGUAGE sql STABLE AS $$
  SELECT * FROM userdetails d WHERE d.VaultAccountID = sp_SelectUserByAccountID.vaultAccountID
  ORDER BY d.UserName, d.RestrictionTypeID
$$;

CREATE FUNCTION sp_SelectUserByID(userID integer) RETURNS SETOF userdetails LANGUAGE sql STABLE AS $$
  SELECT * FROM userdetails d WHERE d.UserID = sp_SelectUserByID.userID ORDER BY d.RestrictionTypeID
$$;

CREATE FUNCTION sp_SelectUserByName(vaultAccountID integer, userName varchar(41)) RETURNS SETOF userdetails
LANGUAGE sql STABLE AS $$
  SELECT * FROM userdetails d
  WHERE d.VaultAccountID = sp_SelectUserByName.vaultAccountID AND d.UserName = sp_SelectUserByName.userName
  ORDER BY d.RestrictionTypeID
$$;

-- The users linked to the computer.
CREATE FUNCTION sp_SelectUserByComputerID(computerID integer) RETURNS SETOF userdetails LANGUAGE sql STABLE AS $$
  SELECT d.* FROM userdetails d
  WHERE EXISTS (SELECT 1 FROM computeruser cu
                WHERE cu.UserID = d.UserID AND cu.ComputerID = sp_SelectUserByComputerID.computerID)
  ORDER BY d.UserName, d.RestrictionTypeID
$$;

CREATE FUNCTION sp_SelectUserByCustomerLocationAccountAndUserName(customerShortName varchar(41),
                                                                  locationName varchar(41), accountName varchar(41),
                                                                  userName varchar(41)) RETURNS SETOF userdetails
LANGUAGE sql STABLE AS $$
  SELECT d.* FROM userdetails d
  INNER JOIN vaultaccount a ON a.VaultAccountID = d.VaultAccountID
  INNER JOIN customerlocation l ON l.CustomerLocationID = a.CustomerLocationID
  INNER JOIN customer c ON c.CustomerID = l.CustomerID
  WHERE c.ShortName = sp_SelectUserByCustomerLocationAccountAndUserName.customerShortName
    AND l.LocationName = sp_SelectUserByCustomerLocationAccountAndUserName.locationName
    AND a.ShortName = sp_SelectUserByCustomerLocationAccountAndUserName.accountName
    AND d.UserName = sp_SelectUserByCustomerLocationAccountAndUserName.userName
  ORDER BY d.UserName, d.RestrictionTypeID
$$;

CREATE FUNCTION sp_getUserPassword(vaultAccountID integer, userName varchar(41)) RETURNS TABLE (Password varchar)
LANGUAGE sql STABLE AS $$
  SELECT u.Password FROM "user" u
  WHERE u.VaultAccountID = sp_getUserPassword.vaultAccountID AND u.UserName = sp_getUserPassword.userName
$$;

-- 1 when the task belongs to the user's customer, else 0 (also for unknown ids).
CREATE FUNCTION sp_validateUserAccess(userID integer, taskID integer) RETURNS integer LANGUAGE sql STABLE AS $$
  SELECT CASE WHEN EXISTS (
    SELECT 1 FROM "user" u
    INNER JOIN vaultaccount a ON a.VaultAccountID = u.VaultAccountID
    INNER JOIN customerlocation ul ON ul.CustomerLocationID = a.CustomerLocationID
    INNER JOIN customerlocation tl ON tl.CustomerID = ul.CustomerID
    INNER JOIN customercomputer c ON c.CustomerLocationID = tl.CustomerLocationID
    INNER JOIN task t ON t.CustomerComputerID = c.CustomerComputerID
    WHERE u.UserID = sp_validateUserAccess.userID AND t.TaskID = sp_validateUserAccess.taskID) THEN 1 ELSE 0 END
$$;

-- Refused while the user is the only user of one of its computers.
CREATE FUNCTION sp_removeuser(userID integer) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  BEGIN
    PERFORM sp_removeComputerUserByUserID(userID);
  EXCEPTION WHEN raise_exception THEN
    RAISE EXCEPTION 'Orphaned computer detected';
  END;
  DELETE FROM "user" u WHERE u.UserID = sp_removeuser.userID;
END
$$;
