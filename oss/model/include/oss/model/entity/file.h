#pragma once

// The table rows of the service and their column-name records.

#include <cstdint>
#include <string>

#include "common/beans/module_tenant.h"

namespace oss::entity {

// One stored object, table "file". FileURL is the object key, which begins with "/".
struct File {
  common::beans::SQLBaseDO SQLBaseDO;
  std::string FileURL;
  std::int64_t FileSize = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v.Embed(self.SQLBaseDO);
    v.Field(self.FileURL, {.json = "fileURL", .column = "file_url"});
    v.Field(self.FileSize, {.json = "fileSize", .column = "file_size"});
  }
};

// One tenant's storage usage, table "tenant_oss_total"; both sizes in bytes.
struct TenantOssTotal {
  common::beans::SQLBaseDO SQLBaseDO;
  std::int64_t UsedOssSize = 0;
  std::int64_t TotalOssSize = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v.Embed(self.SQLBaseDO);
    v.Field(self.UsedOssSize, {.json = "usedOssSize", .column = "used_oss_size"});
    v.Field(self.TotalOssSize, {.json = "totalOssSize", .column = "total_oss_size"});
  }
};

inline constexpr std::string_view kFileTable = "file";
inline constexpr std::string_view kTenantOssTotalTable = "tenant_oss_total";

// The column-name records of the two rows, filled once by InitColumns (the entry point's first step)
// and only read afterwards.
void InitColumns();
const common::beans::SQLBaseCol& FileCol();
const common::beans::SQLBaseCol& TenantOssTotalCol();

}  // namespace oss::entity
