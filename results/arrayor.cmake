# The MAT-file converter.
add_executable(arrayor results/arrayor.cpp results/matfile.cpp results/basename.cpp)
target_link_libraries(arrayor PRIVATE results_core)
