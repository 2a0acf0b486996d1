-- Computers, the users linked to them, their aliases and backup types.
-- Agent types have identifiers below 100, plug-in types 100 to 999.

-- The row every computer lookup answers: the agent type is the computer's
-- type below 100 with a claim count, else 0 with count 1; the storage
-- location is given by its path.
DROP VIEW IF EXISTS computerdetails;
CREATE VIEW computerdetails AS
  SELECT c.CustomerComputerID, c.CustomerLocationID, c.HostName, c.SystemName, c.Domain, c.NetworkAddress, c.OSType,
         c.OSVersion, c.AgentVersion, coalesce(agent.BackupTypeID, 0) AS AgentType,
         coalesce(agent.ClaimCount, 1) AS AgentClaimCount, l.Path, l.PathFormattingPolicy, c.GUID
  FROM customercomputer c
  LEFT JOIN storagelocations l ON l.LocationID = c.ComputerStorageLocationID
  LEFT JOIN LATERAL (SELECT b.BackupTypeID, b.ClaimCount FROM computersbackuptypes b
                     WHERE b.ComputerID = c.CustomerComputerID AND b.BackupTypeID < 100 AND b.ClaimCount > 0
                     ORDER BY b.BackupTypeID LIMIT 1) agent ON true;

-- Adds the computer, links the registering user to it (mode 1) and records
-- its agent type; both outputs receive the new computer's id.
CREATE FUNCTION sp_addcomputer(CustomerLocationID integer, UserID integer, HostName varchar(65),
                               SystemName varchar(65), Domain varchar(256), NetworkAddress varchar(21),
                               OSType varchar(21), OSVersion varchar(81), AgentVersion varchar(21), AgentType integer,
                               GUID uuid, claimCount integer, INOUT ComputerID integer DEFAULT NULL,
                               INOUT UserComputerID integer DEFAULT NULL) LANGUAGE plpgsql AS $$
DECLARE
  id integer;
BEGIN
  INSERT INTO customercomputer AS c (CustomerLocationID, HostName, SystemName, Domain, NetworkAddress, OSType,
                                     OSVersion, AgentVersion, GUID)
    VALUES (sp_addcomputer.CustomerLocationID, sp_addcomputer.HostName, sp_addcomputer.SystemName,
            sp_addcomputer.Domain, sp_addcomputer.NetworkAddress, sp_addcomputer.OSType, sp_addcomputer.OSVersion,
            sp_addcomputer.AgentVersion, sp_addcomputer.GUID)
    RETURNING c.CustomerComputerID INTO id;
  INSERT INTO computeruser (ComputerID, UserID, Mode) VALUES (id, sp_addcomputer.UserID, 1);
  IF sp_addcomputer.AgentType > 0 THEN
    INSERT INTO computersbackuptypes (BackupTypeID, ComputerID, ClaimCount)
      VALUES (sp_addcomputer.AgentType, id, sp_addcomputer.claimCount);
  END IF;
  sp_addcomputer.ComputerID := id;
  sp_addcomputer.UserComputerID := id;
END
$$;

-- A positive agent type replaces the computer's agent type; otherwise the
-- claim count goes to every backup type of the computer.
CREATE FUNCTION sp_updateComputer(customerLocationID integer, customerComputerID integer, hostName varchar(65),
                                  systemName varchar(65), domain varchar(256), networkAddress varchar(21),
                                  osType varchar(21), osVersion varchar(81), agentVersion varchar(21),
                                  agentType integer, guid uuid, claimCount integer) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  UPDATE customercomputer c
  SET CustomerLocationID = sp_updateComputer.customerLocationID, HostName = sp_updateComputer.hostName,
      SystemName = sp_updateComputer.systemName, Domain = sp_updateComputer.domain,
      NetworkAddress = sp_updateComputer.networkAddress, OSType = sp_updateComputer.osType,
      OSVersion = sp_updateComputer.osVersion, AgentVersion = sp_updateComputer.agentVersion,
      GUID = sp_updateComputer.guid
  WHERE c.CustomerComputerID = sp_updateComputer.customerComputerID;
  IF sp_updateComputer.agentType > 0 THEN
    DELETE FROM computersbackuptypes b
      WHERE b.ComputerID = sp_updateComputer.customerComputerID AND b.BackupTypeID < 100;
    INSERT INTO computersbackuptypes (BackupTypeID, ComputerID, ClaimCount)
      VALUES (sp_updateComputer.agentType, sp_updateComputer.customerComputerID, sp_updateComputer.claimCount);
  ELSE
    UPDATE computersbackuptypes b SET ClaimCount = sp_updateComputer.claimCount
      WHERE b.ComputerID = sp_updateComputer.customerComputerID;
  END IF;
END
$$;

CREATE FUNCTION sp_updateComputerStorageLocation(customerComputerID integer, storageLocationPath varchar(256))
RETURNS void LANGUAGE sql AS $$
  UPDATE customercomputer c
  SET ComputerStorageLocationID = sp_getStorageLocationID(sp_updateComputerStorageLocation.storageLocationPath)
  WHERE c.CustomerComputerID = sp_updateComputerStorageLocation.customerComputerID
$$;

CREATE FUNCTION sp_getComputersByLocation(customerLocationID integer) RETURNS SETOF computerdetails
LANGUAGE sql STABLE AS $$
  SELECT * FROM computerdetails d WHERE d.CustomerLocationID = sp_getComputersByLocation.customerLocationID
  ORDER BY d.HostName
$$;

CREATE FUNCTION sp_getComputerByID(customerComputerID integer) RETURNS SETOF computerdetails LANGUAGE sql STABLE AS $$
  SELECT * FROM computerdetails d WHERE d.CustomerComputerID = sp_getComputerByID.customerComputerID
$$;

CREATE FUNCTION sp_getComputerByGUID(guid uuid) RETURNS SETOF computerdetails LANGUAGE sql STABLE AS $$
  SELECT * FROM computerdetails d WHERE d.GUID = sp_getComputerByGUID.guid
$$;

-- The computers linked to the user.
CREATE FUNCTION sp_getComputerByUserID(userID integer) RETURNS SETOF computerdetails LANGUAGE sql STABLE AS $$
  SELECT d.* FROM computerdetails d
  WHERE EXISTS (SELECT 1 FROM computeruser cu
                WHERE cu.ComputerID = d.CustomerComputerID AND cu.UserID = sp_getComputerByUserID.userID)
  ORDER BY d.HostName
$$;

-- The user's links to computers.
CREATE FUNCTION sp_getComputerByUser(userID integer)
RETURNS TABLE (ComputerID integer, Mode integer, datetime timestamp, GUID uuid, userName varchar)
LANGUAGE sql STABLE AS $$
  SELECT cu.ComputerID, cu.Mode, cu.DateTime, c.GUID, u.UserName
  FROM computeruser cu
  INNER JOIN customercomputer c ON c.CustomerComputerID = cu.ComputerID
  INNER JOIN "user" u ON u.UserID = cu.UserID
  WHERE cu.UserID = sp_getComputerByUser.userID
  ORDER BY cu.ComputerID
$$;

CREATE FUNCTION sp_removecomputer(computerID integer) RETURNS void LANGUAGE sql AS $$
  DELETE FROM computeruser cu WHERE cu.ComputerID = sp_removecomputer.computerID;
  DELETE FROM customercomputer c WHERE c.CustomerComputerID = sp_removecomputer.computerID;
$$;

CREATE FUNCTION sp_addComputerUser(computerID integer, userID integer, mode integer, datetime timestamp)
RETURNS void LANGUAGE sql AS $$
  INSERT INTO computeruser (ComputerID, UserID, Mode, DateTime)
    VALUES (sp_addComputerUser.computerID, sp_addComputerUser.userID, sp_addComputerUser.mode,
            sp_addComputerUser.datetime)
$$;

CREATE FUNCTION sp_updateComputerUser(computerID integer, userID integer, datetime timestamp, mode integer)
RETURNS void LANGUAGE sql AS $$
  UPDATE computeruser cu SET DateTime = sp_updateComputerUser.datetime, Mode = sp_updateComputerUser.mode
  WHERE cu.ComputerID = sp_updateComputerUser.computerID AND cu.UserID = sp_updateComputerUser.userID
$$;

-- A computer never loses all its users this way.
CREATE FUNCTION sp_removeComputerUserByComputerID(computerID integer) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  RAISE EXCEPTION 'Orphaned computer detected.';
END
$$;

-- Refused while the user is the only user of one of its computers.
CREATE FUNCTION sp_removeComputerUserByUserID(userID integer) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  IF EXISTS (SELECT 1 FROM computeruser mine
             WHERE mine.UserID = sp_removeComputerUserByUserID.userID
               AND NOT EXISTS (SELECT 1 FROM computeruser other
                               WHERE other.ComputerID = mine.ComputerID AND other.UserID <> mine.UserID)) THEN
    RAISE EXCEPTION 'Orphaned computer detected.';
  END IF;
  DELETE FROM computeruser cu WHERE cu.UserID = sp_removeComputerUserByUserID.userID;
END
$$;

-- Answers the new alias's id.
CREATE FUNCTION sp_addcomputeralias(VaultID integer, ComputerID integer, ComputerGUID uuid)
RETURNS integer LANGUAGE sql AS $$
  INSERT INTO computeralias (VaultID, ComputerID, ComputerGUID)
    VALUES (sp_addcomputeralias.VaultID, sp_addcomputeralias.ComputerID, sp_addcomputeralias.ComputerGUID)
  RETURNING ComputerAliasID
$$;

-- Answers the type's identifier: a new name gets the next one among agent
-- types (below 100) or plug-in types (below 1000).
CREATE FUNCTION sp_addbackuptype(BackupType varchar(21), Description varchar(255), IsAgent integer)
RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
  id integer;
  ceiling integer := CASE WHEN sp_addbackuptype.IsAgent = 1 THEN 100 ELSE 1000 END;
BEGIN
  SELECT t.BackupTypeID INTO id FROM backuptypelookup t WHERE t.BackupType = sp_addbackuptype.BackupType
    ORDER BY t.BackupTypeID LIMIT 1;
  IF FOUND THEN
    RETURN id;
  END IF;
  SELECT coalesce(max(t.BackupTypeID), 0) + 1 INTO id FROM backuptypelookup t WHERE t.BackupTypeID < ceiling;
  INSERT INTO backuptypelookup (BackupTypeID, BackupType, Description)
    VALUES (id, sp_addbackuptype.BackupType, sp_addbackuptype.Description);
  RETURN id;
END
$$;

CREATE FUNCTION sp_addAgentType(BackupTypeID integer, BackupType varchar(21), description varchar(255))
RETURNS integer LANGUAGE sql AS $$
  INSERT INTO backuptypelookup (BackupTypeID, BackupType, Description)
    VALUES (sp_addAgentType.BackupTypeID, sp_addAgentType.BackupType, sp_addAgentType.description)
  RETURNING BackupTypeID
$$;

CREATE FUNCTION sp_updateAgentType(BackupTypeID integer, BackupType varchar(21), description varchar(255))
RETURNS void LANGUAGE sql AS $$
  UPDATE backuptypelookup t SET BackupType = sp_updateAgentType.BackupType, Description = sp_updateAgentType.description
  WHERE t.BackupTypeID = sp_updateAgentType.BackupTypeID
$$;

CREATE FUNCTION sp_getAgentTypes()
RETURNS TABLE (BackupTypeID integer, BackupType varchar, Description varchar) LANGUAGE sql STABLE AS $$
  SELECT t.BackupTypeID, t.BackupType, t.Description FROM backuptypelookup t WHERE t.BackupTypeID < 100
  ORDER BY t.BackupTypeID
$$;

CREATE FUNCTION sp_getBackupTypes()
RETURNS TABLE (BackupTypeID integer, BackupType varchar, Description varchar) LANGUAGE sql STABLE AS $$
  SELECT t.BackupTypeID, t.BackupType, t.Description FROM backuptypelookup t WHERE t.BackupTypeID >= 100
  ORDER BY t.BackupTypeID
$$;

-- Records a backup type of the computer by name (or another name of it) and
-- answers its identifier; an agent type replaces the computer's other one.
CREATE FUNCTION sp_setcomputerbackuptypes(computerID integer, BackupType varchar(21), claimCount integer)
RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
  id integer;
BEGIN
  SELECT t.BackupTypeID INTO id FROM backuptypelookup t
    WHERE t.BackupType = sp_setcomputerbackuptypes.BackupType
       OR t.BackupType = (SELECT a.BackupType FROM BackupTypeAlias a
                          WHERE a.aliasBackupType = sp_setcomputerbackuptypes.BackupType)
    ORDER BY t.BackupType = sp_setcomputerbackuptypes.BackupType DESC, t.BackupTypeID LIMIT 1;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'Not existing BackupType specified';
  END IF;
  IF id < 100 THEN
    DELETE FROM computersbackuptypes b
      WHERE b.ComputerID = sp_setcomputerbackuptypes.computerID AND b.BackupTypeID < 100 AND b.BackupTypeID <> id;
  END IF;
  INSERT INTO computersbackuptypes AS b (BackupTypeID, ComputerID, ClaimCount)
    VALUES (id, sp_setcomputerbackuptypes.computerID, sp_setcomputerbackuptypes.claimCount)
    ON CONFLICT ON CONSTRAINT PK_computersbackuptypes DO UPDATE SET ClaimCount = EXCLUDED.ClaimCount;
  RETURN id;
END
$$;

CREATE FUNCTION sp_removeComputersBackupTypes(backupType varchar(21), computerID integer) RETURNS void
LANGUAGE sql AS $$
  DELETE FROM computersbackuptypes b
  USING backuptypelookup t
  WHERE t.BackupTypeID = b.BackupTypeID AND t.BackupType = sp_removeComputersBackupTypes.backupType
    AND b.ComputerID = sp_removeComputersBackupTypes.computerID
$$;

-- The computer's plug-in types with a claim count.
CREATE FUNCTION sp_getComputerBackupTypes(computerID integer)
RETURNS TABLE (BackupType varchar, ClaimCount integer, BackupTypeID integer) LANGUAGE sql STABLE AS $$
  SELECT t.BackupType, b.ClaimCount, b.BackupTypeID
  FROM computersbackuptypes b INNER JOIN backuptypelookup t ON t.BackupTypeID = b.BackupTypeID
  WHERE b.ComputerID = sp_getComputerBackupTypes.computerID AND b.BackupTypeID >= 100 AND b.ClaimCount > 0
  ORDER BY b.BackupTypeID
$$;

-- All the computer's types with a claim count.
CREATE FUNCTION sp_getAllComputerBackupTypes(computerID integer)
RETURNS TABLE (BackupType varchar, ClaimCount integer, BackupTypeID integer) LANGUAGE sql STABLE AS $$
  SELECT t.BackupType, b.ClaimCount, b.BackupTypeID
  FROM computersbackuptypes b INNER JOIN backuptypelookup t ON t.BackupTypeID = b.BackupTypeID
  WHERE b.ComputerID = sp_getAllComputerBackupTypes.computerID AND b.ClaimCount > 0
  ORDER BY b.BackupTypeID
$$;

-- The summaries below answer each type with the sum of its claim counts.
CREATE FUNCTION sp_getAllBackupTypesByComputerID(computerID integer)
RETURNS TABLE (BackupType varchar, ClaimCount bigint) LANGUAGE sql STABLE AS $$
  SELECT t.BackupType, sum(b.ClaimCount)
  FROM computersbackuptypes b INNER JOIN backuptypelookup t ON t.BackupTypeID = b.BackupTypeID
  WHERE b.ComputerID = sp_getAllBackupTypesByComputerID.computerID AND b.ClaimCount > 0
  GROUP BY t.BackupType ORDER BY t.BackupType
$$;

CREATE FUNCTION sp_getBackupTypesByComputerID(computerID integer)
RETURNS TABLE (BackupType varchar, ClaimCount bigint) LANGUAGE sql STABLE AS $$
  SELECT v.BackupType, sum(v.ClaimCount) FROM backuptypesbycomputer v
  WHERE v.CustomerComputerID = sp_getBackupTypesByComputerID.computerID AND v.BackupTypeID >= 100
  GROUP BY v.BackupType ORDER BY v.BackupType
$$;

CREATE FUNCTION sp_getBackupType() RETURNS TABLE (BackupType varchar, ClaimCount bigint) LANGUAGE sql STABLE AS $$
  SELECT v.BackupType, sum(v.ClaimCount) FROM backuptypesbycomputer v WHERE v.BackupTypeID >= 100
  GROUP BY v.BackupType ORDER BY v.BackupType
$$;

CREATE FUNCTION sp_getBackupTypeByCustomerID(customerID integer)
RETURNS TABLE (BackupType varchar, ClaimCount bigint) LANGUAGE sql STABLE AS $$
  SELECT v.BackupType, sum(v.ClaimCount) FROM backuptypesbycomputer v
  WHERE v.CustomerID = sp_getBackupTypeByCustomerID.customerID AND v.BackupTypeID >= 100
  GROUP BY v.BackupType ORDER BY v.BackupType
$$;

CREATE FUNCTION sp_getAllBackupTypes() RETURNS TABLE (BackupType varchar, ClaimCount bigint)
LANGUAGE sql STABLE AS $$
  SELECT v.BackupType, sum(v.ClaimCount) FROM backuptypesbycomputer v GROUP BY v.BackupType ORDER BY v.BackupType
$$;

CREATE FUNCTION sp_getAllBackupTypesByCustomerID(customerID integer)
RETURNS TABLE (BackupType varchar, ClaimCount bigint) LANGUAGE sql STABLE AS $$
  SELECT v.BackupType, sum(v.ClaimCount) FROM backuptypesbycomputer v
  WHERE v.CustomerID = sp_getAllBackupTypesByCustomerID.customerID
  GROUP BY v.BackupType ORDER BY v.BackupType
$$;

CREATE FUNCTION sp_getAgentType() RETURNS TABLE (BackupType varchar, ClaimCount bigint) LANGUAGE sql STABLE AS $$
  SELECT v.BackupType, sum(v.ClaimCount) FROM backuptypesbycomputer v
  WHERE v.BackupTypeID < 100 AND v.ClaimCount > 0
  GROUP BY v.BackupType ORDER BY v.BackupType
$$;

CREATE FUNCTION sp_getAgentTypeByCustomerID(customerID integer)
RETURNS TABLE (BackupType varchar, ClaimCount bigint) LANGUAGE sql STABLE AS $$
  SELECT v.BackupType, sum(v.ClaimCount) FROM backuptypesbycomputer v
  WHERE v.CustomerID = sp_getAgentTypeByCustomerID.customerID AND v.BackupTypeID < 100 AND v.ClaimCount > 0
  GROUP BY v.BackupType ORDER BY v.BackupType
$$;
