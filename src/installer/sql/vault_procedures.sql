-- Vaults, their aliases and the nodes of a vault made of several servers.

-- Inserts the vault under the id given.
CREATE FUNCTION sp_addVault(hostName varchar(64), domain varchar(255), networkAddress varchar(20),
                            description varchar(255), creationDate timestamp, guid uuid, vaultID integer)
RETURNS integer LANGUAGE sql AS $$
  INSERT INTO vault (VaultID, HostName, Domain, NetworkAddress, Description, CreationDate, GUID)
    VALUES (sp_addVault.vaultID, sp_addVault.hostName, sp_addVault.domain, sp_addVault.networkAddress,
            sp_addVault.description, sp_addVault.creationDate, sp_addVault.guid)
  RETURNING VaultID
$$;

CREATE FUNCTION sp_updateVault(hostName varchar(64), domain varchar(255), networkAddress varchar(20),
                               description varchar(255), creationDate timestamp, guid uuid, vaultID integer)
RETURNS void LANGUAGE sql AS $$
  UPDATE vault v
  SET HostName = sp_updateVault.hostName, Domain = sp_updateVault.domain, NetworkAddress = sp_updateVault.networkAddress,
      Description = sp_updateVault.description, CreationDate = sp_updateVault.creationDate, GUID = sp_updateVault.guid
  WHERE v.VaultID = sp_updateVault.vaultID
$$;

-- Answers the new alias's id.
CREATE FUNCTION sp_addvaultalias(VaultID integer, isPrimary integer, VaultGUID uuid) RETURNS integer LANGUAGE sql AS $$
  INSERT INTO vaultalias (VaultID, isPrimary, VaultGUID)
    VALUES (sp_addvaultalias.VaultID, sp_addvaultalias.isPrimary, sp_addvaultalias.VaultGUID)
  RETURNING VaultAliasID
$$;

-- Answers the new node's id.
CREATE FUNCTION sp_addVaultNode(ipAddress varchar(64), isBackupMaster integer, isMaintenanceMaster integer,
                                isReplicationMaster integer) RETURNS integer LANGUAGE sql AS $$
  INSERT INTO vaultnode (IpAddress, IsBackupMaster, IsMaintenanceMaster, IsReplicationMaster)
    VALUES (sp_addVaultNode.ipAddress, sp_addVaultNode.isBackupMaster, sp_addVaultNode.isMaintenanceMaster,
            sp_addVaultNode.isReplicationMaster)
  RETURNING VaultNodeId
$$;

CREATE FUNCTION sp_updateVaultNode(ipAddress varchar(64), isBackupMaster integer, isMaintenanceMaster integer,
                                   isReplicationMaster integer, vaultNodeId integer) RETURNS void LANGUAGE sql AS $$
  UPDATE vaultnode n
  SET IpAddress = sp_updateVaultNode.ipAddress, IsBackupMaster = sp_updateVaultNode.isBackupMaster,
      IsMaintenanceMaster = sp_updateVaultNode.isMaintenanceMaster,
      IsReplicationMaster = sp_updateVaultNode.isReplicationMaster
  WHERE n.VaultNodeId = sp_updateVaultNode.vaultNodeId
$$;
