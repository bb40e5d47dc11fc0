add_library(varnelle_sanitizers INTERFACE)
if(VARNELLE_SANITIZE)
    target_compile_options(varnelle_sanitizers INTERFACE
        -fsanitize=${VARNELLE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(varnelle_sanitizers INTERFACE -fsanitize=${VARNELLE_SANITIZE})
endif()

# Every target of the project links this: warnings and sanitizers in one place.
add_library(varnelle_policy INTERFACE)
target_link_libraries(varnelle_policy INTERFACE varnelle_warnings varnelle_sanitizers)

# A fuzz build instruments every library for libFuzzer's coverage feedback; only the fuzz targets
# link the fuzzer itself.
if(VARNELLE_BUILD_FUZZ)
    target_compile_options(varnelle_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
endif()
