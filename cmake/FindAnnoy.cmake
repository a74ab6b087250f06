# Finds the header-only Annoy index (annoylib.h, kissrandom.h) as Debian's
# r-cran-rcppannoy ships it, either installed or unpacked by scripts/setup.sh.
# Defines Annoy::Annoy.
#
# The library reaches into that header's internals (listed, with the package
# version, in tessel/src/index/annoy_internals.hpp), so the header found must have
# exactly that shape: cmake/annoy_shape_check.cpp, which touches each of them,
# is compiled here, and a header of another shape (for example upstream
# Annoy's namespaced one under /usr/include/annoy) stops the configure step.
find_path(Annoy_INCLUDE_DIR annoylib.h
  HINTS ${Annoy_ROOT} $ENV{Annoy_ROOT}
  PATHS
    "${PROJECT_SOURCE_DIR}/.deps/rcppannoy/usr/lib/R/site-library/RcppAnnoy/include"
    /usr/lib/R/site-library/RcppAnnoy/include
    /usr/local/lib/R/site-library/RcppAnnoy/include
    /usr/include/annoy
  PATH_SUFFIXES include)

if(Annoy_INCLUDE_DIR AND NOT Annoy_SHAPE_CHECKED_FOR STREQUAL Annoy_INCLUDE_DIR)
  try_compile(Annoy_SHAPE_OK "${CMAKE_BINARY_DIR}/annoy_shape_check"
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/annoy_shape_check.cpp" "${PROJECT_SOURCE_DIR}/tessel/src/system/huge_pages.cpp"
            "${PROJECT_SOURCE_DIR}/tessel/src/system/tuning.cpp"
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${Annoy_INCLUDE_DIR};${PROJECT_SOURCE_DIR}/tessel/src;${PROJECT_SOURCE_DIR}/tessel/include"
    CXX_STANDARD 20
    CXX_STANDARD_REQUIRED ON
    OUTPUT_VARIABLE Annoy_SHAPE_OUTPUT)
  if(NOT Annoy_SHAPE_OK)
    unset(Annoy_SHAPE_OK CACHE)
    message(FATAL_ERROR
      "The Annoy header found in ${Annoy_INCLUDE_DIR} is not the one this library is written against.\n"
      "Tessel needs annoylib.h and kissrandom.h exactly as Debian's r-cran-rcppannoy ships them "
      "(un-namespaced, with the internals listed in tessel/src/index/annoy_internals.hpp); upstream Annoy's "
      "own header (namespace Annoy, e.g. /usr/include/annoy) has another shape.\n"
      "Run scripts/setup.sh (it unpacks r-cran-rcppannoy into .deps/), or point Annoy_ROOT or "
      "Annoy_INCLUDE_DIR at RcppAnnoy's include folder.\n"
      "Compiler output of the check (cmake/annoy_shape_check.cpp):\n${Annoy_SHAPE_OUTPUT}")
  endif()
  set(Annoy_SHAPE_CHECKED_FOR "${Annoy_INCLUDE_DIR}" CACHE INTERNAL "Annoy header folder that passed the shape check")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Annoy REQUIRED_VARS Annoy_INCLUDE_DIR)
if(Annoy_FOUND AND NOT TARGET Annoy::Annoy)
  add_library(Annoy::Annoy INTERFACE IMPORTED)
  set_target_properties(Annoy::Annoy PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${Annoy_INCLUDE_DIR}")
endif()
