// The service's own journal, read on demand with journalctl for the log page.
#pragma once
#include <string>

namespace host {

// The latest 1024 journal entries of the service, newest first; empty (and
// logged) on error.
std::string WgLog();

}  // namespace host
