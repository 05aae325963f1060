#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace velmor {

// The identity of the code of this build of the library: the first 16 bytes of SHA-256 over its sources (every ".h"
// and ".cpp" file of its layers, by path and contents; cmake/library_digest.cmake says how), computed by the build
// whenever one of them changes, so that builds of different sources never share it and nobody has to remember to
// change it. What this build writes for itself to read again (a data root's index) carries it.
inline constexpr std::size_t kBuildDigestBytes = 16;
extern const std::array<std::uint8_t, kBuildDigestBytes> kLibraryBuildDigest;

}  // namespace velmor
