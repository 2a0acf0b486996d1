-- Passwords widen to 256 characters. The type cannot change while anything
-- uses it: every function whose arguments or result use it goes (script 112
-- makes them again), as do the checks of storage locations on their
-- credentials (location_checks.sql adds them again); every column of the
-- type becomes a plain varchar(256) meanwhile, keeping its values and its
-- nullability.

DO $$
DECLARE
  passwordType oid := to_regtype('password');
  item record;
  typed text[] := ARRAY[]::text[];
BEGIN
  PERFORM upgrade_drop_routines_using(passwordType);

  PERFORM upgrade_drop_constraint('storagelocations', 'CC_Domain');
  PERFORM upgrade_drop_constraint('storagelocations', 'CC_Password');
  PERFORM upgrade_drop_constraint('storagelocations', 'CC_StorageLocationType');
  PERFORM upgrade_drop_constraint('storagelocations', 'CC_StoragelocationUserName');

  FOR item IN
    SELECT c.relname, a.attname FROM pg_attribute a INNER JOIN pg_class c ON c.oid = a.attrelid
    WHERE a.atttypid = passwordType AND c.relkind = 'r' AND NOT a.attisdropped
      AND c.relnamespace = current_schema()::regnamespace
  LOOP
    EXECUTE format('ALTER TABLE %I ALTER COLUMN %I TYPE varchar(256)', item.relname, item.attname);
    typed := typed || format('%I.%I', item.relname, item.attname);
  END LOOP;
  DROP DOMAIN IF EXISTS PASSWORD;
  CREATE DOMAIN PASSWORD AS varchar(256);
  FOR item IN SELECT split_part(n, '.', 1) AS relname, split_part(n, '.', 2) AS attname FROM unnest(typed) AS n LOOP
    EXECUTE format('ALTER TABLE %s ALTER COLUMN %s TYPE PASSWORD', item.relname, item.attname);
  END LOOP;
END
$$;
