/*
 * Fills the two column-name records from BaseColumns exactly once under a shared flag; each getter
 * triggers that fill itself, so reading before InitColumns also works.
 */
#include "oss/model/entity/file.h"

#include <mutex>

namespace oss::entity {
namespace {

common::beans::SQLBaseCol fileCol;
common::beans::SQLBaseCol tenantOssTotalCol;
std::once_flag filled;

}  // namespace

void InitColumns() {
  std::call_once(filled, [] {
    fileCol = common::beans::BaseColumns();
    tenantOssTotalCol = common::beans::BaseColumns();
  });
}

const common::beans::SQLBaseCol& FileCol() {
  InitColumns();
  return fileCol;
}

const common::beans::SQLBaseCol& TenantOssTotalCol() {
  InitColumns();
  return tenantOssTotalCol;
}

}  // namespace oss::entity
