-- The checks of a storage location's type and credentials, each added when
-- missing: the creation script adds them to the new table, the upgrade script
-- again after it widened the password type, so that older databases accept
-- cloud locations (type C) too.

DO $$
DECLARE
  item record;
BEGIN
  FOR item IN SELECT * FROM (VALUES
    ('CC_StorageLocationType', $check$CHECK (Type IN ('S', 'U', 'R', 'C'))$check$),
    ('CC_Domain', $check$CHECK ((Domain IS NULL AND Type NOT IN ('U', 'C'))
      OR (Domain IS NULL AND Type IN ('U', 'C') AND DefaultUserCredentials = 1) OR (Type IN ('U', 'C')))$check$),
    ('CC_StoragelocationUserName', $check$CHECK ((((UserName IS NOT NULL AND DefaultUserCredentials = 0)
        OR DefaultUserCredentials = 1) AND Type IN ('U', 'C'))
      OR (UserName IS NULL AND Type NOT IN ('U', 'C')))$check$),
    ('CC_Password', $check$CHECK ((((Password IS NOT NULL AND DefaultUserCredentials = 0)
        OR DefaultUserCredentials = 1) AND Type IN ('U', 'C'))
      OR (UserName IS NULL AND Type NOT IN ('U', 'C')))$check$)) AS v(name, definition)
  LOOP
    IF NOT EXISTS (SELECT 1 FROM pg_constraint c WHERE c.conrelid = 'storagelocations'::regclass
                   AND c.conname = lower(item.name)) THEN
      EXECUTE format('ALTER TABLE storagelocations ADD CONSTRAINT %I %s', lower(item.name), item.definition);
    END IF;
  END LOOP;
END
$$;
