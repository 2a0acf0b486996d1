-- The account tree: vaults, customers with their locations and billing
-- codes, vault accounts and users, computers with their users, aliases and
-- backup types. Foreign keys follow in foreign_keys.sql. Every object table
-- has the replication flag Replicated of older schemas, NULL by default.

-- A vault known to this database; VaultID is given by the caller.
CREATE TABLE vault (
  VaultID integer NOT NULL PRIMARY KEY,
  HostName varchar(64) COLLATE vault_ci NULL,
  Domain DOMAIN NOT NULL,
  NetworkAddress varchar(20) COLLATE vault_ci NOT NULL,
  Description DESCRIPTION NOT NULL,
  CreationDate timestamp(3) NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  GUID uuid NOT NULL,
  Replicated integer NULL,
  DedupType char(1) COLLATE vault_ci NOT NULL DEFAULT 'T',  -- T task, C customer, V vault
  CONSTRAINT CU_HostName UNIQUE NULLS NOT DISTINCT (HostName),
  CONSTRAINT CU_VaultGUID UNIQUE NULLS NOT DISTINCT (GUID),
  CONSTRAINT CC_VaultDedupType CHECK (DedupType = 'T' OR DedupType = 'C' OR DedupType = 'V')
);

-- Further GUIDs under which a vault is known.
CREATE TABLE vaultalias (
  VaultAliasID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  VaultID integer NOT NULL DEFAULT 0,
  isPrimary FLAG NOT NULL DEFAULT 0,
  VaultGUID uuid NOT NULL,
  Replicated integer NULL,
  CONSTRAINT CU_VaultAlias_VaultID_VaultGUID UNIQUE NULLS NOT DISTINCT (VaultID, VaultGUID)
);

-- LEN of the original ignores trailing blanks, hence the rtrim in the name checks.
CREATE TABLE customer (
  CustomerID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  CustomerName USERNAME NOT NULL,
  ShortName USERNAME NOT NULL,
  Phone varchar(30) COLLATE vault_ci NOT NULL,
  Email varchar(80) COLLATE vault_ci NOT NULL,
  Address varchar(120) COLLATE vault_ci NOT NULL,
  City varchar(30) COLLATE vault_ci NOT NULL,
  PostalCode varchar(10) COLLATE vault_ci NOT NULL,
  State varchar(30) COLLATE vault_ci NOT NULL,
  Country varchar(30) COLLATE vault_ci NOT NULL,
  URL varchar(80) COLLATE vault_ci NOT NULL,
  ContactPerson varchar(30) COLLATE vault_ci NOT NULL,
  Note DESCRIPTION NOT NULL,
  Replicated integer NULL,
  DedupType char(1) COLLATE vault_ci NOT NULL DEFAULT 'T',
  IsDedupInheritanceAllowed FLAG NOT NULL DEFAULT 1,
  CONSTRAINT CU_ShortName UNIQUE NULLS NOT DISTINCT (ShortName),
  CONSTRAINT CU_Customer UNIQUE NULLS NOT DISTINCT (ShortName, CustomerName),
  CONSTRAINT CC_CustomerShortName CHECK (length(rtrim(ShortName, ' ')) > 0),
  CONSTRAINT CC_CustomerDedupType CHECK (DedupType = 'T' OR DedupType = 'C' OR DedupType = 'V')
);

-- Billing codes: each belongs to one customer and is unique in the vault.
CREATE TABLE billingmap (
  BillingID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  CustomerID integer NOT NULL,
  BillingCode varchar(20) COLLATE vault_ci NULL,
  Replicated integer NULL,
  CONSTRAINT CU_BillingMap UNIQUE NULLS NOT DISTINCT (BillingCode)
);

CREATE TABLE customerlocation (
  CustomerLocationID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  CustomerID integer NOT NULL,
  LocationName varchar(40) COLLATE vault_ci NOT NULL,
  Phone varchar(30) COLLATE vault_ci NOT NULL,
  Email varchar(80) COLLATE vault_ci NOT NULL,
  Address varchar(120) COLLATE vault_ci NOT NULL,
  City varchar(30) COLLATE vault_ci NOT NULL,
  PostalCode varchar(10) COLLATE vault_ci NOT NULL,
  State varchar(30) COLLATE vault_ci NOT NULL,
  Country varchar(30) COLLATE vault_ci NOT NULL,
  URL varchar(80) COLLATE vault_ci NOT NULL,
  ContactPerson varchar(30) COLLATE vault_ci NOT NULL,
  Note DESCRIPTION NOT NULL,
  BillingID integer NOT NULL,
  Replicated integer NULL,
  CONSTRAINT IX_customerlocation UNIQUE NULLS NOT DISTINCT (CustomerID, LocationName),
  CONSTRAINT CC_LocationName CHECK (length(rtrim(LocationName, ' ')) > 0)
);

CREATE TABLE vaultaccount (
  VaultAccountID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  CustomerLocationID integer NOT NULL,
  VaultID integer NOT NULL,
  ShortName USERNAME NULL,
  Description DESCRIPTION NOT NULL,
  ArchiveGroupID integer NULL,
  CreationDate timestamp(3) NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  IsActive FLAG NOT NULL,
  SecondaryGroupID integer NULL,
  Replicated integer NULL,
  OperatingMode integer NOT NULL DEFAULT 0,
  CONSTRAINT CU_VaultAccount_ShortName UNIQUE NULLS NOT DISTINCT (ShortName),
  CONSTRAINT IX_aultaccount1 UNIQUE NULLS NOT DISTINCT (CustomerLocationID, ShortName),
  CONSTRAINT IX_aultaccount2 UNIQUE NULLS NOT DISTINCT (VaultID, ShortName),
  CONSTRAINT CC_ShortName CHECK (length(rtrim(ShortName, ' ')) > 0)
);

-- A login of a vault account; isActive 1 enabled, 0 disabled.
CREATE TABLE "user" (
  UserID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  VaultAccountID integer NOT NULL,
  UserName USERNAME NOT NULL,
  Password PASSWORD NOT NULL,
  Description DESCRIPTION NOT NULL,
  ArchiveGroupID integer NULL,
  CreationDate timestamp(3) NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  isActive FLAG NOT NULL DEFAULT 1,
  SecondaryGroupID integer NULL,
  Replicated integer NULL,
  CONSTRAINT IX_uservaultaccount UNIQUE NULLS NOT DISTINCT (VaultAccountID, UserName),
  CONSTRAINT CC_UserName CHECK (length(rtrim(UserName, ' ')) > 0)
);

CREATE TABLE restrictiontypelookup (
  RestrictionTypeID integer NOT NULL PRIMARY KEY,
  RestrictionType varchar(5) COLLATE vault_ci NOT NULL,
  Description DESCRIPTION NOT NULL
);

INSERT INTO restrictiontypelookup (RestrictionTypeID, RestrictionType, Description) VALUES
  (999, 'None', 'No Restriction'),
  (1, 'IP', 'Restrict Access to the IP Address'),
  (2, 'Node', 'Restrict Access to the Nodename');

-- At most one restriction of each kind per user.
CREATE TABLE restriction (
  UserID integer NOT NULL,
  RestrictionTypeID integer NOT NULL,
  RestrictionValue varchar(30) COLLATE vault_ci NOT NULL,
  Replicated integer NULL,
  CONSTRAINT PK_restriction PRIMARY KEY (UserID, RestrictionTypeID)
);

-- A computer (agent) of a customer location; GUID is the agent's identity.
CREATE TABLE customercomputer (
  CustomerComputerID integer GENERATED ALWAYS AS IDENTITY,
  CustomerLocationID integer NOT NULL,
  HostName varchar(64) COLLATE vault_ci NOT NULL,
  SystemName varchar(64) COLLATE vault_ci NOT NULL,
  Domain DOMAIN NOT NULL,
  NetworkAddress varchar(20) COLLATE vault_ci NOT NULL,
  OSType varchar(20) COLLATE vault_ci NOT NULL,
  OSVersion varchar(80) COLLATE vault_ci NOT NULL,
  AgentVersion varchar(20) COLLATE vault_ci NOT NULL,
  ComputerStorageLocationID integer NULL,
  GUID uuid NOT NULL,
  Replicated integer NULL,
  CONSTRAINT PK_customercomputer PRIMARY KEY (CustomerComputerID),
  CONSTRAINT CU_CustomerComputerGUID UNIQUE NULLS NOT DISTINCT (GUID),
  CONSTRAINT IX_customercomputer UNIQUE NULLS NOT DISTINCT (CustomerLocationID, HostName)
);

-- Which users may use which computer; the registering user has Mode 1.
CREATE TABLE computeruser (
  ComputerID integer NOT NULL,
  UserID integer NOT NULL,
  Mode integer NOT NULL,
  DateTime timestamp(3) NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  Replicated integer NULL,
  CONSTRAINT PK_computeruser PRIMARY KEY (ComputerID, UserID)
);

-- Other GUIDs under which a computer is known on another vault.
CREATE TABLE computeralias (
  ComputerAliasID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  VaultID integer NOT NULL DEFAULT 0,
  ComputerID integer NOT NULL DEFAULT 0,
  ComputerGUID uuid NOT NULL,
  Replicated integer NULL,
  CONSTRAINT CU_ComputerAlias UNIQUE NULLS NOT DISTINCT (ComputerGUID)
);

-- Agent types (below 100) and plug-in types (100 to 999).
CREATE TABLE backuptypelookup (
  BackupTypeID integer NOT NULL PRIMARY KEY,
  BackupType varchar(20) COLLATE vault_ci NOT NULL DEFAULT 'Server Agent',
  Description DESCRIPTION NOT NULL DEFAULT 'Generic Server Agent'
);

INSERT INTO backuptypelookup (BackupTypeID, BackupType, Description) VALUES
  (1, 'Server Agent', 'Server Backup Agent'),
  (2, 'NUV Agent', 'Harrowmere Backup Agent'),
  (3, 'Desktop Agent', 'Desktop Backup Agent'),
  (4, 'iSeries Agent', 'IBM iSeries Backup Agent'),
  (5, 'Archive Agent', 'Archive Server'),
  (6, 'ESXFarm', 'VMWare ESX Cluster'),
  (100, 'FileBackup', 'Files and Folders'),
  (101, 'EXCH', 'Microsoft Exchange (DR)'),
  (102, 'EXCHMAPI', 'Microsoft Exchange (Mailbox)'),
  (103, 'SQL_SERVER', 'Microsoft SQL Database'),
  (104, 'ORACLE', 'Oracle Database'),
  (105, 'CLUSTER', 'Cluster Node'),
  (106, 'OTM', 'Open Transaction Manager'),
  (107, 'VBA', 'Vault Backup Agent'),
  (108, 'VMWR', 'VMware'),
  (109, 'SHAREPOINT', 'Sharepoint'),
  (110, 'BMR', 'Bramwick'),
  (111, 'DPM', 'Microsoft DPM');

-- The backup types of a computer: at most one agent type, any number of
-- plug-in types, with the number of units the computer reported.
CREATE TABLE computersbackuptypes (
  BackupTypeID integer NOT NULL,
  ComputerID integer NOT NULL,
  Replicated integer NULL,
  ClaimCount integer NOT NULL,
  CONSTRAINT PK_computersbackuptypes PRIMARY KEY (BackupTypeID, ComputerID)
);
