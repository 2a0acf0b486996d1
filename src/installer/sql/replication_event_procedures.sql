-- Replication tokens and their parent chains, the event queue with its filter
-- for events whose object is gone, and purging.
--
-- A token is a kind prefix, the separator chr(1) and the object's fields,
-- separated by chr(1). Tokens are parsed under COLLATE "C", since the
-- case-insensitive collation cannot search inside text; fields compared with
-- names go back to vault_ci. A GUID field is a GUID in its standard form,
-- braces allowed.

-- The parent tokens of the token's object, nearest first, and the number of
-- them: 1 for a kind without parents, 0 when the object is not found, -1 for
-- an unknown kind. A token that cannot be parsed raises the chain's error.
CREATE FUNCTION sp_getReplicationParentChain(token varchar(260), OUT return_value integer, OUT parents text[])
LANGUAGE plpgsql STABLE AS $$
DECLARE
  sep constant text := chr(1);
  whole text := left(token, 260) COLLATE "C";
  kind text;
  rest text;
  field text;
  objGUID uuid;
  vaultToken text;
  foundShortName text;
  foundLocationName text;
  foundComputerGUID uuid;
BEGIN
  parents := ARRAY[]::text[];
  kind := split_part(whole, sep, 1);
  IF strpos(whole, sep) = 0 OR kind NOT IN ('V', 'VA', 'CFG', 'RSV', 'CMD', 'SVS', 'RR', 'B', 'C', 'L', 'CM', 'CA',
                                            'CF', 'CBT', 'CUA', 'T', 'TA', 'S', 'A', 'U', 'RN', 'RC', 'RP') THEN
    return_value := -1;
    RETURN;
  END IF;
  IF kind IN ('V', 'CFG', 'RSV', 'CMD', 'SVS', 'RR') THEN
    return_value := 1;
    RETURN;
  END IF;
  rest := substr(whole, length(kind) + 2);
  vaultToken := 'V' || sep || coalesce((SELECT v.VaultID::text FROM vault v ORDER BY v.VaultID LIMIT 1), '');
  BEGIN
    IF kind IN ('L', 'A', 'U', 'CA', 'CF', 'CBT', 'CUA', 'TA', 'S') AND strpos(rest, sep) = 0 THEN
      RAISE EXCEPTION 'the field "%" must be followed by the separator', rest;
    END IF;
    -- A kind with one field takes the rest of the token; others end it at the separator.
    field := CASE WHEN kind IN ('B', 'C', 'CM', 'T') THEN rest ELSE split_part(rest, sep, 1) END;
    IF kind IN ('CM', 'CA', 'CF', 'CBT', 'CUA', 'T', 'TA', 'S') THEN
      IF field !~* '^(\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\}|[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12})$' THEN
        RAISE EXCEPTION 'invalid input syntax for type uuid: "%"', field;
      END IF;
      objGUID := field::uuid;
    ELSIF kind = 'VA' THEN
      parents := ARRAY['V' || sep || rest::integer];
    ELSIF kind IN ('A', 'U') AND array_length(string_to_array(rest, sep), 1) < (CASE kind WHEN 'A' THEN 3 ELSE 4 END) THEN
      RAISE EXCEPTION 'the token has too few fields';
    END IF;
  EXCEPTION WHEN OTHERS THEN
    RAISE EXCEPTION 'Could not get replication parent token chain for token "%" : %', token, SQLERRM;
  END;

  IF kind = 'VA' THEN
    return_value := 1;
    RETURN;
  ELSIF kind IN ('RN', 'RC', 'RP') THEN
    parents := ARRAY['CFG' || sep || CASE WHEN kind = 'RP' THEN coalesce(
        (SELECT upper(s.VaultGUID::text) FROM satellitevault s
         INNER JOIN ReplicationPackage p ON p.RPackageID = s.ReplicationPackageId
         WHERE p.PackageName = rest COLLATE vault_ci ORDER BY s.SatelliteID LIMIT 1), '') ELSE '' END,
      vaultToken];
  ELSIF kind IN ('A', 'U') THEN
    parents := ARRAY['L' || sep || split_part(rest, sep, 1) || sep || split_part(rest, sep, 2),
                     'C' || sep || split_part(rest, sep, 1), vaultToken];
    IF kind = 'U' THEN
      parents := ('A' || sep || split_part(rest, sep, 1) || sep || split_part(rest, sep, 2) || sep ||
                  split_part(rest, sep, 3)) || parents;
    END IF;
  ELSE
    -- The customer, location and computer the chain starts from.
    IF kind IN ('B', 'C', 'L') THEN
      SELECT c.ShortName INTO foundShortName FROM customer c
        WHERE c.CustomerID = CASE kind
          WHEN 'B' THEN (SELECT b.CustomerID FROM billingmap b WHERE b.BillingCode = field COLLATE vault_ci)
          ELSE (SELECT c2.CustomerID FROM customer c2 WHERE c2.ShortName = field COLLATE vault_ci) END;
    ELSIF kind IN ('T', 'TA', 'S') THEN
      SELECT cu.ShortName, l.LocationName, c.GUID INTO foundShortName, foundLocationName, foundComputerGUID
        FROM task t
        INNER JOIN customercomputer c ON c.CustomerComputerID = t.CustomerComputerID
        INNER JOIN customerlocation l ON l.CustomerLocationID = c.CustomerLocationID
        INNER JOIN customer cu ON cu.CustomerID = l.CustomerID
        WHERE t.GUID = objGUID;
    ELSE
      SELECT cu.ShortName, l.LocationName, c.GUID INTO foundShortName, foundLocationName, foundComputerGUID
        FROM customercomputer c
        INNER JOIN customerlocation l ON l.CustomerLocationID = c.CustomerLocationID
        INNER JOIN customer cu ON cu.CustomerID = l.CustomerID
        WHERE c.GUID = objGUID;
    END IF;
    IF foundShortName IS NULL THEN
      return_value := 0;
      RETURN;
    END IF;
    parents := ARRAY['C' || sep || foundShortName, vaultToken];
    IF kind = 'C' THEN
      parents := ARRAY[vaultToken];
    ELSIF kind NOT IN ('B', 'C', 'L') THEN
      parents := ('L' || sep || foundShortName || sep || foundLocationName) || parents;
    END IF;
    IF kind IN ('CA', 'CF', 'CBT', 'CUA', 'T', 'TA', 'S') THEN
      parents := ('CM' || sep || upper(foundComputerGUID::text)) || parents;
    END IF;
    IF kind IN ('TA', 'S') THEN
      parents := ('T' || sep || upper(objGUID::text)) || parents;
    END IF;
  END IF;
  return_value := cardinality(parents);
END
$$;

-- 1 when the token's object, or the object its parent chain starts from, is
-- gone, or its GUID field is no GUID; configuration events (type 0) and
-- other kinds are never ignorable. replicationeventstate answers the same for
-- every stored event at once.
CREATE FUNCTION EventIgnorable(token varchar(260), type integer) RETURNS integer LANGUAGE sql STABLE AS $$
  SELECT CASE
    WHEN EventIgnorable.type = 0 OR p.sep = 0 THEN 0
    WHEN p.kind = 'B' THEN (NOT EXISTS (SELECT 1 FROM billingmap b INNER JOIN customer c ON c.CustomerID = b.CustomerID
                                        WHERE b.BillingCode = p.field COLLATE vault_ci))::integer
    WHEN p.kind IN ('C', 'L') THEN
      (NOT EXISTS (SELECT 1 FROM customer c WHERE c.ShortName = p.field COLLATE vault_ci))::integer
    WHEN p.kind NOT IN ('CM', 'CA', 'CF', 'CBT', 'CUA', 'T', 'TA', 'S') THEN 0
    WHEN p.field !~* '^(\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\}|[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12})$'
      THEN 1
    WHEN p.kind IN ('T', 'TA', 'S') THEN (NOT EXISTS (SELECT 1 FROM task t WHERE t.GUID = p.field::uuid))::integer
    ELSE (NOT EXISTS (SELECT 1 FROM customercomputer c WHERE c.GUID = p.field::uuid))::integer
  END
  FROM (SELECT strpos(t.whole, chr(1)) AS sep, split_part(t.whole, chr(1), 1) AS kind,
               CASE WHEN split_part(t.whole, chr(1), 1) IN ('B', 'C', 'CM', 'T')
                    THEN substr(t.whole, strpos(t.whole, chr(1)) + 1) ELSE split_part(t.whole, chr(1), 2) END AS field
        FROM (SELECT left(EventIgnorable.token, 260) COLLATE "C" AS whole) t) p
$$;

-- Every event with whether it may be dropped, as EventIgnorable answers it
-- for the event's token and type; written over the whole table so that the
-- queue's queries look the objects up by hash, not event by event.
DROP VIEW IF EXISTS replicationeventstate;
CREATE VIEW replicationeventstate AS
  SELECT p.REventID, p.ReplicationToken, p.EventTime, p.Recursive, p.Processed, p.ProcessedAt, p.RetryCount, p.Status,
         p.Result, p.RChannelID, p.EventType, p.RecursionLevel,
         CASE
           WHEN p.EventType = 0 OR p.sep = 0 THEN 0
           WHEN p.kind = 'B' THEN
             (NOT EXISTS (SELECT 1 FROM billingmap b INNER JOIN customer c ON c.CustomerID = b.CustomerID
                          WHERE b.BillingCode = p.field COLLATE vault_ci))::integer
           WHEN p.kind IN ('C', 'L') THEN
             (NOT EXISTS (SELECT 1 FROM customer c WHERE c.ShortName = p.field COLLATE vault_ci))::integer
           WHEN p.kind NOT IN ('CM', 'CA', 'CF', 'CBT', 'CUA', 'T', 'TA', 'S') THEN 0
           WHEN p.field !~* '^(\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\}|[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12})$'
             THEN 1
           WHEN p.kind IN ('T', 'TA', 'S') THEN
             (NOT EXISTS (SELECT 1 FROM task t WHERE t.GUID = p.field::uuid))::integer
           ELSE (NOT EXISTS (SELECT 1 FROM customercomputer c WHERE c.GUID = p.field::uuid))::integer
         END AS Ignorable
  FROM (SELECT e.*, strpos(t.whole, chr(1)) AS sep, split_part(t.whole, chr(1), 1) AS kind,
               CASE WHEN split_part(t.whole, chr(1), 1) IN ('B', 'C', 'CM', 'T')
                    THEN substr(t.whole, strpos(t.whole, chr(1)) + 1) ELSE split_part(t.whole, chr(1), 2) END AS field
        FROM ReplicationEvent e CROSS JOIN LATERAL (SELECT left(e.ReplicationToken, 260) COLLATE "C" AS whole) t) p;

-- Answers the new event's id. An event dated more than a year back is
-- refused; a processing time before the event time becomes the event time.
CREATE FUNCTION sp_addReplicationEvent(token text, eventDate timestamp, recur integer, proc integer,
                                       processedAt timestamp, retryCount integer, fromScheduler integer,
                                       status integer, result text, channelID integer, eventtype integer,
                                       recursionLevel integer) RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
  eventTime timestamp := coalesce(eventDate, now() AT TIME ZONE 'UTC');
  id integer;
BEGIN
  IF extract(year FROM eventTime) < extract(year FROM now() AT TIME ZONE 'UTC') - 1 THEN
    RAISE EXCEPTION 'Invalid replication event start time';
  END IF;
  INSERT INTO ReplicationEvent AS e (ReplicationToken, EventTime, Recursive, Processed, ProcessedAt, RetryCount, Status,
                                     Result, RChannelID, EventType, RecursionLevel)
    VALUES (token, eventTime, recur, proc, greatest(processedAt, eventTime), retryCount, status, result, channelID,
            eventtype, recursionLevel)
    RETURNING e.REventID INTO id;
  RETURN id;
END
$$;

CREATE FUNCTION sp_updateReplicationEvent(token text, eventDate timestamp, recur integer, proc integer,
                                          processedAt timestamp, retryCount integer, status integer, result text,
                                          channelID integer, eventID integer, eventtype integer,
                                          recursionLevel integer) RETURNS void LANGUAGE sql AS $$
  UPDATE ReplicationEvent e
  SET ReplicationToken = sp_updateReplicationEvent.token, EventTime = sp_updateReplicationEvent.eventDate,
      Recursive = sp_updateReplicationEvent.recur, Processed = sp_updateReplicationEvent.proc,
      ProcessedAt = sp_updateReplicationEvent.processedAt, RetryCount = sp_updateReplicationEvent.retryCount,
      Status = sp_updateReplicationEvent.status, Result = sp_updateReplicationEvent.result,
      RChannelID = sp_updateReplicationEvent.channelID, EventType = sp_updateReplicationEvent.eventtype,
      RecursionLevel = sp_updateReplicationEvent.recursionLevel
  WHERE e.REventID = sp_updateReplicationEvent.eventID
$$;

-- The unprocessed events whose objects still exist. The planner's estimate
-- of the token filter is far above what it costs and would have every call
-- compile the query to machine code first, which takes longer than the
-- query itself: these functions run without JIT.
CREATE FUNCTION sp_getNewReplicationEvents() RETURNS SETOF ReplicationEvent LANGUAGE sql STABLE SET jit = off AS $$
  SELECT s.REventID, s.ReplicationToken, s.EventTime, s.Recursive, s.Processed, s.ProcessedAt, s.RetryCount, s.Status,
         s.Result, s.RChannelID, s.EventType, s.RecursionLevel
  FROM replicationeventstate s WHERE s.Processed = 0 AND s.Ignorable = 0 ORDER BY s.REventID
$$;

-- Configuration events (type 0) first.
CREATE FUNCTION sp_getNewReplicationEventsByChannelID(channelID integer, eventsCount integer)
RETURNS SETOF ReplicationEvent LANGUAGE sql STABLE SET jit = off AS $$
  SELECT s.REventID, s.ReplicationToken, s.EventTime, s.Recursive, s.Processed, s.ProcessedAt, s.RetryCount, s.Status,
         s.Result, s.RChannelID, s.EventType, s.RecursionLevel
  FROM replicationeventstate s
  WHERE s.Processed = 0 AND s.Ignorable = 0 AND s.RChannelID = sp_getNewReplicationEventsByChannelID.channelID
  ORDER BY s.EventType, s.Status, s.ProcessedAt, s.REventID
  LIMIT greatest(sp_getNewReplicationEventsByChannelID.eventsCount, 0)
$$;

CREATE FUNCTION sp_getNewReplicationEventsByType(channelID integer, eventType integer, eventsCount integer)
RETURNS SETOF ReplicationEvent LANGUAGE sql STABLE SET jit = off AS $$
  SELECT s.REventID, s.ReplicationToken, s.EventTime, s.Recursive, s.Processed, s.ProcessedAt, s.RetryCount, s.Status,
         s.Result, s.RChannelID, s.EventType, s.RecursionLevel
  FROM replicationeventstate s
  WHERE s.Processed = 0 AND s.Ignorable = 0 AND s.RChannelID = sp_getNewReplicationEventsByType.channelID
    AND s.EventType = sp_getNewReplicationEventsByType.eventType
  ORDER BY s.Status, s.ProcessedAt, s.REventID
  LIMIT greatest(sp_getNewReplicationEventsByType.eventsCount, 0)
$$;

-- Events no session has carried that are still pending (status below 3).
CREATE FUNCTION sp_getPendingReplicationEvents() RETURNS SETOF ReplicationEvent LANGUAGE sql STABLE AS $$
  SELECT e.* FROM ReplicationEvent e
  WHERE e.Status < 3 AND NOT EXISTS (SELECT 1 FROM ReplicationSessionEvents r WHERE r.REventID = e.REventID)
  ORDER BY e.EventTime, e.REventID
$$;

CREATE FUNCTION sp_getPendingReplicationEventsCount() RETURNS integer LANGUAGE sql STABLE AS $$
  SELECT count(*)::integer FROM ReplicationEvent e WHERE e.Processed = 0
$$;

-- Unprocessed events of the channels that have a package of the mode.
CREATE FUNCTION sp_getPendingReplicationEventsCountByMode(RMode integer) RETURNS integer LANGUAGE sql STABLE AS $$
  SELECT count(*)::integer FROM ReplicationEvent e
  WHERE e.Processed = 0
    AND EXISTS (SELECT 1 FROM ReplicationPackage p
                WHERE p.RChannelID = e.RChannelID AND p.ReplicationMode = sp_getPendingReplicationEventsCountByMode.RMode)
$$;

-- Entry type 1: processed events past their lifetime and ignorable events;
-- 2: completed sessions past theirs. Lifetimes in seconds, 1800 by default.
-- What a session carried is linked to it without a cascade, so the links of
-- what goes are deleted with it: a session that carried events would
-- otherwise never be purged.
CREATE FUNCTION sp_purgeReplicationEntries(EntryType integer) RETURNS void LANGUAGE plpgsql SET jit = off AS $$
DECLARE
  utcNow timestamp := now() AT TIME ZONE 'UTC';
BEGIN
  IF EntryType = 1 THEN
    WITH doomed AS (
      SELECT s.REventID FROM replicationeventstate s
      WHERE (s.Processed = 1
             AND s.ProcessedAt < utcNow - make_interval(secs => getGlobalParam('ProcessedEventLifetime', '1800')::integer))
         OR s.Ignorable = 1),
    links AS (DELETE FROM ReplicationSessionEvents r USING doomed d WHERE r.REventID = d.REventID)
    DELETE FROM ReplicationEvent e USING doomed d WHERE e.REventID = d.REventID;
  ELSIF EntryType = 2 THEN
    WITH doomed AS (
      SELECT s.RSessionID FROM ReplicationSession s
      WHERE s.CurrentStatus = 6
        AND s.StartTime < utcNow - make_interval(secs => getGlobalParam('CompletedSessionLifetime', '1800')::integer)),
    links AS (DELETE FROM ReplicationSessionEvents r USING doomed d WHERE r.RSessionID = d.RSessionID)
    DELETE FROM ReplicationSession s USING doomed d WHERE s.RSessionID = d.RSessionID;
  ELSE
    RAISE EXCEPTION 'Unknown entry type';
  END IF;
END
$$;

-- The unprocessed events, all or those of the channels that have a package
-- of the mode, with their links to sessions.
CREATE FUNCTION sp_purgePendingReplicationEvents() RETURNS void LANGUAGE sql AS $$
  WITH doomed AS (SELECT e.REventID FROM ReplicationEvent e WHERE e.Processed = 0),
  links AS (DELETE FROM ReplicationSessionEvents r USING doomed d WHERE r.REventID = d.REventID)
  DELETE FROM ReplicationEvent e USING doomed d WHERE e.REventID = d.REventID
$$;

CREATE FUNCTION sp_purgePendingReplicationModeEvents(RMode integer) RETURNS void LANGUAGE sql AS $$
  WITH doomed AS (
    SELECT e.REventID FROM ReplicationEvent e
    WHERE e.Processed = 0
      AND EXISTS (SELECT 1 FROM ReplicationPackage p
                  WHERE p.RChannelID = e.RChannelID AND p.ReplicationMode = sp_purgePendingReplicationModeEvents.RMode)),
  links AS (DELETE FROM ReplicationSessionEvents r USING doomed d WHERE r.REventID = d.REventID)
  DELETE FROM ReplicationEvent e USING doomed d WHERE e.REventID = d.REventID
$$;

CREATE FUNCTION sp_removeReplicationEventByEventID(eventID integer) RETURNS void LANGUAGE sql AS $$
  DELETE FROM ReplicationSessionEvents r WHERE r.REventID = sp_removeReplicationEventByEventID.eventID;
  DELETE FROM ReplicationEvent e WHERE e.REventID = sp_removeReplicationEventByEventID.eventID;
$$;

CREATE FUNCTION sp_addReplicationSessionEvent(sessionID integer, eventID integer) RETURNS void LANGUAGE sql AS $$
  INSERT INTO ReplicationSessionEvents (RSessionID, REventID)
    VALUES (sp_addReplicationSessionEvent.sessionID, sp_addReplicationSessionEvent.eventID)
$$;
