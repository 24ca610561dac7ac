# Checks the dynamic symbol table of libbinder_ndk.so against the version
# script: every call that the script lists is exported with its version node
# as default (name@@NODE), and nothing else of ours is exported.
#
#   cmake -DNM=<nm> -DLIBRARY=<libbinder_ndk.so> -DMAP=<libbinder_ndk.map.txt> -P check_exports.cmake

file(READ "${MAP}" map)
# The script's own ";" would split CMake lists.
string(REPLACE ";" " " map "${map}")
set(expected "")
# Each "NODE { global: a; b; ... }" block; its names carry that node.
string(REGEX MATCHALL "[A-Z0-9_]+[ \t\r\n]*{[^}]*}" blocks "${map}")
foreach(block IN LISTS blocks)
  string(REGEX MATCH "^[A-Z0-9_]+" node "${block}")
  string(REGEX REPLACE "#[^\n]*" "" block "${block}")
  string(REGEX MATCH "global:([^}]*)" global "${block}")
  string(REGEX REPLACE "local:.*" "" names "${CMAKE_MATCH_1}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" names "${names}")
  foreach(name IN LISTS names)
    list(APPEND expected "${name}@@${node}")
  endforeach()
endforeach()
list(LENGTH expected count)
if(count EQUAL 0)
  message(FATAL_ERROR "no exported calls found in ${MAP}")
endif()

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE output RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${output}")
set(exported "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; the version nodes themselves are type A.
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
    if(NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND exported "${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()

set(missing ${expected})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  list(JOIN missing "\n  " missingText)
  list(JOIN extra "\n  " extraText)
  message(FATAL_ERROR "exports of ${LIBRARY} differ from ${MAP}\n"
                      "missing:\n  ${missingText}\nunexpected:\n  ${extraText}")
endif()
message(STATUS "${count} calls exported as listed")
