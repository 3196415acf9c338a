# gzip -9n of IN into OUT, as Debian wants its documents and pages. Run with
# cmake -P and GZIP, IN, OUT.
execute_process(COMMAND ${GZIP} -9nc INPUT_FILE ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "gzip failed on ${IN} (${status})")
endif()
