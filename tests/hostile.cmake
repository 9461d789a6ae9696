# Hostile input end to end: both programs on every cut of fixture files and
# on a table of damaged headers, under a timeout and a memory limit.  The
# sanitizers cannot run under an address-space limit, so a sanitizer build
# keeps the cases and drops only the limit.
results_test(test_hostile ${CMAKE_CURRENT_SOURCE_DIR}/test_hostile.cpp)
if(RESULTS_SANITIZE)
  target_compile_definitions(test_hostile PRIVATE RESULTS_SANITIZE=1)
endif()
