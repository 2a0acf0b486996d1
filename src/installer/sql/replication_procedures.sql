-- Replication sessions, nodes, channels with their throttling, packages and
-- satellite vaults. A channel, node or satellite id of 0 means none (NULL).

-- Answers the new session's id; a start more than a year back is refused.
CREATE FUNCTION sp_addReplicationSession(guid uuid, PackageID integer, StartTime timestamp, TotalReplicated integer,
                                         Replicated integer, Traffic bigint, CurrentStatus integer,
                                         LastMessage varchar(100), TopObject varchar(100))
RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
  id integer;
BEGIN
  IF extract(year FROM sp_addReplicationSession.StartTime) < extract(year FROM now() AT TIME ZONE 'UTC') - 1 THEN
    RAISE EXCEPTION 'Invalid session start time';
  END IF;
  INSERT INTO ReplicationSession AS s (sessionGUID, RPackage, StartTime, TotalReplicated, Replicated, Traffic,
                                       CurrentStatus, LastMessage, TopObject)
    VALUES (sp_addReplicationSession.guid, sp_addReplicationSession.PackageID, sp_addReplicationSession.StartTime,
            sp_addReplicationSession.TotalReplicated, sp_addReplicationSession.Replicated,
            sp_addReplicationSession.Traffic, sp_addReplicationSession.CurrentStatus,
            sp_addReplicationSession.LastMessage, sp_addReplicationSession.TopObject)
    RETURNING s.RSessionID INTO id;
  RETURN id;
END
$$;

CREATE FUNCTION sp_updateReplicationSession(guid uuid, PackageID integer, StartTime timestamp, TotalReplicated integer,
                                            Replicated integer, Traffic bigint, CurrentStatus integer,
                                            LastMessage text, TopObject varchar(100), sessionID integer)
RETURNS void LANGUAGE sql AS $$
  UPDATE ReplicationSession s
  SET sessionGUID = sp_updateReplicationSession.guid, RPackage = sp_updateReplicationSession.PackageID,
      StartTime = sp_updateReplicationSession.StartTime, TotalReplicated = sp_updateReplicationSession.TotalReplicated,
      Replicated = sp_updateReplicationSession.Replicated, Traffic = sp_updateReplicationSession.Traffic,
      CurrentStatus = sp_updateReplicationSession.CurrentStatus, LastMessage = sp_updateReplicationSession.LastMessage,
      TopObject = sp_updateReplicationSession.TopObject
  WHERE s.RSessionID = sp_updateReplicationSession.sessionID
$$;

CREATE FUNCTION sp_updateReplicationSessionStatus(sessionID integer, CurrentStatus integer)
RETURNS void LANGUAGE sql AS $$
  UPDATE ReplicationSession s SET CurrentStatus = sp_updateReplicationSessionStatus.CurrentStatus
  WHERE s.RSessionID = sp_updateReplicationSessionStatus.sessionID
$$;

-- A session goes with its links to the events it carried.
CREATE FUNCTION sp_removeReplicationSessionBySessionID(sessionID integer) RETURNS void LANGUAGE sql AS $$
  DELETE FROM ReplicationSessionEvents r WHERE r.RSessionID = sp_removeReplicationSessionBySessionID.sessionID;
  DELETE FROM ReplicationSession s WHERE s.RSessionID = sp_removeReplicationSessionBySessionID.sessionID;
$$;

CREATE FUNCTION sp_removeReplicationSessionByCurrentStatus(CurrentStatus integer) RETURNS void LANGUAGE sql AS $$
  WITH doomed AS (SELECT s.RSessionID FROM ReplicationSession s
                  WHERE s.CurrentStatus = sp_removeReplicationSessionByCurrentStatus.CurrentStatus),
  links AS (DELETE FROM ReplicationSessionEvents r USING doomed d WHERE r.RSessionID = d.RSessionID)
  DELETE FROM ReplicationSession s USING doomed d WHERE s.RSessionID = d.RSessionID
$$;

-- Answers the new node's id.
CREATE FUNCTION sp_addReplicationNode(internalAddress varchar(50), DataPort integer, CommandPort integer,
                                      userName varchar(50), domain varchar(50), password PASSWORD,
                                      externalAddress varchar(50), local integer, vaultGUID uuid)
RETURNS integer LANGUAGE sql AS $$
  INSERT INTO ReplicationNode (InternalAddress, DataPort, CommandPort, UserName, Domain, Password, ExternalAddress,
                               isLocal, VaultGUID)
    VALUES (sp_addReplicationNode.internalAddress, sp_addReplicationNode.DataPort, sp_addReplicationNode.CommandPort,
            sp_addReplicationNode.userName, sp_addReplicationNode.domain, sp_addReplicationNode.password,
            sp_addReplicationNode.externalAddress, sp_addReplicationNode.local, sp_addReplicationNode.vaultGUID)
  RETURNING RNodeID
$$;

CREATE FUNCTION sp_updateReplicationNode(internalAddress varchar(50), DataPort integer, CommandPort integer,
                                         userName varchar(50), domain varchar(50), password PASSWORD,
                                         externalAddress varchar(50), rChannelID integer, local integer,
                                         vaultGUID uuid, nodeID integer) RETURNS void LANGUAGE sql AS $$
  UPDATE ReplicationNode n
  SET InternalAddress = sp_updateReplicationNode.internalAddress, DataPort = sp_updateReplicationNode.DataPort,
      CommandPort = sp_updateReplicationNode.CommandPort, UserName = sp_updateReplicationNode.userName,
      Domain = sp_updateReplicationNode.domain, Password = sp_updateReplicationNode.password,
      ExternalAddress = sp_updateReplicationNode.externalAddress,
      RChannelID = nullif(sp_updateReplicationNode.rChannelID, 0), isLocal = sp_updateReplicationNode.local,
      VaultGUID = sp_updateReplicationNode.vaultGUID
  WHERE n.RNodeID = sp_updateReplicationNode.nodeID
$$;

CREATE FUNCTION sp_getLocalReplicationNode() RETURNS SETOF ReplicationNode LANGUAGE sql STABLE AS $$
  SELECT * FROM ReplicationNode n WHERE n.isLocal = 1 ORDER BY n.RNodeID
$$;

-- Answers the new channel's id.
CREATE FUNCTION sp_addReplicationChannel(name varchar(50), nodeID1 integer, nodeID2 integer, enabled integer,
                                         satelliteID integer) RETURNS integer LANGUAGE sql AS $$
  INSERT INTO ReplicationChannel (Name, RNode1ID, RNode2ID, Enabled, SatelliteID)
    VALUES (sp_addReplicationChannel.name, nullif(sp_addReplicationChannel.nodeID1, 0),
            nullif(sp_addReplicationChannel.nodeID2, 0), sp_addReplicationChannel.enabled,
            nullif(sp_addReplicationChannel.satelliteID, 0))
  RETURNING RChannelID
$$;

CREATE FUNCTION sp_updateReplicationChannel(name varchar(50), satelliteID integer, nodeID1 integer, nodeID2 integer,
                                            enabled integer, channelID integer) RETURNS void LANGUAGE sql AS $$
  UPDATE ReplicationChannel c
  SET Name = sp_updateReplicationChannel.name, SatelliteID = nullif(sp_updateReplicationChannel.satelliteID, 0),
      RNode1ID = nullif(sp_updateReplicationChannel.nodeID1, 0), RNode2ID = nullif(sp_updateReplicationChannel.nodeID2, 0),
      Enabled = sp_updateReplicationChannel.enabled
  WHERE c.RChannelID = sp_updateReplicationChannel.channelID
$$;

-- Each channel with the addresses of both its nodes and node 2's login.
CREATE FUNCTION sp_getLocalReplicationChannels()
RETURNS TABLE (RChannelID integer, Name varchar, RNode1ID integer, RNode2ID integer, Enabled smallint,
               Address1 varchar, DataPort1 smallint, CommandPort1 smallint, Address2 varchar, DataPort2 smallint,
               CommandPort2 smallint, UserName varchar, Domain varchar, Password varchar, ExternalAddress varchar)
LANGUAGE sql STABLE AS $$
  SELECT c.RChannelID, c.Name, c.RNode1ID, c.RNode2ID, c.Enabled, n1.InternalAddress, n1.DataPort, n1.CommandPort,
         n2.InternalAddress, n2.DataPort, n2.CommandPort, n2.UserName, n2.Domain, n2.Password, n2.ExternalAddress
  FROM ReplicationChannel c
  INNER JOIN ReplicationNode n1 ON n1.RNodeID = c.RNode1ID
  INNER JOIN ReplicationNode n2 ON n2.RNodeID = c.RNode2ID
  ORDER BY c.RChannelID
$$;

-- The channel's node that is not the local one.
CREATE FUNCTION sp_getAlternativeVault(ChannelID integer) RETURNS TABLE (InternalAddress varchar, VaultGUID uuid)
LANGUAGE sql STABLE AS $$
  SELECT n.InternalAddress, n.VaultGUID
  FROM ReplicationChannel c INNER JOIN ReplicationNode n ON n.RNodeID IN (c.RNode1ID, c.RNode2ID)
  WHERE c.RChannelID = sp_getAlternativeVault.ChannelID AND n.isLocal = 0
  ORDER BY n.RNodeID
$$;

-- Answers the new limit's id.
CREATE FUNCTION sp_addReplicationChannelThrottling(channelID integer, weekDay integer, restrictionStartTime timestamp,
                                                   restrictionEndTime timestamp, maxBandwidthUsageKbps integer)
RETURNS integer LANGUAGE sql AS $$
  INSERT INTO ReplicationChannelThrottling (RChannelID, weekDay, startRestrictionTime, endRestrictionTime,
                                            maxBandwidthUsageKbps)
    VALUES (sp_addReplicationChannelThrottling.channelID, sp_addReplicationChannelThrottling.weekDay,
            sp_addReplicationChannelThrottling.restrictionStartTime,
            sp_addReplicationChannelThrottling.restrictionEndTime,
            sp_addReplicationChannelThrottling.maxBandwidthUsageKbps)
  RETURNING RThrottlingID
$$;

CREATE FUNCTION sp_updateReplicationThrottlingByID(channelID integer, weekDay integer, restrictionStartTime timestamp,
                                                   restrictionEndTime timestamp, maxBandwidthUsageKbps integer,
                                                   throttlingID integer) RETURNS void LANGUAGE sql AS $$
  UPDATE ReplicationChannelThrottling t
  SET RChannelID = sp_updateReplicationThrottlingByID.channelID, weekDay = sp_updateReplicationThrottlingByID.weekDay,
      startRestrictionTime = sp_updateReplicationThrottlingByID.restrictionStartTime,
      endRestrictionTime = sp_updateReplicationThrottlingByID.restrictionEndTime,
      maxBandwidthUsageKbps = sp_updateReplicationThrottlingByID.maxBandwidthUsageKbps
  WHERE t.RThrottlingID = sp_updateReplicationThrottlingByID.throttlingID
$$;

-- Answers the new package's id; without a GUID the package gets a new one.
CREATE FUNCTION sp_addReplicationPackage(channelID integer, packageName varchar(50), enabled integer,
                                         activeCount integer, encrypted integer, deferred integer,
                                         replicationMode integer, GUID uuid) RETURNS integer LANGUAGE sql AS $$
  INSERT INTO ReplicationPackage (RChannelID, PackageName, Enabled, ActiveCount, Encrypted, Deferred, ReplicationMode,
                                  GUID)
    VALUES (sp_addReplicationPackage.channelID, sp_addReplicationPackage.packageName, sp_addReplicationPackage.enabled,
            sp_addReplicationPackage.activeCount, sp_addReplicationPackage.encrypted,
            sp_addReplicationPackage.deferred, sp_addReplicationPackage.replicationMode,
            coalesce(sp_addReplicationPackage.GUID, gen_random_uuid()))
  RETURNING RPackageID
$$;

CREATE FUNCTION sp_updateReplicationPackage(packageID integer, channelID integer, packageName varchar(50),
                                            enabled integer, activeCount integer, encrypted integer, deferred integer,
                                            replicationMode integer, GUID uuid) RETURNS void LANGUAGE sql AS $$
  UPDATE ReplicationPackage p
  SET RChannelID = sp_updateReplicationPackage.channelID, PackageName = sp_updateReplicationPackage.packageName,
      Enabled = sp_updateReplicationPackage.enabled, ActiveCount = sp_updateReplicationPackage.activeCount,
      Encrypted = sp_updateReplicationPackage.encrypted, Deferred = sp_updateReplicationPackage.deferred,
      ReplicationMode = sp_updateReplicationPackage.replicationMode,
      GUID = coalesce(sp_updateReplicationPackage.GUID, p.GUID)
  WHERE p.RPackageID = sp_updateReplicationPackage.packageID
$$;

-- The first package of the channel; none leaves packageID NULL.
CREATE FUNCTION sp_getReplicationPackageByChannelID(channelID integer, INOUT packageID integer DEFAULT NULL)
LANGUAGE sql STABLE AS $$
  SELECT (SELECT p.RPackageID FROM ReplicationPackage p WHERE p.RChannelID = sp_getReplicationPackageByChannelID.channelID
          ORDER BY p.RPackageID LIMIT 1)
$$;

-- The packages on channels with a node of that vault.
CREATE FUNCTION sp_getReplicationPackagesByVaultGUID(vaultGUID uuid) RETURNS SETOF ReplicationPackage
LANGUAGE sql STABLE AS $$
  SELECT p.* FROM ReplicationPackage p
  WHERE EXISTS (SELECT 1 FROM ReplicationChannel c INNER JOIN ReplicationNode n ON n.RNodeID IN (c.RNode1ID, c.RNode2ID)
                WHERE c.RChannelID = p.RChannelID AND n.VaultGUID = sp_getReplicationPackagesByVaultGUID.vaultGUID)
  ORDER BY p.RPackageID
$$;

-- With satellites: the customer's satellites' packages and every package no
-- satellite names; without any: all packages.
CREATE FUNCTION sp_getReplicationPackagesByCustomerId(customerId integer) RETURNS SETOF ReplicationPackage
LANGUAGE sql STABLE AS $$
  SELECT p.* FROM ReplicationPackage p
  WHERE NOT EXISTS (SELECT 1 FROM satellitevault s)
     OR EXISTS (SELECT 1 FROM satellitevault s
                WHERE s.ReplicationPackageId = p.RPackageID AND s.CustomerID = sp_getReplicationPackagesByCustomerId.customerId)
     OR NOT EXISTS (SELECT 1 FROM satellitevault s WHERE s.ReplicationPackageId = p.RPackageID)
  ORDER BY p.RPackageID
$$;

-- The package the satellite of that vault names.
CREATE FUNCTION sp_getSatelliteReplicationPackageByVaultGUID(vaultGUID uuid) RETURNS SETOF ReplicationPackage
LANGUAGE sql STABLE AS $$
  SELECT p.* FROM ReplicationPackage p
  WHERE EXISTS (SELECT 1 FROM satellitevault s
                WHERE s.ReplicationPackageId = p.RPackageID
                  AND s.VaultGUID = sp_getSatelliteReplicationPackageByVaultGUID.vaultGUID)
  ORDER BY p.RPackageID
$$;

-- The row every satellite lookup answers: its columns and the customer's short name.
DROP VIEW IF EXISTS satellitedetails;
CREATE VIEW satellitedetails AS
  SELECT s.*, c.ShortName FROM satellitevault s INNER JOIN customer c ON c.CustomerID = s.CustomerID;

-- Answers the new satellite's id.
CREATE FUNCTION sp_addReplicationSatellite(CustomerID integer, Hostnames varchar(1024), UDTPort integer,
                                           OTRK varchar(11), OTRKExpiry timestamp, LastHeartbeat timestamp,
                                           HeartbeatInterval integer, HeartbeatPayload text, BackupOption integer,
                                           SafesetPolicy integer, RetentionDays integer, RetentionCopies integer,
                                           DateInstalled timestamp, DateUpgraded timestamp, DisableReplication integer,
                                           EncryptionType integer, RetryCount integer, RetryTimeoutMin integer,
                                           TransferProtocol varchar(64), ReplicationPackageId integer,
                                           vaultGUID uuid, AllowSatelliteSettings integer, SatelliteMode integer)
RETURNS integer LANGUAGE sql AS $$
  INSERT INTO satellitevault (CustomerID, Hostnames, UDTPort, OTRK, OTRKExpiry, LastHeartbeat, HeartbeatInterval,
                              HeartbeatPayload, BackupOption, SafesetPolicy, RetentionDays, RetentionCopies,
                              DateInstalled, DateUpgraded, DisableReplication, EncryptionType, RetryCount,
                              RetryTimeoutMin, TransferProtocol, ReplicationPackageId, VaultGUID,
                              AllowSatelliteSettings, SatelliteMode)
    VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22,
            coalesce($23, 0))
  RETURNING SatelliteID
$$;

CREATE FUNCTION sp_updateSatelliteVault(SatelliteID integer, CustomerID integer, Hostnames varchar(1024),
                                        UDTPort integer, OTRK varchar(11), OTRKExpiry timestamp,
                                        LastHeartbeat timestamp, HeartbeatInterval integer, HeartbeatPayload text,
                                        BackupOption integer, SafesetPolicy integer, RetentionDays integer,
                                        RetentionCopies integer, DateInstalled timestamp, DateUpgraded timestamp,
                                        DisableReplication integer, EncryptionType integer, RetryCount integer,
                                        RetryTimeoutMin integer, TransferProtocol varchar(64),
                                        ReplicationPackageId integer, vaultGUID uuid, AllowSatelliteSettings integer,
                                        SatelliteMode integer) RETURNS void LANGUAGE sql AS $$
  UPDATE satellitevault s
  SET CustomerID = $2, Hostnames = $3, UDTPort = $4, OTRK = $5, OTRKExpiry = $6, LastHeartbeat = $7,
      HeartbeatInterval = $8, HeartbeatPayload = $9, BackupOption = $10, SafesetPolicy = $11, RetentionDays = $12,
      RetentionCopies = $13, DateInstalled = $14, DateUpgraded = $15, DisableReplication = $16, EncryptionType = $17,
      RetryCount = $18, RetryTimeoutMin = $19, TransferProtocol = $20, ReplicationPackageId = $21, VaultGUID = $22,
      AllowSatelliteSettings = $23, SatelliteMode = coalesce($24, 0)
  WHERE s.SatelliteID = $1
$$;

CREATE FUNCTION sp_getSatelliteVaultByID(satelliteID integer) RETURNS SETOF satellitedetails LANGUAGE sql STABLE AS $$
  SELECT * FROM satellitedetails d WHERE d.SatelliteID = sp_getSatelliteVaultByID.satelliteID
$$;

CREATE FUNCTION sp_getSatelliteVaultByVaultGUID(vaultGUID uuid) RETURNS SETOF satellitedetails
LANGUAGE sql STABLE AS $$
  SELECT * FROM satellitedetails d WHERE d.VaultGUID = sp_getSatelliteVaultByVaultGUID.vaultGUID
  ORDER BY d.SatelliteID
$$;

CREATE FUNCTION sp_getSatelliteVaultsByCustomerID(customerID integer) RETURNS SETOF satellitedetails
LANGUAGE sql STABLE AS $$
  SELECT * FROM satellitedetails d WHERE d.CustomerID = sp_getSatelliteVaultsByCustomerID.customerID
  ORDER BY d.SatelliteID
$$;

-- The satellites of the computer's customer.
CREATE FUNCTION sp_getSatelliteVaultsByComputerID(computerID integer) RETURNS SETOF satellitedetails
LANGUAGE sql STABLE AS $$
  SELECT d.* FROM satellitedetails d
  WHERE d.CustomerID = (SELECT l.CustomerID FROM customercomputer c
                        INNER JOIN customerlocation l ON l.CustomerLocationID = c.CustomerLocationID
                        WHERE c.CustomerComputerID = sp_getSatelliteVaultsByComputerID.computerID)
  ORDER BY d.SatelliteID
$$;

CREATE FUNCTION sp_getAllReplicationSatellites() RETURNS SETOF satellitedetails LANGUAGE sql STABLE AS $$
  SELECT * FROM satellitedetails d ORDER BY d.SatelliteID
$$;

-- Stores the statistics of a known satellite and answers its id.
CREATE FUNCTION sp_addSatelliteStatistics(satelliteID integer, statistics text, dateCollected timestamp)
RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
  id integer;
BEGIN
  UPDATE satellitevault s SET Statistics = sp_addSatelliteStatistics.statistics,
                              DateCollected = sp_addSatelliteStatistics.dateCollected
    WHERE s.SatelliteID = sp_addSatelliteStatistics.satelliteID
    RETURNING s.SatelliteID INTO id;
  IF id IS NULL THEN
    RAISE EXCEPTION 'Could not add satellite statistics. The satellite vault is not known.';
  END IF;
  RETURN id;
END
$$;

CREATE FUNCTION sp_getSatelliteStatisticsBySatelliteID(satellite integer)
RETURNS TABLE (SatelliteID integer, Statistics text, DateCollected timestamp) LANGUAGE sql STABLE AS $$
  SELECT s.SatelliteID, s.Statistics, s.DateCollected FROM satellitevault s
  WHERE s.SatelliteID = sp_getSatelliteStatisticsBySatelliteID.satellite
$$;

CREATE FUNCTION sp_updateSatelliteStatisticsBySatelliteID(satelliteID integer, statistics text,
                                                          dateCollected timestamp) RETURNS void LANGUAGE sql AS $$
  UPDATE satellitevault s SET Statistics = sp_updateSatelliteStatisticsBySatelliteID.statistics,
                              DateCollected = sp_updateSatelliteStatisticsBySatelliteID.dateCollected
  WHERE s.SatelliteID = sp_updateSatelliteStatisticsBySatelliteID.satelliteID
$$;
