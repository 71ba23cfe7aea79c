// The records' JSON forms as the key-value store, the responses and the description rely on them.
#include <gtest/gtest.h>

#include "oss/model/dto/file.h"
#include "oss/model/entity/file.h"
#include "platform/record/record.h"

namespace {

namespace record = platform::record;

TEST(Records, FileRowCarriesItsIdAsText) {
  oss::entity::File row;
  row.SQLBaseDO.Id = 9007199254740993;  // beyond a double's exact range
  row.SQLBaseDO.TenantId = 12;
  row.FileURL = "/2024-03-05/x.pdf";
  row.FileSize = 5;
  const auto json = record::Encode(row);
  // The id is 2^53 + 1, which a double rounds to 9007199254740992; as text it survives readers
  // that hold numbers as doubles.
  EXPECT_EQ(json["id"], "9007199254740993");
  EXPECT_EQ(json["tenantId"], 12);
  EXPECT_EQ(json["fileURL"], "/2024-03-05/x.pdf");
  EXPECT_EQ(json["fileSize"], 5);
}

TEST(Records, UsageValueMembersInOrder) {
  oss::dto::UpdateUsedOssReq usage{
      .TenantId = 7, .UsedOssSize = 1024, .TotalOssSize = 1048576, .Creator = "alice", .Updater = "alice"};
  // Comparing the dumped text rather than parsed values pins the order and spelling of the
  // members.
  EXPECT_EQ(record::Encode(usage).dump(),
            R"({"tenantId":7,"usedOssSize":1024,"totalOssSize":1048576,"creator":"alice","updater":"alice"})");
  oss::dto::UpdateUsedOssReq back;
  // Decode's result tests true on failure; ASSERT then ends the test before a partly filled record
  // is read.
  ASSERT_FALSE(record::Decode(record::Encode(usage), back, ""));
  EXPECT_EQ(back.TenantId, 7u);
  EXPECT_EQ(back.TotalOssSize, 1048576);
}

TEST(Records, ResponseMembersInOrderWithDescriptions) {
  oss::dto::UploadFileRes res{.FileURL = "/d/k.gz", .FileSize = 3, .FileName = "photo.tar.gz", .FileFormat = "gz"};
  // fileAddressPrefix is not set above, yet it is written as an empty string instead of being left
  // out.
  EXPECT_EQ(record::Encode(res).dump(),
            R"({"fileURL":"/d/k.gz","fileSize":3,"fileName":"photo.tar.gz","fileFormat":"gz","fileAddressPrefix":""})");
  const auto schema = record::SchemaOf<oss::dto::UploadFileRes>();
  EXPECT_EQ(schema["properties"]["fileURL"]["description"], "上传地址");
  EXPECT_EQ(schema["properties"]["fileSize"]["description"], "文件大小");
  EXPECT_EQ(schema["properties"]["fileName"]["description"], "文件名称");
  EXPECT_EQ(schema["properties"]["fileFormat"]["description"], "文件格式");
  // A member without a description gets no such key at all, not an empty one.
  EXPECT_FALSE(schema["properties"]["fileAddressPrefix"].contains("description"));
}

TEST(Records, ColumnNames) {
  // Comes before the first read of a column accessor, and is called here so that the test does not
  // depend on another having run.
  oss::entity::InitColumns();
  const auto& col = oss::entity::TenantOssTotalCol();
  EXPECT_EQ(col.TenantId, "tenant_id");
  EXPECT_EQ(col.Id, "id");
  EXPECT_EQ(col.DeletedAt, "deleted_at");
  EXPECT_EQ(oss::entity::FileCol().CreatedAt, "created_at");
}

}  // namespace
