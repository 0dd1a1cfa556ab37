// Recording of what the service answered and posted during the end-to-end tests, for the check
// that the API description in docs/ matches it. Active only when MX_API_RECORD_DIR names a
// folder; each test process appends JSON lines to files of its own there.
#pragma once

#include <string>
#include <vector>

#include "tests/support/event_sink.h"

namespace mx::test {

// One answer of the service: {"method", "path" (without the query), "status", "body"}.
void recordAnswer(const std::string& method, const std::string& path, int status,
                  const std::string& body);
// The events an end-to-end test's sink received: {"body"} each.
void recordEvents(const std::vector<ReceivedEvent>& events);

}  // namespace mx::test
