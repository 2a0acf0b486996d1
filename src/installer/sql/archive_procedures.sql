-- Archives on removable media and their tapes, beside the plain lookups and
-- removals of plain_procedures.txt.

-- The tapes that hold the archive, in their sequence.
CREATE FUNCTION sp_getAllTapesByArchiveID(ArchiveID integer) RETURNS SETOF tape LANGUAGE sql STABLE AS $$
  SELECT t.* FROM tape t INNER JOIN archivetapemap m ON m.TapeID = t.TapeID
  WHERE m.ArchiveID = sp_getAllTapesByArchiveID.ArchiveID
  ORDER BY m.TapeSequence, m.ArchiveTapeMapID
$$;

CREATE FUNCTION sp_updateArchiveTapeMap(ArchiveTapeMapID integer, ArchiveID integer, TapeID integer,
                                        TapeSequence integer, CreationTime timestamp, fileMarks integer)
RETURNS void LANGUAGE sql AS $$
  UPDATE archivetapemap m
  SET ArchiveID = sp_updateArchiveTapeMap.ArchiveID, TapeID = sp_updateArchiveTapeMap.TapeID,
      TapeSequence = sp_updateArchiveTapeMap.TapeSequence, CreationTime = sp_updateArchiveTapeMap.CreationTime,
      fileMarks = sp_updateArchiveTapeMap.fileMarks
  WHERE m.ArchiveTapeMapID = sp_updateArchiveTapeMap.ArchiveTapeMapID
$$;
