# The fuzz build: clang with libFuzzer's coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer in every library, so that the fuzz targets in
# fuzz/ see the project's own code instrumented. GCC has no libFuzzer.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "NUVRA_FUZZ needs clang 16 or newer (clang++-16), not "
                      "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -O1)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 offers std::expected only when __cpp_concepts >= 202002L;
# clang 16 implements what <expected> uses but still reports 201907L.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                    $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
