# Writes OUTPUT, the C++ source that defines kLibraryBuildDigest (src/runtime/build_digest.h): the first 16 bytes of
# SHA-256 over a list of the library's sources, every file of SOURCE_DIR/src/LAYER (LAYERS: comma-separated) whose
# name ends in ".h" or ".cpp", one line a file in byte order of its path relative to SOURCE_DIR, as sha256sum prints
# them: the SHA-256 of its contents in hex, two spaces, the path, a newline. A link that leads to no file (such as
# an editor's lock link .#name.h) is left out. From the source tree, the same list is
#   LC_ALL=C find -L src/time src/sources ... -type f \( -name '*.h' -o -name '*.cpp' \) |
#     LC_ALL=C sort | xargs sha256sum
# The build runs this at every build; OUTPUT is written only when the digest changes.
#   cmake -DSOURCE_DIR=DIR -DLAYERS=time,sources,... -DOUTPUT=FILE -P cmake/library_digest.cmake
if(NOT SOURCE_DIR OR NOT LAYERS OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=DIR -DLAYERS=a,b,... -DOUTPUT=FILE -P library_digest.cmake")
endif()
string(REPLACE "," ";" layers "${LAYERS}")
set(patterns "")
foreach(layer IN LISTS layers)
  list(APPEND patterns "${SOURCE_DIR}/src/${layer}/*.h" "${SOURCE_DIR}/src/${layer}/*.cpp")
endforeach()
file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" ${patterns})
list(SORT files)
set(manifest "")
set(count 0)
foreach(file IN LISTS files)
  if(EXISTS "${SOURCE_DIR}/${file}")
    file(SHA256 "${SOURCE_DIR}/${file}" contents)
    string(APPEND manifest "${contents}  ${file}\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
string(SHA256 digest "${manifest}")

set(bytes "")
foreach(at RANGE 0 30 2)
  string(SUBSTRING "${digest}" ${at} 2 byte)
  list(APPEND bytes "0x${byte}")
endforeach()
list(JOIN bytes ", " bytes)
set(text "// Written by cmake/library_digest.cmake when the library was built, from its ${count} source files.
#include \"runtime/build_digest.h\"

namespace velmor {

const std::array<std::uint8_t, kBuildDigestBytes> kLibraryBuildDigest = {${bytes}};

}  // namespace velmor
")
set(previous "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
