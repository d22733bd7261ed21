cmake_minimum_required(VERSION 3.20)
# Fails unless the DLL imports from exactly KERNEL32.dll and msvcrt.dll and
# exports, by name, exactly the fitting functions the build defines.
#   cmake -DOBJDUMP=... -DLIBRARY=kinfit.dll -DEXPECTED=a,b,c -P check_dll_exports.cmake
# With -DEXPECTED_FILE=kinfit-exports.txt (one name a line) instead of
# EXPECTED, the list is read from that file.
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${LIBRARY}")
endif()
if(DEFINED EXPECTED_FILE)
  file(STRINGS ${EXPECTED_FILE} expected)
else()
  string(REPLACE "," ";" expected "${EXPECTED}")
endif()

# Imported DLLs: one "DLL Name:" line each in the import tables.
string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${listing}")
set(imports "")
foreach(line IN LISTS import_lines)
  string(REGEX REPLACE "^DLL Name: " "" name "${line}")
  list(APPEND imports "${name}")
endforeach()
if(NOT imports STREQUAL "KERNEL32.dll;msvcrt.dll")
  message(FATAL_ERROR "imports ${imports}, expected exactly KERNEL32.dll;msvcrt.dll")
endif()

# Exports: every entry of the address table must have a name, and the names
# are those of the name pointer table.
string(REGEX MATCH "Export Address Table[ \t]+([0-9a-fA-F]+)\n[ \t]*\\[Name Pointer/Ordinal\\] Table[ \t]+([0-9a-fA-F]+)"
       counts "${listing}")
if(NOT counts)
  message(FATAL_ERROR "${LIBRARY} has no export table")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
  message(FATAL_ERROR "${CMAKE_MATCH_1} exports, of which ${CMAKE_MATCH_2} by name")
endif()
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(([ \t]+\\[[ 0-9]+\\] [^\n]+\n)*)" table
       "${listing}")
# (The names are taken without the bracketed index: a bracket in an element
# would upset CMake's list splitting.)
string(REGEX REPLACE "[ \t]+\\[[ 0-9]+\\] ([^\n]+)\n" "\\1;" exports "${CMAKE_MATCH_1}")
list(REMOVE_ITEM exports "")
list(SORT exports)
list(SORT expected)
if(NOT exports STREQUAL expected)
  message(FATAL_ERROR "exports ${exports}, expected exactly ${expected}")
endif()
list(LENGTH exports count)
message(STATUS "imports: ${imports}")
message(STATUS "exports: ${exports} (${count})")
