cmake_policy(SET CMP0057 NEW)
# Fails unless the dynamic symbols the library defines are exactly the
# fitting functions that exist.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(allowed FittingOfStandardModel FittingOfMasstransportModel FittingOfDissociationModel
            FittingOfBiExponentialModel FittingOfHeterogenousAnalyteModel)
set(found "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" symbol "${line}")
  string(REGEX REPLACE "@.*$" "" symbol "${symbol}")
  list(FIND allowed "${symbol}" index)
  if(index EQUAL -1)
    message(FATAL_ERROR "unexpected exported symbol: ${line}")
  endif()
  list(APPEND found "${symbol}")
endforeach()
foreach(required FittingOfStandardModel FittingOfMasstransportModel FittingOfDissociationModel
                 FittingOfBiExponentialModel FittingOfHeterogenousAnalyteModel)
  if(NOT "${required}" IN_LIST found)
    message(FATAL_ERROR "${required} is not exported")
  endif()
endforeach()
list(LENGTH found count)
message(STATUS "exported: ${found} (${count})")
