# Finds the header-only Annoy index (annoylib.h, kissrandom.h) as Debian's
# r-cran-rcppannoy ships it, either installed or unpacked by scripts/setup.sh.
# Defines Annoy::Annoy.
find_path(Annoy_INCLUDE_DIR annoylib.h
  HINTS ${Annoy_ROOT} $ENV{Annoy_ROOT}
  PATHS
    "${PROJECT_SOURCE_DIR}/.deps/rcppannoy/usr/lib/R/site-library/RcppAnnoy/include"
    /usr/lib/R/site-library/RcppAnnoy/include
    /usr/local/lib/R/site-library/RcppAnnoy/include
    /usr/include/annoy
  PATH_SUFFIXES include)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Annoy REQUIRED_VARS Annoy_INCLUDE_DIR)
if(Annoy_FOUND AND NOT TARGET Annoy::Annoy)
  add_library(Annoy::Annoy INTERFACE IMPORTED)
  set_target_properties(Annoy::Annoy PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${Annoy_INCLUDE_DIR}")
endif()
