// Build settings of the program, fixed when it is built, and the path of the
// configuration file, fixed during start-up. Read-only once main() is running.
#pragma once
#include <string>
#include <string_view>

#include "build_settings.h"

namespace config {

inline constexpr std::string_view Version = TARNVEL_VERSION_TEXT;
// The build stamp keeps its trailing line feed; an empty stamp shows as 000000.
inline constexpr std::string_view Build =
    std::string_view(TARNVEL_BUILD_TEXT).empty() ? std::string_view("000000")
                                                 : std::string_view(TARNVEL_BUILD_TEXT);
inline constexpr std::string_view EtcDir = TARNVEL_ETC_DIR_TEXT;
inline constexpr std::string_view DataDir = TARNVEL_DATA_DIR_TEXT;
inline constexpr std::string_view PublicIPURL = TARNVEL_PUBLIC_IP_URL_TEXT;
inline constexpr std::string_view FontCSSURL = TARNVEL_FONT_CSS_URL_TEXT;
inline constexpr std::string_view FontFilesURL = TARNVEL_FONT_FILES_URL_TEXT;

// "prod", "dev", "test"...: each binary links its own value (config/build_mode.cpp).
extern const std::string_view Mode;

// Full path of the configuration file: EtcDir + "/tarnvel.json" until start-up
// moves it to DataDir in every mode but "prod".
extern std::string ConfigFile;

}  // namespace config
