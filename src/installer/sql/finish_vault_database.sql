-- Triggers, views, the procedures over the bookkeeping tables, the global
-- parameters and the schema revision.

DO $$ BEGIN RAISE NOTICE 'Creating Triggers...'; END $$;

-- Deleting a customer deletes its satellites first (and through their own
-- trigger their channels), then the customer's cascades run. The original
-- engine runs every cascade of a statement before it checks the keys without
-- one; here a key is checked before the cascades that the cascades start, so
-- the billing codes, which take the customer's locations with them, go here
-- already and the key from the locations to the customer sees them gone.
CREATE FUNCTION T_DELETE_SATELLITE_ON_CUSTOMER() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  DELETE FROM satellitevault WHERE CustomerID = OLD.CustomerID;
  DELETE FROM billingmap WHERE CustomerID = OLD.CustomerID;
  RETURN OLD;
END
$$;
CREATE TRIGGER T_DELETE_SATELLITE_ON_CUSTOMER BEFORE DELETE ON customer
  FOR EACH ROW EXECUTE FUNCTION T_DELETE_SATELLITE_ON_CUSTOMER();

-- Deleting a satellite deletes the channels that serve it first; their
-- packages, throttling rows, events and nodes follow by cascade.
CREATE FUNCTION T_DELETE_CHANNEL_ON_SATELLITE() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  DELETE FROM ReplicationChannel WHERE SatelliteID = OLD.SatelliteID;
  RETURN OLD;
END
$$;
CREATE TRIGGER T_DELETE_CHANNEL_ON_SATELLITE BEFORE DELETE ON satellitevault
  FOR EACH ROW EXECUTE FUNCTION T_DELETE_CHANNEL_ON_SATELLITE();

DO $$ BEGIN RAISE NOTICE 'Creating Views...'; END $$;

-- One row per computer and backup type; a computer without any is listed
-- once as a server agent with claim count 1.
CREATE VIEW backuptypesbycomputer AS
  SELECT l.CustomerID, c.CustomerLocationID, c.CustomerComputerID,
         COALESCE(b.BackupTypeID, 1) AS BackupTypeID,
         COALESCE(t.BackupType, 'Server Agent') AS BackupType,
         COALESCE(b.ClaimCount, 1) AS ClaimCount
  FROM customercomputer c
  INNER JOIN customerlocation l ON l.CustomerLocationID = c.CustomerLocationID
  LEFT JOIN (computersbackuptypes b INNER JOIN backuptypelookup t ON t.BackupTypeID = b.BackupTypeID)
    ON b.ComputerID = c.CustomerComputerID;

CREATE VIEW storagegrouplocations AS
  SELECT g.StorageGroupID, g.VaultID, g.Type, g.Name, g.MaxPoolFileSize, g.MinPoolFileUsage,
         l.LocationID, l.Type AS LocationType, l.Path, l.ReadOnly
  FROM storagegroups g
  INNER JOIN storagelocations l ON l.StorageGroupID = g.StorageGroupID;

DO $$ BEGIN RAISE NOTICE 'Creating Functions...'; END $$;

-- Sets a global parameter, adding it when missing; answers the rows touched.
CREATE FUNCTION updateGlobalParam(paramName varchar(32), paramValue varchar(512)) RETURNS integer
LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO GlobalParameters AS g (ParamName, ParamValue)
    VALUES (updateGlobalParam.paramName, updateGlobalParam.paramValue)
    ON CONFLICT ON CONSTRAINT PK_GlobalParameters DO UPDATE SET ParamValue = EXCLUDED.ParamValue;
  RETURN 1;
END
$$;

-- Records a schema revision. The newest row must not be above the revision
-- nor dated in the future: a script older than the database stops here.
CREATE FUNCTION updateRevision(revision integer) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  utcNow timestamp(3) := clock_timestamp() AT TIME ZONE 'UTC';
  latest RevisionHistory%ROWTYPE;
BEGIN
  LOCK TABLE RevisionHistory IN SHARE ROW EXCLUSIVE MODE;
  SELECT * INTO latest FROM RevisionHistory r ORDER BY r.Revision DESC LIMIT 1;
  IF NOT FOUND THEN
    INSERT INTO RevisionHistory (Revision, DateModified) VALUES (updateRevision.revision, utcNow);
  ELSIF latest.Revision <= updateRevision.revision AND latest.DateModified <= utcNow THEN
    IF latest.Revision <> updateRevision.revision THEN
      INSERT INTO RevisionHistory (Revision, DateModified) VALUES (updateRevision.revision, utcNow);
    ELSE
      UPDATE RevisionHistory r SET DateModified = utcNow WHERE r.Revision = latest.Revision;
    END IF;
  ELSE
    RAISE EXCEPTION 'Could not set the schema revision. Check if you are upgrading with an obsolete schema';
  END IF;
END
$$;

-- The global parameters, both dates the same UTC time as year-month-day hours:minutes:seconds.
DO $$
DECLARE
  installed varchar(512) := to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS');
BEGIN
  PERFORM updateGlobalParam(p.name, p.value)
  FROM (VALUES (1, 'DateInstalled', installed),
               (2, 'DateUpgraded', installed),
               (3, 'DisableReplication1to1', '0'),
               (4, 'DisableReplicationNto1', '0'),
               (5, 'ListenCommandPort', '2547'),
               (6, 'ListenDataPort', '12547'),
               (7, 'TransferProtocol', 'ptcp'),
               (8, 'Encryption', '1'),
               (9, 'RetryTimeoutMin', '5'),
               (10, 'RetryCount', '96'),
               (11, 'ProcessedEventLifetime', '1800'),
               (12, 'CompletedSessionLifetime', '1800')) AS p(position, name, value)
  ORDER BY p.position;
END
$$;

DO $$
BEGIN
  PERFORM updateRevision(701000002);
  RAISE NOTICE 'Finished CreateAndInitSqlSvr.';
END
$$;
