// The file storage service's entry point. Everything else lives in the oss_service library, which the
// service's tests link too.

#include "oss/main/run.h"

int main() { return oss::Run(); }
