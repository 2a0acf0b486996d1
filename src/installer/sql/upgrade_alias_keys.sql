-- On an upgraded database the replication properties of task and vault
-- aliases get their package key only, not the key to their object.
DELETE FROM vault_foreign_keys WHERE lower(constraint_name) IN ('fk_taskalias_id', 'fk_vaultalias_id');
