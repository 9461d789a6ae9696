# Tests of the library operations for the solver's side: byte code,
# rotations, the material law and the results-to-problem bridge.
results_test(test_code ${CMAKE_CURRENT_SOURCE_DIR}/test_code.cpp)
results_test(test_rotate ${CMAKE_CURRENT_SOURCE_DIR}/test_rotate.cpp)
results_test(test_tension ${CMAKE_CURRENT_SOURCE_DIR}/test_tension.cpp)
results_test(test_problem ${CMAKE_CURRENT_SOURCE_DIR}/test_problem.cpp)
