# Numerics: results must be bit for bit the same across compilers and
# optimisation levels, so no contraction into fused multiply-adds anywhere.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-ffp-contract=off)
endif()

if(KINFIT_SANITIZE)
  add_compile_options(-fsanitize=${KINFIT_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KINFIT_SANITIZE})
endif()

# Warnings for the project's own targets, never passed on to users.
add_library(kinfit_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(kinfit_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Wdouble-promotion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align $<$<CXX_COMPILER_ID:Clang>:-Wno-sign-conversion>
    $<$<BOOL:${KINFIT_WERROR}>:-Werror>)
endif()
option(KINFIT_WERROR "Treat warnings as errors" OFF)
