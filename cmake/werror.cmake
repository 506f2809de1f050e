# CI turns warnings into errors (TAVREL_WERROR=ON in its environment or on
# the command line); a user's newer compiler must not stop the build.
if(DEFINED ENV{TAVREL_WERROR})
  set(TAVREL_WERROR_DEFAULT $ENV{TAVREL_WERROR})
else()
  set(TAVREL_WERROR_DEFAULT OFF)
endif()
option(TAVREL_WERROR "Treat warnings as errors" ${TAVREL_WERROR_DEFAULT})
if(TAVREL_WERROR)
  add_compile_options(-Werror)
endif()
