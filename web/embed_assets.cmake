# Writes a C++ source that holds the files of a directory as bytes, with the
# content type and a strong ETag (the SHA-256 of the bytes) of each, computed
# here, at build time, so that the binary serves them without reading a file.
#
#   cmake -DASSET_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_assets.cmake
#
# The source defines tolvane::http::console::kAssets and kAssetCount as
# internal/http/console_assets.h declares them. Files whose extension has no
# content type below stop the build, as do hidden files: what ships is what
# this list knows.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/byte_array.cmake)

if(NOT ASSET_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed_assets.cmake: ASSET_DIR and OUTPUT are required")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ASSET_DIR} ${ASSET_DIR}/*)
list(SORT files)

set(data "")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  get_filename_component(base ${name} NAME)
  if(base MATCHES "^\\.")
    message(FATAL_ERROR "embed_assets.cmake: hidden file ${name} in ${ASSET_DIR}")
  endif()
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.(js|mjs)$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml; charset=utf-8")
  elseif(name MATCHES "\\.json$")
    set(type "application/json; charset=utf-8")
  elseif(name MATCHES "\\.txt$")
    set(type "text/plain; charset=utf-8")
  else()
    message(FATAL_ERROR "embed_assets.cmake: no content type for ${name}")
  endif()
  if(name MATCHES "[\"\\\\]")
    message(FATAL_ERROR "embed_assets.cmake: unusable file name ${name}")
  endif()

  set(path ${ASSET_DIR}/${name})
  file(SHA256 ${path} hash)
  file(SIZE ${path} size)
  tolvane_byte_array(${path} chars)
  # 16 characters to a line.
  string(REPEAT "'[^']*'," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " chars "${chars}")
  string(APPEND data "// ${name}: ${size} bytes\nconstexpr char kData${index}[] = {\n    ${chars}'\\0'};\n")
  string(APPEND table
         "    {\"${name}\", \"${type}\", \"\\\"${hash}\\\"\", std::string_view(kData${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  message(FATAL_ERROR "embed_assets.cmake: no files in ${ASSET_DIR}")
endif()

set(content "// The console's files as bytes, with their content types and ETags.
// Generated at build time by web/embed_assets.cmake from web/console; do not edit.
#include <cstddef>
#include <string_view>

#include \"internal/http/console_assets.h\"

namespace tolvane::http::console {
namespace {

${data}
}  // namespace

const Asset kAssets[] = {
${table}};
const size_t kAssetCount = ${index};

}  // namespace tolvane::http::console
")

file(WRITE ${OUTPUT} "${content}")
