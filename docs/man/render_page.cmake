# Turns the scdoc source SOURCE into the roff page ROFF and its gzipped copy
# ROFF.gz (gzip -9n, as Debian installs pages). Run with cmake -P and
# SCDOC, GZIP, SOURCE, ROFF.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_FILE ${ROFF} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${ROFF})
  message(FATAL_ERROR "scdoc failed on ${SOURCE} (${status})")
endif()
execute_process(COMMAND ${GZIP} -9nc INPUT_FILE ${ROFF} OUTPUT_FILE ${ROFF}.gz RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${ROFF}.gz)
  message(FATAL_ERROR "gzip failed on ${ROFF} (${status})")
endif()
