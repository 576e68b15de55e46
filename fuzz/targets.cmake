# libFuzzer targets over the request path, the JSON decoder and the webhook
# signature check. They are not part of the normal build: scripts/fuzz
# configures the source tree with clang and
#   -DCMAKE_PROJECT_tolvane_INCLUDE=<this file> -DTOLVANE_ONLY_UNIT=ON
# so that this file runs inside the top-level project right after project():
# the layer libraries are then built exactly as the main build defines them,
# only instrumented, and the fuzz executables are added once the layers exist.
# (A separate project that add_subdirectory()s the tree would not do: the
# layers find their sources relative to CMAKE_SOURCE_DIR.)

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz targets need clang with libFuzzer (scripts/fuzz picks it)")
endif()

set(TOLVANE_FUZZ_SANITIZERS "address,undefined")

# Every library of the tree gets coverage instrumentation and the sanitizers;
# undefined behaviour aborts so that the fuzzer keeps the input. The tree's
# warning set is tuned for g++: clang does not know all of it.
add_compile_options(-fsanitize=fuzzer-no-link,${TOLVANE_FUZZ_SANITIZERS}
                    -fno-sanitize-recover=undefined -fno-omit-frame-pointer
                    -Wno-unknown-warning-option)

function(tolvane_fuzz_target name)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  add_executable(${name} ${TOLVANE_FUZZ_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,${TOLVANE_FUZZ_SANITIZERS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

set(TOLVANE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# Runs at the end of the top-level CMakeLists.txt, when the layers are defined.
function(tolvane_add_fuzz_targets)
  tolvane_fuzz_target(json_decoder_fuzz DEPS domain)
  tolvane_fuzz_target(request_fuzz DEPS http service store_memory platform domain)
  tolvane_fuzz_target(signature_fuzz DEPS http store_memory domain)
endfunction()

cmake_language(DEFER CALL tolvane_add_fuzz_targets)
