-- The procedures the upgrade itself needs, made again: the global parameter
-- and revision procedures (parameter_procedures.sql, which follows), and the
-- migration of the per-object replication flags that the installer runs
-- after script 112 (sp_migrateReplProps with the package functions it
-- calls; it drops them when it has run). Older spellings of any of them go
-- first, whatever their arguments.

DO $$
DECLARE
  item record;
BEGIN
  RAISE NOTICE 'Creating Stored Procedures...';
  FOR item IN
    SELECT p.oid::regprocedure AS signature, CASE p.prokind WHEN 'p' THEN 'PROCEDURE' ELSE 'FUNCTION' END AS keyword
    FROM pg_proc p
    WHERE p.pronamespace = current_schema()::regnamespace
      AND lower(p.proname) IN ('updateglobalparam', 'updaterevision', 'sp_migratereplprops', 'getpackageidfornonbav',
                               'getpackageidbycustomerid', 'getpackageidbycomputerid', 'getpackageidbytaskid',
                               'getpackageidbyaccountid')
  LOOP
    EXECUTE format('DROP %s %s', item.keyword, item.signature);
  END LOOP;
  DROP TABLE IF EXISTS ReplicationSelection;
END
$$;

-- The package of a vault that is no base vault: one whose mode is active (0),
-- passive (1) or satellite (3), the last the query reads; 0 for none.
CREATE FUNCTION GetPackageIDForNonBAV() RETURNS integer LANGUAGE sql STABLE AS $$
  SELECT COALESCE((SELECT r.RPackageID FROM ReplicationPackage r WHERE r.ReplicationMode IN (0, 1, 3)
                   ORDER BY r.RPackageID DESC LIMIT 1), 0)
$$;

-- On a base vault, the package of the customer's satellite; 0 for none.
CREATE FUNCTION GetPackageIDByCustomerID(CustomerId integer, isBAV integer) RETURNS integer LANGUAGE sql STABLE AS $$
  SELECT CASE WHEN isBAV = 0 THEN GetPackageIDForNonBAV()
         ELSE COALESCE((SELECT s.ReplicationPackageId FROM satellitevault s
                        WHERE s.CustomerID = GetPackageIDByCustomerID.CustomerId AND s.ReplicationPackageId IS NOT NULL
                        ORDER BY s.SatelliteID LIMIT 1), 0) END
$$;

CREATE FUNCTION GetPackageIDByComputerID(ComputerId integer, isBAV integer) RETURNS integer LANGUAGE sql STABLE AS $$
  SELECT CASE WHEN isBAV = 0 THEN GetPackageIDForNonBAV()
         ELSE COALESCE((SELECT GetPackageIDByCustomerID(l.CustomerID, isBAV) FROM customercomputer c
                        INNER JOIN customerlocation l ON l.CustomerLocationID = c.CustomerLocationID
                        WHERE c.CustomerComputerID = GetPackageIDByComputerID.ComputerId), 0) END
$$;

CREATE FUNCTION GetPackageIDByTaskID(TaskId integer, isBAV integer) RETURNS integer LANGUAGE sql STABLE AS $$
  SELECT GetPackageIDByComputerID((SELECT t.CustomerComputerID FROM task t WHERE t.TaskID = GetPackageIDByTaskID.TaskId),
                                  isBAV)
$$;

CREATE FUNCTION GetPackageIDByAccountID(AcctId integer, isBAV integer) RETURNS integer LANGUAGE sql STABLE AS $$
  SELECT GetPackageIDByCustomerID((SELECT l.CustomerID FROM vaultaccount a
                                   INNER JOIN customerlocation l ON l.CustomerLocationID = a.CustomerLocationID
                                   WHERE a.VaultAccountID = AcctId), isBAV)
$$;

-- Copies the old per-object Replicated flags (NULL as 0) into the
-- replication-property tables, one row per object in the package the package
-- functions choose, in the order of the list; nothing when no package exists.
-- An object without a package gets no row, and an object met twice (a pool
-- shared by tasks) one. Then drops the package functions.
CREATE PROCEDURE sp_migrateReplProps(isBAV integer) LANGUAGE plpgsql AS $$
DECLARE
  item record;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM ReplicationPackage) THEN
    RETURN;
  END IF;
  -- Per table: its key (and extra) columns, their values, the package, the objects.
  FOR item IN SELECT * FROM (VALUES
    (1, 'CustomerReplProp', 'ObjectID', 'o.CustomerID', 'GetPackageIDByCustomerID(o.CustomerID, $1)', 'customer o'),
    (2, 'BillingMapReplProp', 'ObjectID', 'o.BillingID', 'GetPackageIDByCustomerID(o.CustomerID, $1)',
     'billingmap o'),
    (3, 'ComputerAliasReplProp', 'ObjectID', 'o.ComputerAliasID', 'GetPackageIDByComputerID(o.ComputerID, $1)',
     'computeralias o'),
    (4, 'ComputerUserReplProp', 'ComputerID, UserID', 'o.ComputerID, o.UserID',
     'GetPackageIDByComputerID(o.ComputerID, $1)', 'computeruser o'),
    (5, 'CustomerComputerReplProp', 'ObjectID', 'o.CustomerComputerID',
     'GetPackageIDByComputerID(o.CustomerComputerID, $1)', 'customercomputer o'),
    (6, 'CustomerLocationReplProp', 'ObjectID', 'o.CustomerLocationID', 'GetPackageIDByCustomerID(o.CustomerID, $1)',
     'customerlocation o'),
    (7, 'PoolReplProp', 'ObjectGUID', 'o.PoolGUID', 'GetPackageIDByTaskID(tp.TaskID, $1)',
     'TaskPool tp INNER JOIN Pool o ON o.PoolGUID = tp.PoolGUID'),
    (8, 'TaskReplProp', 'ObjectID, OperatingMode, ReplicationBandwidthKBps', 'o.TaskID, o.OperatingMode, 0',
     'GetPackageIDByTaskID(o.TaskID, $1)', 'task o'),
    (9, 'TaskAliasReplProp', 'ObjectID', 'o.TaskAliasID', 'GetPackageIDByTaskID(o.TaskID, $1)', 'taskalias o'),
    (10, 'UserReplProp', 'ObjectID', 'o.UserID', 'GetPackageIDByAccountID(o.VaultAccountID, $1)', '"user" o'),
    (11, 'VaultAccountReplProp', 'ObjectID, OperatingMode', 'o.VaultAccountID, o.OperatingMode',
     'GetPackageIDByAccountID(o.VaultAccountID, $1)', 'vaultaccount o'),
    (12, 'ComputerBackupTypesReplProp', 'ComputerID, BackupTypeID', 'o.ComputerID, o.BackupTypeID',
     'GetPackageIDByComputerID(o.ComputerID, $1)', 'computersbackuptypes o'),
    (13, 'SatelliteVaultReplProp', 'ObjectID', 'o.SatelliteID',
     '(SELECT r.RPackageID FROM ReplicationPackage r WHERE r.RPackageID = o.ReplicationPackageId)',
     'satellitevault o')) AS v(position, tableName, columnNames, columnValues, package, objects)
    ORDER BY position
  LOOP
    EXECUTE format('INSERT INTO %I (PackID, %s, Replicated) SELECT m.* FROM (SELECT COALESCE(%s, 0) AS PackID, %s, '
                   'COALESCE(o.Replicated, 0) AS Replicated FROM %s) m WHERE m.PackID <> 0 ON CONFLICT DO NOTHING',
                   lower(item.tableName), item.columnNames, item.package, item.columnValues, item.objects)
      USING isBAV;
  END LOOP;

  DROP FUNCTION GetPackageIDByTaskID(integer, integer);
  DROP FUNCTION GetPackageIDByAccountID(integer, integer);
  DROP FUNCTION GetPackageIDByComputerID(integer, integer);
  DROP FUNCTION GetPackageIDByCustomerID(integer, integer);
  DROP FUNCTION GetPackageIDForNonBAV();
END
$$;
