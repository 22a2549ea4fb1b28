#pragma once
// The program's title and version, as the version line and --version show them. The version
// comes from the build (CMakeLists.txt), which also stamps it on the Debian package.
namespace tvcr::app {

inline constexpr const char* kVersion = TVCR_VERSION;
inline constexpr const char* kTitle = "Tal Vessa Console Runner";

}  // namespace tvcr::app
