cmake_policy(SET CMP0057 NEW)
# Fails unless every dynamic symbol the model-curve library defines is one of
# its KinfitEval* functions (none of the fitting functions, no internals).
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(found "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" symbol "${line}")
  string(REGEX REPLACE "@.*$" "" symbol "${symbol}")
  if(NOT symbol MATCHES "^KinfitEval[A-Za-z]+$")
    message(FATAL_ERROR "unexpected exported symbol: ${line}")
  endif()
  list(APPEND found "${symbol}")
endforeach()
# The curve functions of the models are checked against the registry by
# registry_symbols; these are the catalogue's own.
foreach(required KinfitEvalModelCount KinfitEvalModelAt KinfitEvalModelById
                 KinfitEvalGlobalParameterCount KinfitEvalLocalParameterCount
                 KinfitEvalDissociationLevel KinfitEvalFit KinfitEvalVersion)
  if(NOT "${required}" IN_LIST found)
    message(FATAL_ERROR "${required} is not exported")
  endif()
endforeach()
message(STATUS "exported: ${found}")
