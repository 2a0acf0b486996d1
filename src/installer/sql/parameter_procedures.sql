-- The procedures over the global parameters and the schema revision, made by
-- the creation script and made again by the stored-procedure script.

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
