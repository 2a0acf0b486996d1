-- Adds each foreign key of vault_foreign_keys (foreign_key_list.sql) that
-- its table does not have yet: all of them on a new database, those an older
-- database lacks on an upgrade. Then drops the list.

DO $$
DECLARE
  item record;
BEGIN
  FOR item IN
    SELECT k.* FROM vault_foreign_keys k
    WHERE NOT EXISTS (SELECT 1 FROM pg_constraint c WHERE c.conrelid = to_regclass(quote_ident(lower(k.table_name)))
                      AND c.conname = lower(k.constraint_name))
  LOOP
    EXECUTE format('ALTER TABLE %I ADD CONSTRAINT %I FOREIGN KEY (%s) REFERENCES %I (%s) %s',
                   lower(item.table_name), lower(item.constraint_name), item.columns,
                   lower(item.referenced_table), item.referenced_columns, item.actions);
  END LOOP;
END
$$;

DROP TABLE vault_foreign_keys;
