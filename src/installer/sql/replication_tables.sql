-- Replication: nodes, channels between them, packages over a channel,
-- bandwidth limits, events to replicate and the sessions that carried them,
-- and satellite vaults. The per-package properties of objects are in
-- replication_property_tables.sql, foreign keys in foreign_keys.sql.

-- An end point of replication; isLocal is 1 for the local vault's own node.
CREATE TABLE ReplicationNode (
  RNodeID integer GENERATED ALWAYS AS IDENTITY,
  InternalAddress varchar(50) COLLATE vault_ci NOT NULL,
  DataPort smallint NOT NULL,
  CommandPort smallint NOT NULL,
  UserName USERNAME NULL,
  Domain DOMAIN NOT NULL,
  Password PASSWORD NULL,
  ExternalAddress varchar(50) COLLATE vault_ci NOT NULL,
  isLocal FLAG NOT NULL DEFAULT 0,
  VaultGUID uuid NULL,
  RChannelID integer NULL,
  CONSTRAINT PK_ReplicationPoint PRIMARY KEY (RNodeID),
  CONSTRAINT UNIQUE_ReplicationNode_Address UNIQUE NULLS NOT DISTINCT (InternalAddress, DataPort, CommandPort)
);

-- A connection between two nodes; SatelliteID is set when it serves a satellite.
CREATE TABLE ReplicationChannel (
  RChannelID integer GENERATED ALWAYS AS IDENTITY,
  Name varchar(50) COLLATE vault_ci NOT NULL,
  RNode1ID integer NULL,
  RNode2ID integer NULL,
  Enabled FLAG NOT NULL DEFAULT 1,
  SatelliteID integer NULL,
  CONSTRAINT PK_ReplicationChannel PRIMARY KEY (RChannelID),
  CONSTRAINT UNIQUE_ReplicationChannel_NAME UNIQUE NULLS NOT DISTINCT (Name)
);

-- What a channel replicates. ReplicationMode 0 active, 1 passive, 3 satellite.
CREATE TABLE ReplicationPackage (
  RPackageID integer GENERATED ALWAYS AS IDENTITY,
  RChannelID integer NOT NULL,
  PackageName varchar(50) COLLATE vault_ci NOT NULL,
  Enabled FLAG NOT NULL DEFAULT 1,
  ActiveCount integer NOT NULL,
  Encrypted FLAG NOT NULL DEFAULT 0,
  Deferred FLAG NOT NULL DEFAULT 0,
  ReplicationMode integer NOT NULL,
  GUID uuid NOT NULL DEFAULT gen_random_uuid(),
  CONSTRAINT PK_ReplicationPackage PRIMARY KEY (RPackageID),
  CONSTRAINT UNIQUE_ReplicationPackage_NAME UNIQUE NULLS NOT DISTINCT (RPackageID)
);

-- Bandwidth limits of a channel by week day and time of day.
CREATE TABLE ReplicationChannelThrottling (
  RThrottlingID integer GENERATED ALWAYS AS IDENTITY,
  RChannelID integer NOT NULL,
  weekDay TINYINT NOT NULL,
  startRestrictionTime timestamp(3) NOT NULL,
  endRestrictionTime timestamp(3) NOT NULL,
  maxBandwidthUsageKbps integer NOT NULL,
  CONSTRAINT PK_ReplicationChannelThrottling PRIMARY KEY (RThrottlingID)
);

-- A change to replicate (EventType 0 for configuration events).
CREATE TABLE ReplicationEvent (
  REventID integer GENERATED ALWAYS AS IDENTITY,
  ReplicationToken text COLLATE vault_ci NOT NULL,
  EventTime timestamp(3) NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
  Recursive FLAG NOT NULL DEFAULT 0,
  Processed FLAG NOT NULL DEFAULT 0,
  ProcessedAt timestamp(3) NOT NULL,
  RetryCount integer NULL,
  Status integer NOT NULL,
  Result text COLLATE vault_ci NULL,
  RChannelID integer NOT NULL,
  EventType integer NOT NULL,
  RecursionLevel integer NOT NULL,
  CONSTRAINT CK_EventTimeProcessedTime CHECK (EventTime <= ProcessedAt),
  CONSTRAINT PK_ReplicationEvent PRIMARY KEY (REventID)
);

-- One replication run of a package; CurrentStatus 6 is completed.
CREATE TABLE ReplicationSession (
  RSessionID integer GENERATED ALWAYS AS IDENTITY,
  sessionGUID uuid NULL,
  RPackage integer NULL,
  StartTime timestamp(3) NOT NULL,
  TotalReplicated integer NOT NULL,
  Replicated integer NOT NULL,
  Traffic numeric(18, 0) NOT NULL,
  CurrentStatus smallint NOT NULL,
  LastMessage text COLLATE vault_ci NULL,
  TopObject varchar(100) COLLATE vault_ci NULL,
  CONSTRAINT PK_ReplicationSession PRIMARY KEY (RSessionID)
);

CREATE TABLE ReplicationSessionEvents (
  RSessionID integer NOT NULL,
  REventID integer NOT NULL,
  CONSTRAINT PK_ReplicationSessionEvents PRIMARY KEY (RSessionID, REventID)
);

-- A satellite vault of a customer as the base vault sees it. It has no
-- foreign key: the delete triggers keep its links to customers and channels.
CREATE TABLE satellitevault (
  SatelliteID integer GENERATED ALWAYS AS IDENTITY,
  CustomerID integer NOT NULL,
  Hostnames varchar(1024) COLLATE vault_ci NULL,
  UDTPort smallint NULL,
  OTRK varchar(50) COLLATE vault_ci NULL,
  OTRKExpiry timestamp(3) NULL,
  LastHeartbeat timestamp(3) NULL,
  HeartbeatInterval integer NULL,
  HeartbeatPayload text COLLATE vault_ci NULL,
  BackupOption integer NULL,
  SafesetPolicy integer NULL,
  RetentionDays integer NULL,
  RetentionCopies integer NULL,
  DateInstalled timestamp(3) NULL,
  DateUpgraded timestamp(3) NULL,
  DisableReplication integer NULL,
  EncryptionType integer NULL,
  RetryCount integer NULL,
  RetryTimeoutMin integer NULL,
  TransferProtocol varchar(64) COLLATE vault_ci NULL,
  VaultGUID uuid NULL,
  ReplicationPackageId integer NULL,
  Statistics text COLLATE vault_ci NULL,
  DateCollected timestamp(3) NULL,
  AllowSatelliteSettings integer NULL,
  SatelliteMode integer NULL DEFAULT 0,
  Replicated integer NULL,
  CONSTRAINT PK_satellitevault PRIMARY KEY (SatelliteID)
);
