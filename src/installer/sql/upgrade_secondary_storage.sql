-- Secondary storage is rebuilt in the current shape on every run (its pool
-- GUID becomes text), keeping each row's id; then every secondary pool gets
-- a Pool row and each of its tasks a share. The rebuilt table takes its
-- foreign key to task back with the others, from foreign_keys.sql. The
-- procedures that return its rows go first (script 112 makes them again).

DO $$
BEGIN
  RAISE NOTICE 'The session options the rebuild of secondary storage sets (QUOTED_IDENTIFIER, ARITHABORT, CONCAT_NULL_YIELDS_NULL, ANSI_NULLS, ANSI_PADDING, ANSI_WARNINGS, NUMERIC_ROUNDABORT) have no counterpart on this engine.';
END
$$;

ALTER TABLE secondarystorage DROP CONSTRAINT IF EXISTS fk_secondarystorage_task1;
DROP TABLE IF EXISTS Tmp_secondarystorage;
CREATE TABLE Tmp_secondarystorage (
  SecondaryStorageID integer GENERATED ALWAYS AS IDENTITY,
  StorageLocationAlias PATHNAME NOT NULL,
  PhysicalSize numeric(18, 0) NOT NULL DEFAULT 0,
  UsedSize numeric(18, 0) NOT NULL DEFAULT 0,
  Detached FLAG NOT NULL DEFAULT 0,
  TaskID integer NOT NULL,
  poolGUID varchar(255) COLLATE vault_ci NULL,
  CONSTRAINT DT_secondarystoragesize CHECK (UsedSize <= PhysicalSize)
);
LOCK TABLE secondarystorage IN ACCESS EXCLUSIVE MODE;
INSERT INTO Tmp_secondarystorage (SecondaryStorageID, StorageLocationAlias, PhysicalSize, UsedSize, Detached, TaskID,
                                  poolGUID) OVERRIDING SYSTEM VALUE
  SELECT s.SecondaryStorageID, s.StorageLocationAlias, s.PhysicalSize, s.UsedSize, s.Detached, s.TaskID,
         s.poolGUID::text
  FROM secondarystorage s;
-- New rows continue after the highest id that was copied.
SELECT setval(pg_get_serial_sequence('tmp_secondarystorage', 'secondarystorageid'),
              COALESCE(max(t.SecondaryStorageID), 1), max(t.SecondaryStorageID) IS NOT NULL)
  FROM Tmp_secondarystorage t;
SELECT upgrade_drop_routines_using('secondarystorage'::regtype);
DROP TABLE secondarystorage;
ALTER TABLE Tmp_secondarystorage RENAME TO secondarystorage;
ALTER TABLE secondarystorage ADD CONSTRAINT PK_secondarystorage PRIMARY KEY (SecondaryStorageID);
CREATE INDEX IX_SecondaryStorage_TaskID ON secondarystorage (TaskID);
CREATE INDEX IX_secondarystorage_PoolGUID ON secondarystorage (poolGUID);

-- A secondary pool that several rows name takes the figures of the first.
-- The rows are grouped by their exact text first, which is cheap, and only
-- the few groups compared as the vault compares names.
CREATE TEMPORARY TABLE upgrade_secondary_pools ON COMMIT DROP AS
  SELECT e.first, e.TaskID, s.poolGUID, s.PhysicalSize, s.UsedSize
  FROM (SELECT min(x.SecondaryStorageID) AS first, x.TaskID FROM secondarystorage x WHERE x.poolGUID IS NOT NULL
        GROUP BY x.poolGUID COLLATE "C", x.TaskID) e
  INNER JOIN secondarystorage s ON s.SecondaryStorageID = e.first;
INSERT INTO Pool (PoolGUID, PoolVersion, PhysicalPoolSize, UsedPoolSize)
  SELECT DISTINCT ON (n.poolGUID) n.poolGUID, 50, n.PhysicalSize, n.UsedSize
  FROM upgrade_secondary_pools n
  WHERE NOT EXISTS (SELECT 1 FROM Pool p WHERE p.PoolGUID = n.poolGUID)
  ORDER BY n.poolGUID, n.first;
INSERT INTO TaskPool (PoolGUID, TaskID)
  SELECT DISTINCT ON (n.poolGUID, n.TaskID) n.poolGUID, n.TaskID
  FROM upgrade_secondary_pools n
  WHERE NOT EXISTS (SELECT 1 FROM TaskPool tp WHERE tp.PoolGUID = n.poolGUID AND tp.TaskID = n.TaskID)
  ORDER BY n.poolGUID, n.TaskID, n.first;
