// CManager's lists: the list frame, the paging and the collections.

#include <map>

#include "account_component/account.h"
#include "account_component/billing_code.h"
#include "account_component/collection_impl.h"
#include "account_component/computer.h"
#include "account_component/customer.h"
#include "account_component/customer_collection.h"
#include "account_component/error_model.h"
#include "account_component/location.h"
#include "account_component/manager.h"
#include "account_component/manager_exception.h"
#include "account_component/object_type_names.h"
#include "account_component/object_update.h"
#include "account_component/process.h"
#include "account_component/process_control.h"
#include "account_component/replication_roles.h"
#include "account_component/safeset.h"
#include "account_component/task.h"
#include "account_component/user.h"
#include "account_component/vault_session.h"
#include "foundation/error.h"

namespace Tolvern {
namespace {

using Session = DIVA::DIVAInterface::DIVAInterface2;

// Given for both ways a safeset list can fail, so a client can tell the two apart by the text but
// not by the code.
constexpr HRESULT kSafesetListFailed = static_cast<HRESULT>(0x80040059u);
// The answer from TaskSafesetList that getSafesetList reports with its own text.
constexpr long kPendingRecovery = -99;

// A collection of class `cls` holding one new Item per record, filled by
// `fill` and keyed by `key`, handed to `out` as ICollection.
template <class Item, class Record, class Fill, class Key>
HRESULT giveCollection(const platform::ClassDescription& cls, const std::vector<Record>& records, Fill fill, Key key,
                       ICollection** out) {
  // The new collection and each new item start with one reference held by this function. add must
  // take its own, because the Release after it gives up ours. After QueryInterface the caller's
  // reference keeps the collection alive; if the query fails, the last Release destroys the
  // collection and its items.
  CCollectionImpl* collection = new CCollectionImpl(cls);
  for (const Record& record : records) {
    Item* item = new Item;
    fill(*item, record);
    collection->add(key(record), item);
    item->Release();
  }
  const HRESULT hr = collection->QueryInterface(IID_ICollection, reinterpret_cast<void**>(out));
  collection->Release();
  return hr;
}

// The common case: the item's fill takes the record alone; the key is its id.
template <class Item, class Record>
HRESULT giveCollection(const platform::ClassDescription& cls, const std::vector<Record>& records, ICollection** out) {
  // Needs a record with an id member and an item whose fill takes just the record. Lists that need
  // more, such as a code text or the replication types, call the general form with their own
  // lambdas.
  return giveCollection<Item>(
      cls, records, [](Item& item, const Record& record) { item.fill(record); },
      [](const Record& record) { return record.id; }, out);
}

}  // namespace

// The common frame of the lists that return an ICollection: it opens the session, runs the routine
// and turns a throw into an HRESULT with log lines. objectType and parentId serve only those log
// lines; the routine captures the parent id it queries with.
HRESULT CManager::runList(IDispatch* vaultInfo, int objectType, ULONG parentId,
                          const std::function<HRESULT(Session&)>& routine) {
  if (!vaultInfo) return pointerFailure();
  HRESULT result = S_OK;
  const HRESULT failed = runGuarded(
      [&] {
        auto session = openSession(vaultInfo);
        result = routine(*session);
      },
      [&](Failure& failure) {
        // The failure's own text comes first. The line naming the list is added only when the
        // object type has a name, so a type without one still logs its failure.
        std::vector<std::string> lines{failure.text};
        const std::string name = objectTypeName(objectType);
        if (!name.empty()) {
          lines.push_back(VaultUtilities::formatMessage("Request failed for %s list %d request...%s.", name.c_str(),
                                                        static_cast<int>(parentId), requestId_.c_str()));
        }
        writeFailureLines(lines);
      });
  // A throw leaves result at S_OK, so the guard's code has to win. When nothing was thrown, the
  // routine's own HRESULT is returned, for example a failed QueryInterface from giveCollection;
  // that case writes no failure lines.
  return FAILED(failed) ? failed : result;
}

// Has its own frame instead of runList because it hands back a VARIANT with a CCustomerCollection,
// and its failure line names no parent object.
HRESULT CManager::getCustomerList(IDispatch* vaultInfo, VARIANT* customers) {
  if (!vaultInfo || !customers) return pointerFailure();
  return runGuarded(
      [&] {
        auto session = openSession(vaultInfo);
        // This list goes on only while the vault answers exactly 1.
        const auto records = readPages<DIVA::DIVACustomer>([&](unsigned first, std::list<DIVA::DIVACustomer>* page) {
          // Turns the vault's answer into the sign that readPages works with: 1 becomes 0, while
          // 0, 2 or a negative answer becomes -1.
          return session->CustomerList(first, page) == 1 ? 0L : -1L;
        });
        CCustomerCollection* collection = new CCustomerCollection;
        for (const auto& record : records) {
          // As in giveCollection, the collection keeps its own reference to the customer, and the
          // Release below drops the one from creation.
          CCustomer* customer = new CCustomer;
          customer->fill(record);
          collection->add(customer);
          customer->Release();
        }
        // VariantInit does not free earlier content, so the caller must pass an empty VARIANT. It
        // is filled only once the collection is complete, so a throw before this point leaves it
        // untouched. There is no Release here, as the reference passes to the caller, who drops it
        // with VariantClear.
        VariantInit(customers);
        customers->vt = VT_DISPATCH;
        customers->pdispVal = collection;  // the collection's first reference
      },
      [&](Failure& failure) {
        writeFailureLines({failure.text, VaultUtilities::formatMessage("Request failed %s.", requestId_.c_str())});
      });
}

// Joins two paged reads: the customer's locations and the customer's codes. A location record
// holds just a billingId, so its code text is looked up in a map built first. With codes 7 and 9
// read, a location with billingId 7 gets the text of 7, and one with billingId 8 gets an empty
// string.
HRESULT CManager::getLocationList(IDispatch* vaultInfo, ULONG CustomerId, ICollection** locList) {
  return runList(vaultInfo, OTE_LOCATION, CustomerId, [&](Session& session) {
    const auto locations =
        readPages<DIVA::DIVACustomerLocation>([&](unsigned first, std::list<DIVA::DIVACustomerLocation>* page) {
          return session.CustomerLocationList(first, CustomerId, page);
        });
    std::map<std::uint32_t, std::string> codes;
    for (const auto& item :
         readPages<DIVA::DIVABillingItem>([&](unsigned first, std::list<DIVA::DIVABillingItem>*page) {
           return session.GetBillingByCustomer(first, CustomerId, page);
         })) {
      codes[item.billingId] = item.code;
    }
    return giveCollection<CLocation>(
        kClass_CLocationCollection, locations,
        [&](CLocation& location, const DIVA::DIVACustomerLocation& record) {
          // find is used rather than the map's index operator, which would add an empty entry for
          // each unknown id.
          const auto code = codes.find(record.billingId);
          location.fill(record, code == codes.end() ? std::string() : code->second);
        },
        [](const DIVA::DIVACustomerLocation& record) { return record.id; }, locList);
  });
}

HRESULT CManager::getAccountList(IDispatch* vaultInfo, ULONG LocationId, ICollection** acctList) {
  return runList(vaultInfo, OTE_ACCOUNT, LocationId, [&](Session& session) {
    const auto accounts = readPages<DIVA::DIVAAccount>([&](unsigned first, std::list<DIVA::DIVAAccount>* page) {
      return session.CustomerLocationAccountList(first, LocationId, page);
    });
    // Read once for the whole list and shared by each account's fill, which needs it beside the
    // record. getTaskList does the same for its tasks.
    const auto types = replicationTypes(session);
    return giveCollection<CAccount>(
        kClass_CAccountCollection, accounts,
        [&](CAccount& account, const DIVA::DIVAAccount& record) { account.fill(record, types); },
        [](const DIVA::DIVAAccount& record) { return record.id; }, acctList);
  });
}

HRESULT CManager::getUserList(IDispatch* vaultInfo, ULONG accountId, ICollection** userList) {
  return runList(vaultInfo, OTE_USER, accountId, [&](Session& session) {
    const auto users = readPages<DIVA::DIVAAccountUser>([&](unsigned first, std::list<DIVA::DIVAAccountUser>* page) {
      return session.AccountUserList(first, accountId, page);
    });
    // Users, like computers below, need nothing but their record, so the short form of
    // giveCollection is enough.
    return giveCollection<CUser>(kClass_CUserCollection, users, userList);
  });
}

HRESULT CManager::getComputerList(IDispatch* vaultInfo, ULONG LocationId, ICollection** computerList) {
  return runList(vaultInfo, OTE_COMPUTER, LocationId, [&](Session& session) {
    const auto computers =
        readPages<DIVA::DIVALocationComputer>([&](unsigned first, std::list<DIVA::DIVALocationComputer>* page) {
          return session.LocationComputerList(first, LocationId, page);
        });
    return giveCollection<CComputer>(kClass_CComputerCollection, computers, computerList);
  });
}

HRESULT CManager::getTaskList(IDispatch* vaultInfo, ULONG ComputerId, ICollection** taskList) {
  return runList(vaultInfo, OTE_TASK, ComputerId, [&](Session& session) {
    const auto tasks = readPages<DIVA::DIVAComputerTask>([&](unsigned first, std::list<DIVA::DIVAComputerTask>* page) {
      return session.ComputerTaskList(first, ComputerId, page);
    });
    const auto types = replicationTypes(session);
    return giveCollection<CTask>(
        kClass_CTaskCollection, tasks,
        [&](CTask& task, const DIVA::DIVAComputerTask& record) { task.fill(record, types); },
        [](const DIVA::DIVAComputerTask& record) { return record.id; }, taskList);
  });
}

// Stricter than the other lists: the page reader throws on a negative result instead of passing it
// to readPages. The exception leaves through readPages to runList's guard, so no collection is
// built and *safesetList stays unset. The items are keyed by SynchNum, not by an id.
HRESULT CManager::getSafesetList(IDispatch* vaultInfo, ULONG taskId, ICollection** safesetList) {
  return runList(vaultInfo, OTE_SAFESET, taskId, [&](Session& session) {
    // Any failing page fails the list: a part of a task's safesets reads as safesets lost.
    const auto safesets = readPages<DIVA::DIVATaskSafeset>([&](unsigned first, std::list<DIVA::DIVATaskSafeset>* page) {
      const long result = session.TaskSafesetList(first, taskId, page);
      // Must be tested before the general case, since -99 is negative too and would otherwise get
      // the plain text.
      if (result == kPendingRecovery) {
        throw ManagerException("Task has uncommitted transaction(s) and is pending recovery", kSafesetListFailed);
      }
      if (result < 0) throw ManagerException("Failed to get safeset list", kSafesetListFailed);
      return result;
    });
    return giveCollection<CSafeset>(
        kClass_CSafesetCollection, safesets,
        [](CSafeset& safeset, const DIVA::DIVATaskSafeset& record) { safeset.fill(record); },
        [](const DIVA::DIVATaskSafeset& record) { return record.SynchNum; }, safesetList);
  });
}

HRESULT CManager::getTaskPath(IDispatch* vaultInfo, ULONG taskId, ICollection** taskPath) {
  return runList(vaultInfo, OTE_TASKPATH, taskId, [&](Session& session) {
    std::list<std::string> paths;
    session.getTaskPath(taskId, paths);  // read only: what came is shown
    // Paths are bare strings without an id, so they are keyed by position. giveCollection asks for
    // a key once per record, in order, so three paths get the keys 1, 2 and 3.
    std::uint32_t counter = 0;
    return giveCollection<CTaskPath>(
        kClass_CTaskPathCollection, std::vector<std::string>(paths.begin(), paths.end()),
        [](CTaskPath& item, const std::string& path) { item.fill(path); },
        [&](const std::string&) { return ++counter; }, taskPath);
  });
}

// Reads the same pages as the code lookup in getLocationList, but gives each code as an item of
// its own, keyed by billingId.
HRESULT CManager::getBillingCodeList(IDispatch* vaultInfo, ULONG CustomerId, ICollection** codeList) {
  return runList(vaultInfo, OTE_BILLINGCODE, CustomerId, [&](Session& session) {
    const auto codes = readPages<DIVA::DIVABillingItem>([&](unsigned first, std::list<DIVA::DIVABillingItem>* page) {
      return session.GetBillingByCustomer(first, CustomerId, page);
    });
    return giveCollection<CBillingCode>(
        kClass_CBillingCodeCollection, codes,
        [](CBillingCode& code, const DIVA::DIVABillingItem& item) { code.fill(item); },
        [](const DIVA::DIVABillingItem& item) { return item.billingId; }, codeList);
  });
}

// Processes have no parent here, so 0 is passed as the parent id, and a failure is logged under
// the name of OTE_TASK. listedProcesses supplies the records, so no paging is done in this method.
HRESULT CManager::getProcessList(IDispatch* vaultInfo, ICollection** processList) {
  return runList(vaultInfo, OTE_TASK, 0, [&](Session& session) {
    return giveCollection<CProcess>(
        kClass_CProcessCollection, listedProcesses(session),
        [](CProcess& process, const DIVA::DIVAProcessProgressInfo& record) { process.fill(record); },
        [](const DIVA::DIVAProcessProgressInfo& record) { return record.processId; }, processList);
  });
}

}  // namespace Tolvern
