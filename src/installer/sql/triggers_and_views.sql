-- Triggers and views, then the announcement of the functions that follow.
-- The upgrade script runs this file too: each definition replaces the one
-- an older database has.

DO $$ BEGIN RAISE NOTICE 'Creating Triggers...'; END $$;

-- Deleting a customer deletes its satellites first (and through their own
-- trigger their channels), then the customer's cascades run. The original
-- engine runs every cascade of a statement before it checks the keys without
-- one; here a key is checked before the cascades that the cascades start, so
-- the billing codes, which take the customer's locations with them, go here
-- already and the key from the locations to the customer sees them gone.
CREATE OR REPLACE FUNCTION T_DELETE_SATELLITE_ON_CUSTOMER() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  DELETE FROM satellitevault WHERE CustomerID = OLD.CustomerID;
  DELETE FROM billingmap WHERE CustomerID = OLD.CustomerID;
  RETURN OLD;
END
$$;
CREATE OR REPLACE TRIGGER T_DELETE_SATELLITE_ON_CUSTOMER BEFORE DELETE ON customer
  FOR EACH ROW EXECUTE FUNCTION T_DELETE_SATELLITE_ON_CUSTOMER();

-- Deleting a satellite deletes the channels that serve it first; their
-- packages, throttling rows, events and nodes follow by cascade.
CREATE OR REPLACE FUNCTION T_DELETE_CHANNEL_ON_SATELLITE() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  DELETE FROM ReplicationChannel WHERE SatelliteID = OLD.SatelliteID;
  RETURN OLD;
END
$$;
CREATE OR REPLACE TRIGGER T_DELETE_CHANNEL_ON_SATELLITE BEFORE DELETE ON satellitevault
  FOR EACH ROW EXECUTE FUNCTION T_DELETE_CHANNEL_ON_SATELLITE();

DO $$ BEGIN RAISE NOTICE 'Creating Views...'; END $$;

-- One row per computer and backup type; a computer without any is listed
-- once as a server agent with claim count 1.
DROP VIEW IF EXISTS backuptypesbycomputer;
CREATE VIEW backuptypesbycomputer AS
  SELECT l.CustomerID, c.CustomerLocationID, c.CustomerComputerID,
         COALESCE(b.BackupTypeID, 1) AS BackupTypeID,
         COALESCE(t.BackupType, 'Server Agent') AS BackupType,
         COALESCE(b.ClaimCount, 1) AS ClaimCount
  FROM customercomputer c
  INNER JOIN customerlocation l ON l.CustomerLocationID = c.CustomerLocationID
  LEFT JOIN (computersbackuptypes b INNER JOIN backuptypelookup t ON t.BackupTypeID = b.BackupTypeID)
    ON b.ComputerID = c.CustomerComputerID;

DROP VIEW IF EXISTS storagegrouplocations;
CREATE VIEW storagegrouplocations AS
  SELECT g.StorageGroupID, g.VaultID, g.Type, g.Name, g.MaxPoolFileSize, g.MinPoolFileUsage,
         l.LocationID, l.Type AS LocationType, l.Path, l.ReadOnly
  FROM storagegroups g
  INNER JOIN storagelocations l ON l.StorageGroupID = g.StorageGroupID;

DO $$ BEGIN RAISE NOTICE 'Creating Functions...'; END $$;
