-- The replication ports come back when missing or both 0; the upgrade date
-- is now (UTC, year-month-day hours:minutes:seconds).

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM GlobalParameters g WHERE g.ParamName IN ('ListenCommandPort', 'ListenDataPort'))
     OR ((SELECT g.ParamValue FROM GlobalParameters g WHERE g.ParamName = 'ListenCommandPort') = '0'
         AND (SELECT g.ParamValue FROM GlobalParameters g WHERE g.ParamName = 'ListenDataPort') = '0') THEN
    PERFORM updateGlobalParam('ListenCommandPort', '2547');
    PERFORM updateGlobalParam('ListenDataPort', '12547');
  END IF;
  PERFORM updateGlobalParam('DateUpgraded', to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'));
END
$$;
