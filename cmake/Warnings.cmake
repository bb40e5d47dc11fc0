add_library(varnelle_warnings INTERFACE)
target_compile_options(varnelle_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    $<$<BOOL:${VARNELLE_WERROR}>:-Werror>)

# GCC 12 reports std::string concatenations that it has inlined at -O3 as overlapping copies
# (-Wrestrict, GCC bug 105329, fixed in later releases): a false positive in the standard
# library's own code, so the warning is off for that compiler only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(varnelle_warnings INTERFACE -Wno-restrict)
endif()
