# Writes the bytes of IN as a C++ source OUT defining
# `std::string_view NAMESPACE::FUNCTION()`, including HEADER.
# -DIN -DOUT -DHEADER -DNAMESPACE -DFUNCTION.
include(${CMAKE_CURRENT_LIST_DIR}/byte_array.cmake)
file(SIZE "${IN}" size)
tolvane_byte_array("${IN}" bytes)
file(WRITE "${OUT}" "// Generated from ${IN} by cmake/embed.cmake.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
constexpr char kBytes[] = {
    ${bytes}'\\0'};
}  // namespace

std::string_view ${FUNCTION}() { return std::string_view(kBytes, ${size}); }

}  // namespace ${NAMESPACE}
")
