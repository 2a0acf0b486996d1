-- The global parameters and the schema revision, beside updateGlobalParam and
-- updateRevision (parameter_procedures.sql).

-- The parameter's value; a missing name leaves paramValue as the caller passed it.
CREATE FUNCTION getGlobalParam(paramName varchar(32), INOUT paramValue varchar(512)) LANGUAGE plpgsql AS $$
DECLARE
  stored varchar(512);
BEGIN
  SELECT g.ParamValue INTO stored FROM GlobalParameters g WHERE g.ParamName = getGlobalParam.paramName;
  IF FOUND THEN
    getGlobalParam.paramValue := stored;
  END IF;
END
$$;

-- Answers the number of rows deleted.
CREATE FUNCTION deleteGlobalParam(paramName varchar(32)) RETURNS integer LANGUAGE sql AS $$
  WITH gone AS (DELETE FROM GlobalParameters g WHERE g.ParamName = deleteGlobalParam.paramName RETURNING 1)
  SELECT count(*)::integer FROM gone
$$;

-- The revision of the row applied last.
CREATE FUNCTION getLatestRevision() RETURNS integer LANGUAGE sql STABLE AS $$
  SELECT r.Revision FROM RevisionHistory r ORDER BY r.DateModified DESC LIMIT 1
$$;
