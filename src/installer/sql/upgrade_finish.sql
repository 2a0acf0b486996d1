-- Billing codes widen to 20 characters; the catalog tests of the upgrade go;
-- the schema revision is recorded (an older script on a newer database stops
-- here with the revision procedure's error).

DO $$
BEGIN
  IF (SELECT c.character_maximum_length FROM information_schema.columns c
      WHERE c.table_schema = current_schema() AND c.table_name = 'billingmap' AND c.column_name = 'billingcode') < 20 THEN
    PERFORM upgrade_drop_constraint('billingmap', 'CU_BillingMap');
    ALTER TABLE billingmap ALTER COLUMN BillingCode TYPE varchar(20) COLLATE vault_ci;
    ALTER TABLE billingmap ALTER COLUMN BillingCode DROP NOT NULL;
    PERFORM upgrade_add_constraint('billingmap', 'CU_BillingMap', 'UNIQUE NULLS NOT DISTINCT (BillingCode)');
  END IF;
END
$$;

DROP FUNCTION upgrade_drop_task_defaults(text[]), upgrade_drop_routines_using(oid), upgrade_merge_online_storage(), upgrade_move_location(integer, integer),
  upgrade_drop_constraint(text, text), upgrade_add_constraint(text, text, text), upgrade_drop_column(text, text),
  upgrade_add_column(text, text, text), upgrade_has_constraint(text, text), upgrade_has_column(text, text);

DO $$
BEGIN
  PERFORM updateRevision(701000002);
  RAISE NOTICE 'Done.';
END
$$;
