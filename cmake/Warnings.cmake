add_library(varnelle_warnings INTERFACE)
target_compile_options(varnelle_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    $<$<BOOL:${VARNELLE_WERROR}>:-Werror>)
