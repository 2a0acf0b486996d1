-- The global parameters and the schema revision, through the procedures made
-- just before (parameter_procedures.sql).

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
