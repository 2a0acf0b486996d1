/*
 * Builds a task's log text, with the id in unsigned decimal.
 */
#include "database/task_data_object.h"

namespace DataObjects {

std::string TaskDataObject::toLogString() const {
  return name + " (" + guid + ", #" + std::to_string(id) + ") ";
}

}  // namespace DataObjects
