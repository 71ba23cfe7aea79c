/*
 * Supplies the commit that start-up logs and `oss-config --version` prints.
 */
#include "oss/version.h"
#include "oss/commit.h"

namespace oss {

// Returns a view, so OSS_COMMIT's text must outlive its callers.
std::string_view Commit() { return OSS_COMMIT; }

}  // namespace oss
