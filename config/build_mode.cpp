// The build mode of one binary; compiled once per binary with its own value.
#include "config/settings.h"

namespace config {
extern const std::string_view Mode = TARNVEL_MODE_VALUE;
}
