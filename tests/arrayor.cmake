# Tests of the MAT-file converter: the record writer and Basename on their
# own, and arrayor end to end.  MAT-files are read back with SciPy through
# tests/matcheck.py (Debian's /usr/bin/python3 with python3-scipy).
results_test(test_matfile
  ${CMAKE_CURRENT_SOURCE_DIR}/test_matfile.cpp
  ${PROJECT_SOURCE_DIR}/results/matfile.cpp
  ${PROJECT_SOURCE_DIR}/results/basename.cpp)
results_test(test_arrayor ${CMAKE_CURRENT_SOURCE_DIR}/test_arrayor.cpp)
