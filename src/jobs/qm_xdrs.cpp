/*
 * Translates the queue manager's records to and from XDR streams and maps priorities to texts. One
 * filter serves both directions: the stream's x_op decides whether a field is written or read. The
 * order of calls in a filter is the wire format, so swapping two of them breaks the exchange with
 * the other side. A chain stops at the first field that fails and returns 0, and fields decoded
 * before that keep their new values. Lists of variable length share one template, while the fixed
 * page has a loop of its own.
 */
#include "jobs/qm_interface.h"

#include "foundation/checked_cast.h"

namespace QmInterface {

const char QUEUE_LIST_SEPARATOR_CH = '|';
const char* const QUEUE_LIST_SEPARATOR_STR = "|";

// The position in the table is the priority number, so the order matters to both conversions
// below.
const char* const QueueItem::stringValues[4] = {"LOW", "NORMAL", "HIGH", "REAL-TIME"};

std::string QueueItem::convertPriorityToString(std::uint32_t priority) {
  // The range check keeps the index inside the table: 3 gives "REAL-TIME", while 4 falls back to
  // entry 0, "LOW".
  return stringValues[priority >= 1 && priority <= 3 ? priority : 0];
}

std::uint32_t QueueItem::convertStringToPriority(const std::string& text) {
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (text == stringValues[i]) return i;
  }
  // An unknown text gets the same 0 as "LOW", so a caller cannot tell the two apart.
  return 0;
}

namespace {

int u32(xdr* x, std::uint32_t* v) { return xdr_u_int(x, v); }
int text(xdr* x, std::string* v) { return xdr_std_string(x, v); }

// A list's count, narrowed on encoding; on decoding it must leave room
// for that many elements of at least `minimumElement` bytes each.
template <typename List, typename Filter>
int list(xdr* x, List* value, std::uint64_t minimumElement, Filter element) {
  switch (x->x_op) {
    case XDR_ENCODE: {
      std::uint32_t count = checkedCast<std::uint32_t>(value->size(), __LINE__, "..\\Source\\QmInterface\\XDRs");
      if (!u32(x, &count)) return 0;
      for (auto& item : *value) {
        if (!element(x, &item)) return 0;
      }
      return 1;
    }
    case XDR_DECODE: {
      std::uint32_t count;
      if (!u32(x, &count)) return 0;
      // The product is formed in 64 bits, so a large count cannot wrap to a small one: 0xFFFFFFFF
      // elements of 14 bytes ask for 60129542130 bytes and are refused.
      if (xdrmem_overflows(x, count * minimumElement)) return 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        // A fresh item for each round keeps old values out. If an element fails, those already
        // appended stay in the list.
        typename List::value_type item;
        if (!element(x, &item)) return 0;
        value->push_back(std::move(item));
      }
      return 1;
    }
    // Nothing to release: the containers own their memory.
    case XDR_FREE: return 1;
  }
  return 0;
}

}  // namespace

// Sends the low word first, unlike XDR's own 64-bit type, which starts with the high one:
// 0x100000002 travels as 2, then 1.
int xdr_UINT64(xdr* x, std::uint64_t* value) {
  std::uint32_t low = static_cast<std::uint32_t>(*value);
  std::uint32_t high = static_cast<std::uint32_t>(*value >> 32);
  if (!u32(x, &low) || !u32(x, &high)) return 0;
  if (x->x_op == XDR_DECODE) *value = (static_cast<std::uint64_t>(high) << 32) | low;
  return 1;
}

int xdr_QueueJobRequest(xdr* x, QueueJobRequest* v) {
  return u32(x, &v->priority) && u32(x, &v->queueId) && text(x, &v->command) && u32(x, &v->processId) &&
         u32(x, &v->threadId);
}

int xdr_QueueParams(xdr* x, QueueParams* v) {
  return u32(x, &v->id) && u32(x, &v->value) && text(x, &v->name) && xdr_u_char(x, &v->flag1) &&
         xdr_u_char(x, &v->flag2);
}

int xdr_CreateQueueRequest(xdr* x, CreateQueueRequest* v) {
  return u32(x, &v->value) && text(x, &v->name) && xdr_u_char(x, &v->flag1) && xdr_u_char(x, &v->flag2);
}

int xdr_QueueItem(xdr* x, QueueItem* v) {
  return xdr_UINT64(x, &v->first) && xdr_UINT64(x, &v->second) && u32(x, &v->word1) && u32(x, &v->word2) &&
         text(x, &v->command) && u32(x, &v->word3) && u32(x, &v->word4) && u32(x, &v->word5);
}

int xdr_PartialListOfQueueItems(xdr* x, PartialListOfQueueItems* v) {
  if (!xdr_int(x, &v->count)) return 0;
  // The page holds ten items; a longer one is refused, not written past.
  if (v->count > PartialListOfQueueItems::kCapacity) {
    // Only a decoded count is reset; on encoding the record is the caller's and stays as it was.
    if (x->x_op == XDR_DECODE) v->count = 0;
    return 0;
  }
  for (std::int32_t i = 0; i < v->count; ++i) {
    if (!xdr_QueueItem(x, &v->items[i])) return 0;
  }
  return 1;
}

int xdr_JobStatus(xdr* x, JobStatus* v) {
  return text(x, &v->command) && u32(x, &v->taskId) && text(x, &v->logFile);
}

int xdr_Ui32AndUi32(xdr* x, Ui32AndUi32* v) { return u32(x, &v->first) && u32(x, &v->second); }

int xdr_Ui32AndUi64(xdr* x, Ui32AndUi64* v) { return u32(x, &v->first) && xdr_UINT64(x, &v->second); }

int xdr_Ui32AndUi64AndUi64(xdr* x, Ui32AndUi64AndUi64* v) {
  return u32(x, &v->first) && xdr_UINT64(x, &v->second) && xdr_UINT64(x, &v->third);
}

int xdr_QueueItemAndUi32(xdr* x, QueueItemAndUi32* v) { return xdr_QueueItem(x, &v->item) && u32(x, &v->value); }

int xdr_StringAndUi32(xdr* x, StringAndUi32* v) { return text(x, &v->text) && u32(x, &v->value); }

int xdr_Ui32AndI32AndString(xdr* x, Ui32AndI32AndString* v) {
  return u32(x, &v->first) && xdr_int(x, &v->second) && text(x, &v->text);
}

int xdr_PartialListOfQueueItemsAndUi32(xdr* x, PartialListOfQueueItemsAndUi32* v) {
  return xdr_PartialListOfQueueItems(x, &v->page) && u32(x, &v->value);
}

int xdr_ListOfStringAndUi32(xdr* x, ListOfStringAndUi32* v) {
  // 4 bytes is the least a text can take: its length word with nothing behind it.
  return list(x, &v->texts, 4, text) && u32(x, &v->value);
}

// 14 bytes is a queue with an empty name: id, value and name length at 4 each, plus two flag
// bytes.
int xdr_ListOfQueueParams(xdr* x, ListOfQueueParams* v) { return list(x, &v->params, 14, xdr_QueueParams); }

int xdr_ListOfQueueParamsAndUi32(xdr* x, ListOfQueueParamsAndUi32* v) {
  return list(x, &v->params, 14, xdr_QueueParams) && u32(x, &v->value);
}

int xdr_ListOfJobStatusAndUi32(xdr* x, ListOfJobStatusAndUi32* v) {
  // 12 bytes is a status with two empty texts: two length words and the task id.
  return list(x, &v->statuses, 12, xdr_JobStatus) && u32(x, &v->value);
}

}  // namespace QmInterface
