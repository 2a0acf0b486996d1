-- Makes every stored procedure and function of the vault database again
-- (PostgreSQL 15): run after the creation script on a new database and after
-- the upgrade script on an old one. The vault database library reads and
-- writes only through these functions.
--
-- Conventions of all of them: names unquoted; parameters in the order the
-- callers give them; a T-SQL OUTPUT parameter is INOUT, since the caller's
-- value goes in and some procedures leave it as it came; a return value is an
-- integer result, or an OUT return_value beside INOUT parameters; a result
-- set is a table. Errors are raised with their texts and write nothing.
-- Values only ever travel as parameters. A parameter that follows one with a
-- default gets a default of NULL, as PostgreSQL asks.
--
-- First every function of this schema is dropped except those the upgrade
-- made for the installer to run after this script (sp_migrateReplProps and the
-- GetPackageID... functions it calls), trigger functions, which their triggers
-- need, and members of extensions.

DO $$
DECLARE
  item record;
BEGIN
  RAISE NOTICE 'Dropping Stored Procedures...';
  FOR item IN
    SELECT p.oid::regprocedure AS signature, CASE p.prokind WHEN 'p' THEN 'PROCEDURE' ELSE 'FUNCTION' END AS keyword
    FROM pg_proc p
    WHERE p.pronamespace = current_schema()::regnamespace AND p.prokind IN ('f', 'p')
      AND p.prorettype <> 'trigger'::regtype
      AND lower(p.proname) <> 'sp_migratereplprops' AND lower(p.proname) NOT LIKE 'getpackageid%'
      AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_proc'::regclass AND d.objid = p.oid
                      AND d.deptype = 'e')
  LOOP
    EXECUTE format('DROP %s %s', item.keyword, item.signature);
  END LOOP;
  RAISE NOTICE 'Finished Dropping Stored Procedures.';
  RAISE NOTICE 'Creating Stored Procedures...';
END
$$;
