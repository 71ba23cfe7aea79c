#pragma once

#include <string>

namespace oss::entity {

// The object-store settings, one per process, read from the section "minio".
struct IoConfig {
  std::string Endpoint;   // minio.endpoint: host and port
  std::string AccessKey;  // minio.accessKey
  std::string SecretKey;  // minio.secretKey
  bool Secure = false;    // minio.secure: HTTPS with certificate checks
  std::string Region;     // minio.region: for signing and for new buckets
};

}  // namespace oss::entity
