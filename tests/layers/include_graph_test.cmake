# The include graph check against a small tree with one include of each kind it must refuse
# beside includes it must let through (fixture/): it fails, and names exactly the refused ones
# (fixture/expected.txt), each with its file and line.
#
#   cmake -DCHECK=<include_graph.cmake> -DFIXTURE=<fixture directory> -P include_graph_test.cmake
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${FIXTURE} -P "${CHECK}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with includes against the layer order:\n${output}")
endif()
string(REGEX MATCHALL "[^\n]+: #include [^\n]+" found "${errors}")
file(STRINGS "${FIXTURE}/expected.txt" expected)
if(NOT found STREQUAL expected)
  string(REPLACE ";" "\n" found "${found}")
  string(REPLACE ";" "\n" expected "${expected}")
  message(FATAL_ERROR "the check named\n${found}\nin place of\n${expected}\n(all it wrote:\n${errors})")
endif()
