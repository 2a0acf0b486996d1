-- Customers, their locations and billing codes, and the summed state of a
-- branch of the account tree.

-- Answers the new customer's id. The customer takes the vault's
-- deduplication level, T when no vault is recorded yet.
CREATE FUNCTION sp_addcustomer(customerName varchar(41), shortName varchar(41), phone varchar(31), email varchar(81),
                               address varchar(121), city varchar(31), postalCode varchar(11), state varchar(31),
                               country varchar(31), url varchar(81), contactPerson varchar(31), note varchar(256))
RETURNS integer LANGUAGE sql AS $$
  INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country, URL,
                        ContactPerson, Note, DedupType)
    VALUES (sp_addcustomer.customerName, sp_addcustomer.shortName, sp_addcustomer.phone, sp_addcustomer.email,
            sp_addcustomer.address, sp_addcustomer.city, sp_addcustomer.postalCode, sp_addcustomer.state,
            sp_addcustomer.country, sp_addcustomer.url, sp_addcustomer.contactPerson, sp_addcustomer.note,
            coalesce((SELECT v.DedupType FROM vault v ORDER BY v.VaultID LIMIT 1), 'T'))
  RETURNING CustomerID
$$;

CREATE FUNCTION sp_updateCustomer(customerName varchar(41), shortName varchar(41), phone varchar(31),
                                  email varchar(81), address varchar(121), city varchar(31), postalCode varchar(11),
                                  state varchar(31), country varchar(31), url varchar(81), contactPerson varchar(31),
                                  note varchar(256), customerID integer) RETURNS void LANGUAGE sql AS $$
  UPDATE customer c
  SET CustomerName = sp_updateCustomer.customerName, ShortName = sp_updateCustomer.shortName,
      Phone = sp_updateCustomer.phone, Email = sp_updateCustomer.email, Address = sp_updateCustomer.address,
      City = sp_updateCustomer.city, PostalCode = sp_updateCustomer.postalCode, State = sp_updateCustomer.state,
      Country = sp_updateCustomer.country, URL = sp_updateCustomer.url,
      ContactPerson = sp_updateCustomer.contactPerson, Note = sp_updateCustomer.note
  WHERE c.CustomerID = sp_updateCustomer.customerID
$$;

-- Answers the new location's id.
CREATE FUNCTION sp_addlocation(customerID integer, locationName varchar(41), phone varchar(31), email varchar(81),
                               address varchar(121), city varchar(31), postalCode varchar(11), state varchar(31),
                               country varchar(31), url varchar(81), contactPerson varchar(31), note varchar(256),
                               billingID integer) RETURNS integer LANGUAGE sql AS $$
  INSERT INTO customerlocation (CustomerID, LocationName, Phone, Email, Address, City, PostalCode, State, Country,
                                URL, ContactPerson, Note, BillingID)
    VALUES (sp_addlocation.customerID, sp_addlocation.locationName, sp_addlocation.phone, sp_addlocation.email,
            sp_addlocation.address, sp_addlocation.city, sp_addlocation.postalCode, sp_addlocation.state,
            sp_addlocation.country, sp_addlocation.url, sp_addlocation.contactPerson, sp_addlocation.note,
            sp_addlocation.billingID)
  RETURNING CustomerLocationID
$$;

-- Inserts the location under the id given and moves the identity past the
-- highest id, so later locations get fresh ones.
CREATE FUNCTION sp_addlocationexplicit(customerLocationID integer, customerID integer, locationName varchar(41),
                                       phone varchar(31), email varchar(81), address varchar(121), city varchar(31),
                                       postalCode varchar(11), state varchar(31), country varchar(31), url varchar(81),
                                       contactPerson varchar(31), note varchar(256), billingID integer)
RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
  id integer;
BEGIN
  INSERT INTO customerlocation AS l (CustomerLocationID, CustomerID, LocationName, Phone, Email, Address, City,
                                     PostalCode, State, Country, URL, ContactPerson, Note, BillingID)
    OVERRIDING SYSTEM VALUE
    VALUES (customerLocationID, customerID, locationName, phone, email, address, city, postalCode, state, country,
            url, contactPerson, note, billingID)
    RETURNING l.CustomerLocationID INTO id;
  PERFORM setval(pg_get_serial_sequence('customerlocation', 'customerlocationid'),
                 (SELECT max(l.CustomerLocationID) FROM customerlocation l));
  RETURN id;
END
$$;

CREATE FUNCTION sp_updateCustomerLocation(customerID integer, customerlocationID integer, locationName varchar(41),
                                          phone varchar(31), email varchar(81), address varchar(121),
                                          city varchar(31), postalCode varchar(11), state varchar(31),
                                          country varchar(31), url varchar(81), contactPerson varchar(31),
                                          note varchar(255), billingID integer) RETURNS void LANGUAGE sql AS $$
  UPDATE customerlocation l
  SET CustomerID = sp_updateCustomerLocation.customerID, LocationName = sp_updateCustomerLocation.locationName,
      Phone = sp_updateCustomerLocation.phone, Email = sp_updateCustomerLocation.email,
      Address = sp_updateCustomerLocation.address, City = sp_updateCustomerLocation.city,
      PostalCode = sp_updateCustomerLocation.postalCode, State = sp_updateCustomerLocation.state,
      Country = sp_updateCustomerLocation.country, URL = sp_updateCustomerLocation.url,
      ContactPerson = sp_updateCustomerLocation.contactPerson, Note = sp_updateCustomerLocation.note,
      BillingID = sp_updateCustomerLocation.billingID
  WHERE l.CustomerLocationID = sp_updateCustomerLocation.customerlocationID
$$;

-- Answers the new billing code's id.
CREATE FUNCTION sp_addbilling(customerID integer, billingCode varchar(20)) RETURNS integer LANGUAGE sql AS $$
  INSERT INTO billingmap (CustomerID, BillingCode) VALUES (sp_addbilling.customerID, sp_addbilling.billingCode)
  RETURNING BillingID
$$;

CREATE FUNCTION sp_updateBillingCode(customerID integer, billingCode varchar(20), billingID integer)
RETURNS void LANGUAGE sql AS $$
  UPDATE billingmap b SET CustomerID = sp_updateBillingCode.customerID, BillingCode = sp_updateBillingCode.billingCode
  WHERE b.BillingID = sp_updateBillingCode.billingID
$$;

CREATE FUNCTION sp_getCustomerByShortNameLocationName(shortName varchar(41), locationName varchar(41))
RETURNS TABLE (CustomerLocationID integer, CustomerID integer, LocationName varchar, Phone varchar, Email varchar,
               Address varchar, City varchar, PostalCode varchar, State varchar, Country varchar, URL varchar,
               ContactPerson varchar, Note varchar, BillingID integer) LANGUAGE sql STABLE AS $$
  SELECT l.CustomerLocationID, l.CustomerID, l.LocationName, l.Phone, l.Email, l.Address, l.City, l.PostalCode,
         l.State, l.Country, l.URL, l.ContactPerson, l.Note, l.BillingID
  FROM customerlocation l INNER JOIN customer c ON c.CustomerID = l.CustomerID
  WHERE c.ShortName = sp_getCustomerByShortNameLocationName.shortName
    AND l.LocationName = sp_getCustomerByShortNameLocationName.locationName
$$;

CREATE FUNCTION sp_getCustomerLocationByAccount(accountID integer)
RETURNS TABLE (ShortName varchar, LocationName varchar) LANGUAGE sql STABLE AS $$
  SELECT c.ShortName, l.LocationName
  FROM vaultaccount a
  INNER JOIN customerlocation l ON l.CustomerLocationID = a.CustomerLocationID
  INNER JOIN customer c ON c.CustomerID = l.CustomerID
  WHERE a.VaultAccountID = sp_getCustomerLocationByAccount.accountID
$$;

CREATE FUNCTION sp_getCustomerLocationAccountByUserID(userID integer)
RETURNS TABLE (CustomerShortName varchar, LocationName varchar, AccountShortName varchar) LANGUAGE sql STABLE AS $$
  SELECT c.ShortName, l.LocationName, a.ShortName
  FROM "user" u
  INNER JOIN vaultaccount a ON a.VaultAccountID = u.VaultAccountID
  INNER JOIN customerlocation l ON l.CustomerLocationID = a.CustomerLocationID
  INNER JOIN customer c ON c.CustomerID = l.CustomerID
  WHERE u.UserID = sp_getCustomerLocationAccountByUserID.userID
$$;

CREATE FUNCTION sp_getCustomerByComputerID(ComputerId integer) RETURNS TABLE (CustomerID integer)
LANGUAGE sql STABLE AS $$
  SELECT l.CustomerID
  FROM customercomputer c INNER JOIN customerlocation l ON l.CustomerLocationID = c.CustomerLocationID
  WHERE c.CustomerComputerID = sp_getCustomerByComputerID.ComputerId
$$;

-- The state of a branch of the account tree: 0 disabled, 1 enabled, 2
-- suspect, 3 mixed, 4 unknown. Object types: 2 customer, 3 location, 4
-- computer, 5 task, 6 account, 7 user. An object that does not exist is 4.
CREATE FUNCTION sp_GetObjectState(ObjectType integer, ObjectID integer, INOUT RetVal integer DEFAULT 3)
LANGUAGE plpgsql STABLE AS $$
DECLARE
  id integer := sp_GetObjectState.ObjectID;
  taskStates integer;
  userStates integer;
  highestStatus integer;
  highestActive integer;
  n integer;
BEGIN
  RetVal := NULL;
  IF ObjectType IN (2, 3) THEN
    IF NOT EXISTS (SELECT 1 FROM customerlocation l
                   WHERE (ObjectType = 2 AND l.CustomerID = id) OR (ObjectType = 3 AND l.CustomerLocationID = id))
       AND NOT EXISTS (SELECT 1 FROM customer c WHERE ObjectType = 2 AND c.CustomerID = id) THEN
      RetVal := 4;
      RETURN;
    END IF;
    SELECT count(DISTINCT t.Status), coalesce(max(t.Status), 1) INTO taskStates, highestStatus
      FROM task t
      INNER JOIN customercomputer c ON c.CustomerComputerID = t.CustomerComputerID
      INNER JOIN customerlocation l ON l.CustomerLocationID = c.CustomerLocationID
      WHERE (ObjectType = 2 AND l.CustomerID = id) OR (ObjectType = 3 AND l.CustomerLocationID = id);
    SELECT count(DISTINCT u.isActive), coalesce(max(u.isActive), 1) INTO userStates, highestActive
      FROM "user" u
      INNER JOIN vaultaccount a ON a.VaultAccountID = u.VaultAccountID
      INNER JOIN customerlocation l ON l.CustomerLocationID = a.CustomerLocationID
      WHERE (ObjectType = 2 AND l.CustomerID = id) OR (ObjectType = 3 AND l.CustomerLocationID = id);
    n := greatest(greatest(taskStates, 1), greatest(userStates, 1));
    IF n = 1 THEN
      RetVal := CASE WHEN highestStatus = highestActive THEN highestStatus
                     WHEN highestStatus = 2 AND highestActive = 1 THEN 2
                     ELSE 3 END;
    ELSIF n IN (2, 3) THEN
      RetVal := 3;
    ELSE
      RetVal := 4;
    END IF;
  ELSIF ObjectType = 4 THEN
    IF EXISTS (SELECT 1 FROM customercomputer c WHERE c.CustomerComputerID = id) THEN
      SELECT CASE count(DISTINCT t.Status) WHEN 0 THEN 1 WHEN 1 THEN max(t.Status) WHEN 2 THEN 3 WHEN 3 THEN 3
                                           ELSE 4 END
        INTO RetVal FROM task t WHERE t.CustomerComputerID = id;
    END IF;
  ELSIF ObjectType = 5 THEN
    SELECT t.Status INTO RetVal FROM task t WHERE t.TaskID = id;
  ELSIF ObjectType = 6 THEN
    SELECT CASE count(DISTINCT u.isActive) WHEN 0 THEN a.IsActive WHEN 1 THEN max(u.isActive) WHEN 2 THEN 3
                                           ELSE 4 END
      INTO RetVal
      FROM vaultaccount a LEFT JOIN "user" u ON u.VaultAccountID = a.VaultAccountID
      WHERE a.VaultAccountID = id GROUP BY a.VaultAccountID, a.IsActive;
  ELSIF ObjectType = 7 THEN
    SELECT u.isActive INTO RetVal FROM "user" u WHERE u.UserID = id;
  END IF;
  RetVal := coalesce(RetVal, 4);
END
$$;
