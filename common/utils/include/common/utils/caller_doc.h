#pragma once

// How the API description tells clients the ways GetUserInfo finds a caller.

#include <string>
#include <vector>

#include "platform/record/record.h"

namespace common::utils {

struct CallerDoc {
  platform::record::Json schemes;   // name -> OpenAPI Security Scheme Object
  std::vector<std::string> any_of;  // the schemes' names: any one identifies the caller
  std::string form_field;           // a multipart form field that carries the login token
  platform::record::Json form_field_schema;
};

// The sources of GetUserInfo, in the description's terms.
const CallerDoc& DescribeCaller();

}  // namespace common::utils
